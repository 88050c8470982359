// The secret of every mail account (password, or OAuth2 tokens) and the bearer
// token of the Kesto cloud, kept in the encrypted vault. Account rows hold no
// secret; they are joined to their credential by the account id, under the vault
// key "acct:" + id. The cloud token is stored as plain text under
// "kesto:cloud_token".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_v2/vault.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace mail_v2::credentials {

inline constexpr std::string_view kAccountKeyPrefix = "acct:";
inline constexpr std::string_view kKestoCloudTokenKey = "kesto:cloud_token";
inline constexpr std::size_t kMaxAccountIdLength = 128;

// One secret as bytes; wiped (content and spare room) when dropped.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view bytes) : s_(bytes) {}
  // The bytes as text, or the empty text when they are not valid UTF-8.
  std::string_view expose_secret() const noexcept;
  std::string_view bytes() const noexcept { return s_.expose(); }
  void wipe() noexcept { s_.wipe(); }
  bool operator==(const SecretString& o) const noexcept { return s_ == o.s_; }

 private:
  util::SecretString s_;
};

struct OAuth2Tokens {
  SecretString access_token;
  SecretString refresh_token;
  std::uint64_t expires_at_unix = 0;  // Unix seconds
  bool operator==(const OAuth2Tokens&) const = default;
};

struct PasswordCredential {
  SecretString password;
  bool operator==(const PasswordCredential&) const = default;
};

using StoredCredential = std::variant<PasswordCredential, OAuth2Tokens>;

struct CredentialError {
  enum class Kind { InvalidAccountId, CorruptedOrTampered, StorageIo, LockPoisoned };
  Kind kind = Kind::StorageIo;
  std::string text;  // StorageIo: the vault error's display text

  static CredentialError invalid_account_id() { return {Kind::InvalidAccountId, {}}; }
  static CredentialError corrupted_or_tampered() { return {Kind::CorruptedOrTampered, {}}; }
  static CredentialError storage_io(std::string text) { return {Kind::StorageIo, std::move(text)}; }
  static CredentialError lock_poisoned() { return {Kind::LockPoisoned, {}}; }

  // The debug form that user messages embed: InvalidAccountId,
  // CorruptedOrTampered, LockPoisoned, or StorageIo("…") with '"', '\' and
  // control characters escaped inside the quotes.
  std::string debug() const;
  bool operator==(const CredentialError&) const = default;
};

CredentialError map_vault_err(const core_v2::vault::VaultError& e);

// True when the id is 1 to 128 bytes of A-Z a-z 0-9 - . : @ _.
bool is_valid_account_id(std::string_view id) noexcept;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual util::Result<std::optional<StoredCredential>, CredentialError> get(std::string_view account_id) const = 0;
  // Takes the credential over and wipes it, whatever the outcome.
  virtual util::Result<void, CredentialError> store(std::string_view account_id, StoredCredential credential) const = 0;
  // Whether a credential was removed; the vault file is rewritten only then.
  virtual util::Result<bool, CredentialError> remove(std::string_view account_id) const = 0;
};

class VaultCredentialStore final : public CredentialStore {
 public:
  explicit VaultCredentialStore(core_v2::vault::LocalVault vault) : vault_(std::move(vault)) {}

  util::Result<std::optional<StoredCredential>, CredentialError> get(std::string_view account_id) const override;
  util::Result<void, CredentialError> store(std::string_view account_id, StoredCredential credential) const override;
  util::Result<bool, CredentialError> remove(std::string_view account_id) const override;

  util::Result<std::optional<SecretString>, CredentialError> get_kesto_cloud_token() const;
  // An empty token is stored as an empty value, not deleted.
  util::Result<void, CredentialError> set_kesto_cloud_token(const SecretString& token) const;

  const core_v2::vault::LocalVault& vault() const noexcept { return vault_; }

 private:
  core_v2::vault::LocalVault vault_;
};

}  // namespace mail_v2::credentials
