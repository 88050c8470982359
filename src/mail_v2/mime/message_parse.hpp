// Parsing of one fetched message (the raw RFC 5322 bytes of a UID FETCH BODY[])
// into the record the mail store writes. Reads the MIME structure with GMime,
// picks the text and HTML bodies, inlines cid: images and sanitises the HTML,
// stores the attachments and the raw message in the blob store. Opens no
// connection and writes nothing to the database; blob files are its only side
// effect. Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/messages.hpp"
#include "util/result.hpp"

namespace core_v2::blob_store {
class BlobStore;
}

namespace mail_v2::mime {

// The error of a message GMime cannot read as a message at all.
inline constexpr std::string_view kMimeParseError = "Impossible de parser le message MIME.";

// Contents larger than this are not stored as blobs (raw message, attachment).
inline constexpr std::size_t kMaxBlobBytes = 15'728'640;
// Parts larger than this are described and stored but not inlined as data: images.
inline constexpr std::size_t kMaxInlineImageBytes = 5'242'880;
// Name of an attachment that carries none.
inline constexpr std::string_view kDefaultAttachmentName = "piece-jointe";

// What one message may leave in the store: a hostile message of a hundred
// thousand parts must not become a hundred thousand files. Parts past
// `max_parts` are neither described nor stored; attachment contents are written
// as blobs only while their running total stays within `max_blob_bytes`. When
// anything is left out, the body ends with a French note that says so.
struct MessageStoreLimits {
  std::size_t max_parts = 1'000;
  std::uint64_t max_blob_bytes = 64ull * 1024 * 1024;
};

struct ParsedRawMessage {
  db::UpsertMessageInput input;
};

// Parses the raw bytes and fills every field of the store record (the caller's
// values as given, `body_fetched` true, no `id`). On kMimeParseError no blob has
// been written. Blob store failures are dropped: the record then lacks the blob
// fields of that content.
util::Result<ParsedRawMessage, std::string> parse_raw_rfc5322_message(
    std::string_view raw, std::string_view account_id, std::string_view folder_id, std::uint32_t imap_uid,
    std::uint32_t uid_validity, std::optional<std::uint64_t> modseq, std::int64_t received_at, bool is_unread,
    bool is_starred, bool is_answered, const core_v2::blob_store::BlobStore& blobs,
    const MessageStoreLimits& limits = {});

// A message identifier in its stored form: trimmed; empty stays empty; a text
// that starts with "<" and ends with ">" is kept as it is; otherwise the "<" and
// ">" at its two ends are removed and the rest is wrapped in one pair.
std::string normalize_msg_id(std::string_view id);

// The identifiers of an In-Reply-To or References header value, in order, each
// through normalize_msg_id, empty ones left out. Identifiers are read between
// angle brackets (comments and other words around them are skipped); a value
// without any "<" that is one word counts as one identifier.
std::vector<std::string> header_value_to_msg_ids(std::string_view header_value);

// The addresses of an address header value (From, To, Cc, Bcc, Reply-To), group
// members in place of their group, RFC 2047 names decoded: `email` trimmed and
// ASCII-lower-cased, `name` trimmed; entries without an address left out.
std::vector<db::AddressEntry> extract_addresses(std::string_view header_value);

// Bytes in `charset` as UTF-8: a sequence the charset cannot decode becomes
// U+FFFD. An empty, US-ASCII or unknown charset reads valid UTF-8 as it is and
// anything else as Windows-1252 (the usual truth of unlabelled 8-bit mail).
std::string convert_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace mail_v2::mime
