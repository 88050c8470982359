// The error value a mail command hands back to the pages.
#pragma once

#include <string>

namespace mail_v2 {

struct MailErrorDto {
  std::string code;        // "VALIDATION", "INTERNAL", "NETWORK" or "OAUTH_NOT_CONFIGURED"
  std::string message_fr;  // shown unchanged by the page
  bool retryable = false;  // fixed by the code

  static MailErrorDto make(std::string code, std::string message_fr, bool retryable) {
    return MailErrorDto{std::move(code), std::move(message_fr), retryable};
  }
  // "INTERNAL", retryable: a local failure (store, vault, blobs, file, dialog, lock).
  static MailErrorDto internal(std::string message_fr) { return {"INTERNAL", std::move(message_fr), true}; }
  // "VALIDATION", not retryable: the request itself is refused.
  static MailErrorDto validation(std::string message_fr) { return {"VALIDATION", std::move(message_fr), false}; }
  // "NETWORK", retryable: a remote party failed.
  static MailErrorDto network(std::string message_fr) { return {"NETWORK", std::move(message_fr), true}; }
  // "OAUTH_NOT_CONFIGURED", not retryable.
  static MailErrorDto oauth_not_configured(std::string message_fr) {
    return {"OAUTH_NOT_CONFIGURED", std::move(message_fr), false};
  }

  // {"code":…,"message_fr":…,"retryable":…} in that order.
  std::string to_json_text() const;
  bool operator==(const MailErrorDto&) const = default;
};

}  // namespace mail_v2
