// Outgoing mail: building the RFC 5322 message that the outbox stores and later
// submits byte for byte.
//
// The builder has no state, touches no store and opens no connection. Addresses
// are checked by our own strict addr-spec test (`is_plain_addr_spec`), which the
// SMTP envelope uses as well, so no address can carry a header or a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "util/result.hpp"

namespace mail_v2::smtp_client {

// Attachment contents (not counting bodies, headers or transfer encoding) of one
// message may add up to this many bytes (35 MiB); one more is refused.
inline constexpr std::size_t kMaxAttachmentBytes = 36'700'160;

// Domain of the Message-ID when the sender address gives none.
inline constexpr std::string_view kFallbackMessageIdDomain = "pellmora.local";

// One attachment to send; the caller owns the bytes, the builder reads them in place.
struct MimeAttachmentPayload {
  std::string filename;   // the name shown to the recipient
  std::string mime_type;  // as the caller has it; unusable types become application/octet-stream
  std::vector<std::uint8_t> data;
};

// The SMTP envelope: the reverse path and the distinct forward paths.
struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
  bool operator==(const SmtpEnvelope&) const = default;
};

struct BuiltMimeMessage {
  std::string raw;         // the serialised message, CRLF line ends
  std::string message_id;  // "<uuid-v7@domain>"
  SmtpEnvelope envelope;   // From address; To, Cc then Bcc addresses, each once
};

// An address that passed the check, with an optional display name.
struct SmtpMailbox {
  std::optional<std::string> name;  // no CR, LF or NUL; trimmed; none when blank
  std::string email;                // trimmed addr-spec
  bool operator==(const SmtpMailbox&) const = default;
};

// The text without any CR, LF or NUL; nothing else changes (no trimming).
std::string strip_crlf(std::string_view text);

// True for a plain addr-spec: a dot-atom local part, one "@" and a host (dot
// separated labels, or an address literal in brackets). White space, controls,
// "<", ">", quotes and the other specials are refused; non-ASCII UTF-8 is allowed.
// The text is checked as given (callers trim first).
bool is_plain_addr_spec(std::string_view address);

// The entry's trimmed address and its display name; a refused address gives
// "Adresse e-mail invalide : {}" with the trimmed address.
util::Result<SmtpMailbox, std::string> to_smtp_mailbox(const db::AddressEntry& entry);

// Builds one message with a multipart/alternative body (text then HTML), first in
// a multipart/mixed with one part per attachment when there are attachments.
// Refusals, in the order checked: no recipient at all; attachments over the
// limit; the sender's address; a recipient's address; the serialisation.
util::Result<BuiltMimeMessage, std::string> build_mime_message(
    const db::AddressEntry& sender, const std::vector<db::AddressEntry>& to,
    const std::vector<db::AddressEntry>& cc, const std::vector<db::AddressEntry>& bcc,
    std::string_view subject, std::string_view text_body, std::string_view html_body,
    const std::optional<std::string>& in_reply_to, const std::vector<std::string>& references,
    const std::vector<MimeAttachmentPayload>& attachments);

}  // namespace mail_v2::smtp_client
