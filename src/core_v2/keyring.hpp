// The operating system's keyring as the vault needs it: generic-password items
// addressed by (service, account), with three operations: get a handle for an
// item, read its text (text / no such item / other failure), store a text
// (replace the item when it exists, else add it).
//
// The Secret Service implementation (libsecret) talks to the session bus; the
// vault reaches it only through these interfaces, so tests use a fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace core_v2::keyring {

enum class ReadStatus {
  Text,        // the item exists and holds text: see KeyringRead::text
  NoSuchItem,  // no item for (service, account)
  Failed,      // any other failure (locked, refused, unavailable, not text): see error
};

struct KeyringRead {
  ReadStatus status = ReadStatus::Failed;
  util::SecretString text;
  std::string error;
};

// Handle for one item. read() and store() may block (D-Bus round trips, prompts);
// callers that cannot wait run them on another thread and call cancel() when
// they give up. cancel() may be called from any thread, also after the
// operation ended.
class KeyringItem {
 public:
  virtual ~KeyringItem() = default;
  virtual KeyringRead read() = 0;
  // Stores the text as the item's secret; the error text on failure.
  virtual util::Result<void, std::string> store(const util::SecretString& text) = 0;
  virtual void cancel() noexcept {}
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The handle for (service, account); an error text when the keyring cannot be
  // reached at all. May block like read(); cancel_open() asks it to give up.
  virtual util::Result<std::shared_ptr<KeyringItem>, std::string> open_item(std::string_view service,
                                                                           std::string_view account) = 0;
  virtual void cancel_open() noexcept {}
};

// The freedesktop Secret Service through libsecret: items carry the attributes
// "service" and "account"; new items go to the default collection. Nothing here
// ever shows a prompt: a locked item reads as Failed, and a store fails when the
// default collection is missing or locked (creating or unlocking it would prompt).
// Each call makes its own connection state, so an abandoned call does not hold up
// a later one.
std::shared_ptr<Keyring> make_secret_service_keyring();

}  // namespace core_v2::keyring
