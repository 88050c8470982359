// Records the mail store returns, which travel unchanged to the mail pages as
// JSON (command results, event payloads) and fill the JSON list columns.
//
// JSON form: a compact object with every key present in the order of the struct's
// fields; an absent optional is null. Write with util::to_json_text(record) and
// read with util::from_json_text<T>(text) (util/json_record.hpp, from .cpp files).
// Readers ignore unknown keys, refuse repeated keys, missing required keys and
// values of the wrong type, and accept the array form (values in key order).
// AddressEntry ("email" required, "name" may be absent) and AttachmentDto (only
// "filename" required) are lenient readers because the pages send them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail_v2/rules/rule_types.hpp"

namespace util {
class RecordWriter;
class RecordReader;
}  // namespace util

namespace mail_v2::db {

struct AddressEntry {
  std::string name;   // empty when the header gave none
  std::string email;

  // One display line: "Name <email>" for an entry whose trimmed name is not
  // empty (the e-mail trimmed too), else the e-mail exactly as stored; joined by
  // ", ". An empty list gives "".
  static std::string flatten_list(const std::vector<AddressEntry>& entries);
};

struct AccountDto {
  std::string id;
  std::string email;
  std::string display_name;
  std::string provider_id;
  std::string auth_mode;       // password | oauth2_google | oauth2_microsoft
  std::string username;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string imap_security;   // implicit_tls | starttls
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_security;
  std::string badge_color;
  std::optional<std::string> default_signature_id;
  std::uint32_t sync_window_days = 0;
  bool auto_save_sent_by_server = false;
  std::string sync_status;     // idle | connected | syncing | offline | reauth_required | error
  std::optional<std::string> last_error_fr;
  std::optional<std::int64_t> last_sync_at;
  std::int64_t unread_count = 0;
  std::int64_t starred_count = 0;
  bool is_enabled = false;
};

struct FolderDto {
  std::string id;
  std::string account_id;
  std::string remote_name;
  std::string display_name;
  std::string delimiter;
  std::string special_use;     // inbox | sent | drafts | trash | junk | archive | custom
  std::int64_t unread_count = 0;
  std::int64_t total_count = 0;
  bool is_subscribed = false;
  std::int64_t sort_order = 0;
};

struct AttachmentDto {
  std::string id;
  std::string message_id;
  std::string part_id;
  std::optional<std::string> content_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  bool is_inline = false;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> local_blob_relpath;
  bool is_downloaded = false;
  // A local file the pages picked for attaching; never a column (null in records
  // built from an attachments row), kept inside the JSON lists of drafts and outbox.
  std::optional<std::string> local_path;
};

struct MessageSummaryDto {
  std::string id;
  std::string account_id;
  std::string folder_id;       // empty for a local draft
  std::string special_use;
  std::uint32_t imap_uid = 0;  // 0 for a copy the server has not numbered
  std::string thread_id;
  std::int64_t thread_count = 0;
  std::optional<std::string> message_id_hdr;
  std::string from_name;
  std::string from_email;
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::string subject;
  std::string snippet;
  std::int64_t received_at = 0;
  std::optional<std::int64_t> sent_at;
  bool is_unread = false;
  bool is_starred = false;
  bool is_pinned = false;
  bool is_draft = false;
  std::optional<std::string> draft_id;
  bool has_attachments = false;
  std::vector<AttachmentDto> attachments;
  std::string kesto_status;    // none | queued | classified | error
  std::int64_t remote_images_count = 0;
  bool remote_images_allowed = false;
};

struct MessageDetailDto {
  std::string id;
  std::string account_id;
  std::string folder_id;
  std::string special_use;
  std::uint32_t imap_uid = 0;
  std::uint32_t uid_validity = 0;
  std::string thread_id;
  std::int64_t thread_count = 0;
  std::optional<std::string> message_id_hdr;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string from_name;
  std::string from_email;
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::vector<AddressEntry> reply_to;
  std::string subject;
  std::string snippet;
  std::string body_text;
  std::optional<std::string> body_html_sanitized;
  bool body_fetched = false;
  std::int64_t received_at = 0;
  std::optional<std::int64_t> sent_at;
  std::int64_t size_bytes = 0;
  bool is_unread = false;
  bool is_starred = false;
  bool is_pinned = false;
  bool is_draft = false;
  std::optional<std::string> draft_id;
  bool has_attachments = false;
  std::vector<AttachmentDto> attachments;
  std::string kesto_status;
  std::optional<std::string> kesto_document_id;
  std::int64_t remote_images_count = 0;
  bool remote_images_allowed = false;
};

struct DraftDto {
  std::string id;
  std::string account_id;
  std::optional<std::string> reply_to_message_id;
  std::string compose_mode;    // new | reply | reply_all | forward
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::string subject;
  std::string body_html;
  std::string body_text;
  std::vector<AttachmentDto> attachments;
  std::optional<std::string> signature_id;
  std::int64_t updated_at = 0;
};

struct OutboxItemDto {
  std::string id;
  std::string account_id;
  std::optional<std::string> draft_id;
  std::string message_id_hdr;
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::string subject;
  std::string body_html;
  std::string body_text;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<AttachmentDto> attachments;
  std::string raw_rfc5322_relpath;
  std::string status;          // undo_wait | pending | sending | sent | failed | cancelled
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::int64_t next_retry_at = 0;
  std::optional<std::string> last_error_fr;
  bool appended_to_sent = false;
  std::optional<std::int64_t> sent_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ContactDto {
  std::string id;
  std::optional<std::string> account_id;
  std::string email;
  std::string display_name;
  std::string company;
  std::string phone;
  std::string notes;
  std::string source;          // manual | auto_sent | auto_received | import_vcard | import_csv
  std::int64_t send_count = 0;
  bool is_vip = false;
  bool allow_remote_images = false;
};

struct SignatureDto {
  std::string id;
  std::optional<std::string> account_id;  // none: a global signature
  std::string name;
  std::string body_html;
  std::string body_text;
  bool is_default_new = false;
  bool is_default_reply = false;
};

struct RuleDto {
  std::string id;
  std::optional<std::string> account_id;  // none: a rule of every account
  std::string name;
  std::int64_t priority = 0;
  bool is_enabled = false;
  std::string match_mode;      // all | any
  std::vector<rules::RuleCondition> conditions;
  std::vector<rules::RuleAction> actions;
  bool stop_processing = false;
  std::int64_t hit_count = 0;
};

// One page of a message list; total is the number of items in this page.
struct MessageListPageDto {
  std::vector<MessageSummaryDto> items;
  std::uint64_t total = 0;
};

// A search result; total is the number of items returned; latency_ms is always
// written with a fraction ("3.0"), a value that is not finite as null.
struct SearchResponseDto {
  std::vector<MessageSummaryDto> items;
  std::uint64_t total = 0;
  double latency_ms = 0.0;
};

void write_record(util::RecordWriter& w, const AddressEntry& v);
void read_record(util::RecordReader& r, AddressEntry& v);
void write_record(util::RecordWriter& w, const AccountDto& v);
void read_record(util::RecordReader& r, AccountDto& v);
void write_record(util::RecordWriter& w, const FolderDto& v);
void read_record(util::RecordReader& r, FolderDto& v);
void write_record(util::RecordWriter& w, const AttachmentDto& v);
void read_record(util::RecordReader& r, AttachmentDto& v);
void write_record(util::RecordWriter& w, const MessageSummaryDto& v);
void read_record(util::RecordReader& r, MessageSummaryDto& v);
void write_record(util::RecordWriter& w, const MessageDetailDto& v);
void read_record(util::RecordReader& r, MessageDetailDto& v);
void write_record(util::RecordWriter& w, const DraftDto& v);
void read_record(util::RecordReader& r, DraftDto& v);
void write_record(util::RecordWriter& w, const OutboxItemDto& v);
void read_record(util::RecordReader& r, OutboxItemDto& v);
void write_record(util::RecordWriter& w, const ContactDto& v);
void read_record(util::RecordReader& r, ContactDto& v);
void write_record(util::RecordWriter& w, const SignatureDto& v);
void read_record(util::RecordReader& r, SignatureDto& v);
void write_record(util::RecordWriter& w, const RuleDto& v);
void read_record(util::RecordReader& r, RuleDto& v);
void write_record(util::RecordWriter& w, const MessageListPageDto& v);
void read_record(util::RecordReader& r, MessageListPageDto& v);
void write_record(util::RecordWriter& w, const SearchResponseDto& v);
void read_record(util::RecordReader& r, SearchResponseDto& v);

}  // namespace mail_v2::db
