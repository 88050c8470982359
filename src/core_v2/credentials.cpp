/*
 * Carries mail credentials into and out of the encrypted vault. store() copies a credential into a
 * StoredCredentialWire and hands it to the vault, get() rebuilds a PasswordCredential or
 * OAuth2Tokens from one, and write_secret_json and read_secret_json define its JSON form. Account
 * ids are checked before the vault is touched, and vault failures pass through map_vault_err, so
 * callers deal with CredentialError alone. The cloud token bypasses the JSON layer and the account
 * id check.
 */
#include "core_v2/credentials.hpp"

#include <array>
#include <cstdio>

#include "core_v2/secret_json.hpp"
#include "util/utf8.hpp"

namespace mail_v2::credentials {
namespace {

namespace sj = core_v2::secret_json;
using core_v2::vault::VaultError;

// The JSON form of one credential inside the vault, tagged by "kind":
//   {"kind":"password","password":"…"}
//   {"kind":"oauth2","access_token":"…","refresh_token":"…","expires_at_unix":N}
struct StoredCredentialWire {
  // Selects the fields that count: false means the password, true the two tokens and the expiry.
  // The unselected ones keep their defaults and are not written.
  bool oauth2 = false;
  util::SecretString password;
  util::SecretString access_token;
  util::SecretString refresh_token;
  std::uint64_t expires_at_unix = 0;
};

// A returned text means failure; `out` then holds an object with a value missing and must be
// discarded.
std::optional<std::string> write_secret_json(util::zstring& out, const StoredCredentialWire& w) {
  // The texts were made valid UTF-8 before (invalid secrets become empty).
  bool ok = true;
  if (!w.oauth2) {
    out.append("{\"kind\":\"password\",\"password\":");
    ok = sj::append_string(out, w.password.expose());
    out.push_back('}');
  } else {
    out.append("{\"kind\":\"oauth2\",\"access_token\":");
    ok = sj::append_string(out, w.access_token.expose());
    out.append(",\"refresh_token\":");
    // `ok` comes first so that a good refresh token cannot hide a failure on the access token.
    ok = ok && sj::append_string(out, w.refresh_token.expose());
    out.append(",\"expires_at_unix\":");
    out.append(std::to_string(w.expires_at_unix));
    out.push_back('}');
  }
  if (!ok) return std::string("invalid UTF-8 in a credential text");
  return std::nullopt;
}

// Accepts plain non-negative integers: 1e3 and 5.0 are refused although their values are whole,
// and -0 because of its sign. `out` changes on success alone.
std::optional<std::string> read_u64(const sj::Member& m, std::uint64_t& out) {
  std::string_view t = m.value.expose();
  if (m.kind != sj::ValueKind::Number)
    return std::string("invalid type: ") + sj::kind_name(m.kind) + ", expected u64";
  if (t.find_first_of(".eE") != std::string_view::npos)
    return std::string("invalid type: floating point `") + std::string(t) + "`, expected u64";
  if (!t.empty() && t[0] == '-') return std::string("invalid value: integer `") + std::string(t) + "`, expected u64";
  std::uint64_t v = 0;
  for (char c : t) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::string("number out of range, expected u64");
    v = v * 10 + d;
  }
  out = v;
  return std::nullopt;
}

// Member order does not matter and unknown members are ignored, but a needed one must occur
// exactly once. After an error `w` may be partly filled, so its content is not to be used.
std::optional<std::string> read_secret_json(std::string_view json, StoredCredentialWire& w) {
  auto parsed = sj::parse_object(json);
  if (!parsed) return std::move(parsed).error();
  const std::vector<sj::Member>& members = *parsed;

  // Finds the one member named `key`: none when absent, an error when repeated.
  auto find = [&](std::string_view key, const sj::Member*& found) -> std::optional<std::string> {
    found = nullptr;
    // The scan goes on after a match, as stopping there would miss a repeated key. `found` points
    // into `members`, so it is valid only while `parsed` lives.
    for (const auto& m : members) {
      if (m.key != key) continue;
      if (found != nullptr) return "duplicate field `" + std::string(key) + "`";
      found = &m;
    }
    return std::nullopt;
  };
  auto text = [&](std::string_view key, util::SecretString& out) -> std::optional<std::string> {
    const sj::Member* m = nullptr;
    if (auto e = find(key, m)) return e;
    if (m == nullptr) return "missing field `" + std::string(key) + "`";
    if (m->kind != sj::ValueKind::String)
      return std::string("invalid type: ") + sj::kind_name(m->kind) + ", expected a string";
    out = m->value;
    return std::nullopt;
  };

  const sj::Member* kind = nullptr;
  if (auto e = find("kind", kind)) return e;
  if (kind == nullptr) return std::string("missing field `kind`");
  if (kind->kind != sj::ValueKind::String)
    return std::string("invalid type: ") + sj::kind_name(kind->kind) + ", expected `password` or `oauth2`";
  std::string_view tag = kind->value.expose();
  if (tag == "password") {
    w.oauth2 = false;
    return text("password", w.password);
  }
  if (tag == "oauth2") {
    w.oauth2 = true;
    if (auto e = text("access_token", w.access_token)) return e;
    if (auto e = text("refresh_token", w.refresh_token)) return e;
    const sj::Member* exp = nullptr;
    if (auto e = find("expires_at_unix", exp)) return e;
    if (exp == nullptr) return std::string("missing field `expires_at_unix`");
    return read_u64(*exp, w.expires_at_unix);
  }
  return "unknown variant `" + std::string(tag) + "`, expected `password` or `oauth2`";
}

// The bytes of a secret as text: themselves when valid UTF-8, else the empty text.
util::SecretString as_text(const SecretString& s) { return util::SecretString(s.expose_secret()); }

std::string account_key(std::string_view id) {
  std::string key(kAccountKeyPrefix);
  key += id;
  return key;
}

}  // namespace

// The view points into this object's buffer, so it must not be used after a wipe() or the object's
// end. One bad byte such as 0xFF empties the whole text, while bytes() still gives the raw
// content.
std::string_view SecretString::expose_secret() const noexcept {
  std::string_view b = s_.expose();
  return util::is_valid_utf8(b) ? b : std::string_view();
}

std::string CredentialError::debug() const {
  switch (kind) {
    case Kind::InvalidAccountId: return "InvalidAccountId";
    case Kind::CorruptedOrTampered: return "CorruptedOrTampered";
    case Kind::LockPoisoned: return "LockPoisoned";
    // The one kind that carries a text, so it leaves the switch to be formatted below.
    case Kind::StorageIo: break;
  }
  return "StorageIo(" + util::debug_quoted(text) + ")";
}

CredentialError map_vault_err(const VaultError& e) {
  switch (e.kind) {
    case VaultError::Kind::InvalidKey: return CredentialError::invalid_account_id();
    case VaultError::Kind::Corrupted: return CredentialError::corrupted_or_tampered();
    case VaultError::Kind::LockPoisoned: return CredentialError::lock_poisoned();
    // Vault errors with no counterpart here become StorageIo; their display text is what still
    // tells them apart.
    default: return CredentialError::storage_io(e.display());
  }
}

bool is_valid_account_id(std::string_view id) noexcept {
  // The limit applies to the id without its five-byte prefix, so a vault key can reach 133 bytes.
  return id.size() <= kMaxAccountIdLength && core_v2::vault::is_valid_key_name(id);
}

util::Result<std::optional<StoredCredential>, CredentialError> VaultCredentialStore::get(
    std::string_view account_id) const {
  if (!is_valid_account_id(account_id)) return util::err(CredentialError::invalid_account_id());
  auto wire = vault_.get_json<StoredCredentialWire>(account_key(account_id));
  if (!wire) return util::err(map_vault_err(wire.error()));
  // An account with no entry is a success holding an empty optional, distinct from the vault
  // failure above.
  if (!*wire) return std::optional<StoredCredential>();
  const StoredCredentialWire& w = **wire;  // wiped when `wire` goes
  if (!w.oauth2) return std::optional<StoredCredential>(PasswordCredential{SecretString(w.password.expose())});
  return std::optional<StoredCredential>(OAuth2Tokens{SecretString(w.access_token.expose()),
                                                      SecretString(w.refresh_token.expose()), w.expires_at_unix});
}

util::Result<void, CredentialError> VaultCredentialStore::store(std::string_view account_id,
                                                                StoredCredential credential) const {
  StoredCredentialWire w;
  if (auto* p = std::get_if<PasswordCredential>(&credential)) {
    // The copy must come before the wipe, which clears the bytes it reads. A password that is not
    // valid UTF-8 is stored as empty, with no error.
    w.password = as_text(p->password);
    p->password.wipe();
  } else {
    auto& t = std::get<OAuth2Tokens>(credential);
    w.oauth2 = true;
    w.access_token = as_text(t.access_token);
    t.access_token.wipe();
    w.refresh_token = as_text(t.refresh_token);
    t.refresh_token.wipe();
    w.expires_at_unix = t.expires_at_unix;
  }
  // Checked only now, so that a refused id also finds the secrets in `credential` already wiped.
  if (!is_valid_account_id(account_id)) return util::err(CredentialError::invalid_account_id());
  auto r = vault_.set_json(account_key(account_id), w);
  if (!r) return util::err(map_vault_err(r.error()));
  return util::ok_void;
}

util::Result<bool, CredentialError> VaultCredentialStore::remove(std::string_view account_id) const {
  if (!is_valid_account_id(account_id)) return util::err(CredentialError::invalid_account_id());
  auto r = vault_.delete_secret(account_key(account_id));
  if (!r) return util::err(map_vault_err(r.error()));
  return *r;
}

util::Result<std::optional<SecretString>, CredentialError> VaultCredentialStore::get_kesto_cloud_token() const {
  auto r = vault_.get_secret(kKestoCloudTokenKey);
  if (!r) return util::err(map_vault_err(r.error()));
  if (!*r) return std::optional<SecretString>();
  return std::optional<SecretString>(SecretString((*r)->expose()));
}

util::Result<void, CredentialError> VaultCredentialStore::set_kesto_cloud_token(const SecretString& token) const {
  // Unlike store(), this leaves the caller's token intact. Invalid UTF-8 is stored as an empty
  // token.
  util::SecretString text = as_text(token);
  auto r = vault_.set_secret(kKestoCloudTokenKey, text.expose());
  if (!r) return util::err(map_vault_err(r.error()));
  return util::ok_void;
}

}  // namespace mail_v2::credentials
