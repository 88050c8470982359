/*
 * Turns the mail store's records into JSON fields and back, and builds the display line for
 * address lists. A record type has one field list, a `fields` overload, which three visitors walk:
 * one writes the values, one reads them, and one collects the keys. Other code enters through the
 * `write_record` and `read_record` pairs at the end, which pass to `write_fields` and
 * `read_fields`. Reading first hands the record's complete key list to the reader, then asks for
 * the fields in the same order. Nothing here checks values against the database's constraints;
 * only presence, null and type matter.
 */
#include "mail_v2/db/records.hpp"

#include <concepts>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

namespace {

// Each record's fields are listed once, in key order, by a `fields(visitor,
// record)` function; writing, reading and the list of keys all walk that one
// list. A visitor takes each field as `req` (must be present and not null),
// `opt` (an optional: absent or null reads as none) or `lenient` (may be left
// out, then the field keeps its default, but when present must hold a value
// of the field's type, null included as a refusal).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The constraint does two jobs: it picks the overload by record type, and it ignores const, so the
// same body serves writing (R is a const AddressEntry) and reading (R is a plain one). The order
// of the calls in this and the following lists is the order of the keys in the output, so moving a
// line changes the format.
template <class V, RecordOf<AddressEntry> R>
void fields(V& v, R& r) {
  v.lenient("name", r.name);
  v.req("email", r.email);
}

// Only the three `opt` fields may be null or absent; leaving out any other key makes the whole
// account unreadable. A field added to the struct but not listed here is neither written nor read,
// and the compiler does not notice.
template <class V, RecordOf<AccountDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("email", r.email);
  v.req("display_name", r.display_name);
  v.req("provider_id", r.provider_id);
  v.req("auth_mode", r.auth_mode);
  v.req("username", r.username);
  v.req("imap_host", r.imap_host);
  v.req("imap_port", r.imap_port);
  v.req("imap_security", r.imap_security);
  v.req("smtp_host", r.smtp_host);
  v.req("smtp_port", r.smtp_port);
  v.req("smtp_security", r.smtp_security);
  v.req("badge_color", r.badge_color);
  v.opt("default_signature_id", r.default_signature_id);
  v.req("sync_window_days", r.sync_window_days);
  v.req("auto_save_sent_by_server", r.auto_save_sent_by_server);
  v.req("sync_status", r.sync_status);
  v.opt("last_error_fr", r.last_error_fr);
  v.opt("last_sync_at", r.last_sync_at);
  v.req("unread_count", r.unread_count);
  v.req("starred_count", r.starred_count);
  v.req("is_enabled", r.is_enabled);
}

template <class V, RecordOf<FolderDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("account_id", r.account_id);
  v.req("remote_name", r.remote_name);
  v.req("display_name", r.display_name);
  v.req("delimiter", r.delimiter);
  v.req("special_use", r.special_use);
  v.req("unread_count", r.unread_count);
  v.req("total_count", r.total_count);
  v.req("is_subscribed", r.is_subscribed);
  v.req("sort_order", r.sort_order);
}

// `filename` is the only field that must be present. The `lenient` ones differ from the `opt` ones
// in how they treat null: a missing `size_bytes` stays 0, but a `size_bytes` of null is refused,
// whereas a null `content_id` simply reads as none.
template <class V, RecordOf<AttachmentDto> R>
void fields(V& v, R& r) {
  v.lenient("id", r.id);
  v.lenient("message_id", r.message_id);
  v.lenient("part_id", r.part_id);
  v.opt("content_id", r.content_id);
  v.req("filename", r.filename);
  v.lenient("mime_type", r.mime_type);
  v.lenient("size_bytes", r.size_bytes);
  v.lenient("is_inline", r.is_inline);
  v.opt("sha256_hex", r.sha256_hex);
  v.opt("local_blob_relpath", r.local_blob_relpath);
  v.lenient("is_downloaded", r.is_downloaded);
  v.opt("local_path", r.local_path);
}

// `has_attachments` and `attachments` are carried as two independent values; neither is derived
// from the other here, so whoever fills the record must keep them in agreement. An empty list
// still has to be present as a key.
template <class V, RecordOf<MessageSummaryDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("account_id", r.account_id);
  v.req("folder_id", r.folder_id);
  v.req("special_use", r.special_use);
  v.req("imap_uid", r.imap_uid);
  v.req("thread_id", r.thread_id);
  v.req("thread_count", r.thread_count);
  v.opt("message_id_hdr", r.message_id_hdr);
  v.req("from_name", r.from_name);
  v.req("from_email", r.from_email);
  v.req("to", r.to);
  v.req("cc", r.cc);
  v.req("subject", r.subject);
  v.req("snippet", r.snippet);
  v.req("received_at", r.received_at);
  v.opt("sent_at", r.sent_at);
  v.req("is_unread", r.is_unread);
  v.req("is_starred", r.is_starred);
  v.req("is_pinned", r.is_pinned);
  v.req("is_draft", r.is_draft);
  v.opt("draft_id", r.draft_id);
  v.req("has_attachments", r.has_attachments);
  v.req("attachments", r.attachments);
  v.req("kesto_status", r.kesto_status);
  v.req("remote_images_count", r.remote_images_count);
  v.req("remote_images_allowed", r.remote_images_allowed);
}

// Repeats the summary's keys and adds the ones for the opened message, such as the bodies, `bcc`,
// `reply_to` and `references`. The two lists are separate, so a field meant for both records must
// be added in both places.
template <class V, RecordOf<MessageDetailDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("account_id", r.account_id);
  v.req("folder_id", r.folder_id);
  v.req("special_use", r.special_use);
  v.req("imap_uid", r.imap_uid);
  v.req("uid_validity", r.uid_validity);
  v.req("thread_id", r.thread_id);
  v.req("thread_count", r.thread_count);
  v.opt("message_id_hdr", r.message_id_hdr);
  v.opt("in_reply_to", r.in_reply_to);
  v.req("references", r.references);
  v.req("from_name", r.from_name);
  v.req("from_email", r.from_email);
  v.req("to", r.to);
  v.req("cc", r.cc);
  v.req("bcc", r.bcc);
  v.req("reply_to", r.reply_to);
  v.req("subject", r.subject);
  v.req("snippet", r.snippet);
  v.req("body_text", r.body_text);
  v.opt("body_html_sanitized", r.body_html_sanitized);
  v.req("body_fetched", r.body_fetched);
  v.req("received_at", r.received_at);
  v.opt("sent_at", r.sent_at);
  v.req("size_bytes", r.size_bytes);
  v.req("is_unread", r.is_unread);
  v.req("is_starred", r.is_starred);
  v.req("is_pinned", r.is_pinned);
  v.req("is_draft", r.is_draft);
  v.opt("draft_id", r.draft_id);
  v.req("has_attachments", r.has_attachments);
  v.req("attachments", r.attachments);
  v.req("kesto_status", r.kesto_status);
  v.opt("kesto_document_id", r.kesto_document_id);
  v.req("remote_images_count", r.remote_images_count);
  v.req("remote_images_allowed", r.remote_images_allowed);
}

template <class V, RecordOf<DraftDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("account_id", r.account_id);
  v.opt("reply_to_message_id", r.reply_to_message_id);
  v.req("compose_mode", r.compose_mode);
  v.req("to", r.to);
  v.req("cc", r.cc);
  v.req("bcc", r.bcc);
  v.req("subject", r.subject);
  v.req("body_html", r.body_html);
  v.req("body_text", r.body_text);
  v.req("attachments", r.attachments);
  v.opt("signature_id", r.signature_id);
  v.req("updated_at", r.updated_at);
}

// `message_id_hdr` is required here although it is optional in the message records: the outbox
// column is NOT NULL, while a received message may lack the header.
template <class V, RecordOf<OutboxItemDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.req("account_id", r.account_id);
  v.opt("draft_id", r.draft_id);
  v.req("message_id_hdr", r.message_id_hdr);
  v.req("to", r.to);
  v.req("cc", r.cc);
  v.req("bcc", r.bcc);
  v.req("subject", r.subject);
  v.req("body_html", r.body_html);
  v.req("body_text", r.body_text);
  v.opt("in_reply_to", r.in_reply_to);
  v.req("references", r.references);
  v.req("attachments", r.attachments);
  v.req("raw_rfc5322_relpath", r.raw_rfc5322_relpath);
  v.req("status", r.status);
  v.req("attempts", r.attempts);
  v.req("max_attempts", r.max_attempts);
  v.req("next_retry_at", r.next_retry_at);
  v.opt("last_error_fr", r.last_error_fr);
  v.req("appended_to_sent", r.appended_to_sent);
  v.opt("sent_at", r.sent_at);
  v.req("created_at", r.created_at);
  v.req("updated_at", r.updated_at);
}

template <class V, RecordOf<ContactDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.opt("account_id", r.account_id);
  v.req("email", r.email);
  v.req("display_name", r.display_name);
  v.req("company", r.company);
  v.req("phone", r.phone);
  v.req("notes", r.notes);
  v.req("source", r.source);
  v.req("send_count", r.send_count);
  v.req("is_vip", r.is_vip);
  v.req("allow_remote_images", r.allow_remote_images);
}

template <class V, RecordOf<SignatureDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.opt("account_id", r.account_id);
  v.req("name", r.name);
  v.req("body_html", r.body_html);
  v.req("body_text", r.body_text);
  v.req("is_default_new", r.is_default_new);
  v.req("is_default_reply", r.is_default_reply);
}

template <class V, RecordOf<RuleDto> R>
void fields(V& v, R& r) {
  v.req("id", r.id);
  v.opt("account_id", r.account_id);
  v.req("name", r.name);
  v.req("priority", r.priority);
  v.req("is_enabled", r.is_enabled);
  v.req("match_mode", r.match_mode);
  // The element types of these two lists belong to the rules namespace and have no `fields`
  // overload here, so a change to their JSON form is made elsewhere.
  v.req("conditions", r.conditions);
  v.req("actions", r.actions);
  v.req("stop_processing", r.stop_processing);
  v.req("hit_count", r.hit_count);
}

// `total` is read as given and is not compared with the number of items.
template <class V, RecordOf<MessageListPageDto> R>
void fields(V& v, R& r) {
  v.req("items", r.items);
  v.req("total", r.total);
}

template <class V, RecordOf<SearchResponseDto> R>
void fields(V& v, R& r) {
  v.req("items", r.items);
  v.req("total", r.total);
  v.req("latency_ms", r.latency_ms);
}

// Writes every field under its key; an absent optional is written as null.
struct FieldWriter {
  util::RecordWriter& w;
  template <class T>
  void req(std::string_view key, const T& v) { w.field(key, v); }
  template <class T>
  void opt(std::string_view key, const T& v) { w.field(key, v); }
  template <class T>
  void lenient(std::string_view key, const T& v) { w.field(key, v); }
};

// Fills a record from the reader. An `opt` or `lenient` field that is absent is not an error, a
// missing `req` field is.
struct FieldReader {
  util::RecordReader& r;
  template <class T>
  void req(std::string_view key, T& v) { r.req(key, v); }
  template <class T>
  void opt(std::string_view key, T& v) { r.opt(key, v); }
  template <class T>
  void lenient(std::string_view key, T& v) {
    // When the key is absent the member is not touched, so it keeps whatever it held before the
    // call. Pass a freshly made record, or an old value survives as if it had been read.
    if (r.has(key)) r.req(key, v);
  }
};

// Collects the keys in list order and ignores the values. The views point at the string literals
// in the `fields` functions, which live as long as the program, so they can be kept without
// copying; a key built at run time would break that.
struct KeyLister {
  std::vector<std::string_view> keys;
  template <class T>
  void req(std::string_view key, const T&) { keys.push_back(key); }
  template <class T>
  void opt(std::string_view key, const T&) { keys.push_back(key); }
  template <class T>
  void lenient(std::string_view key, const T&) { keys.push_back(key); }
};

template <class R>
void write_fields(util::RecordWriter& w, const R& v) {
  FieldWriter writer{w};
  fields(writer, v);
}

// Shared by the `read_record` overloads. The record is filled field by field, so if reading stops
// part way, `v` may already hold some of the new values.
template <class R>
void read_fields(util::RecordReader& r, R& v) {
  // Built on the first read of each record type and then reused: every instantiation of the
  // template has its own static, and the language makes its initialisation happen once even when
  // several threads arrive together.
  static const std::vector<std::string_view> keys = [] {
    KeyLister lister;
    // An empty record only gives `fields` something to bind to; its values are never looked at.
    // This requires every record type to be default-constructible.
    const R probe{};
    fields(lister, probe);
    // The explicit move is needed because `keys` is a member of a local object, which a plain
    // return would copy.
    return std::move(lister.keys);
  }();
  // Must precede the field reads, since the array form has no keys and is matched by position. For
  // AddressEntry the list is name, then email, so the second value of an array is the e-mail.
  r.expect_keys(keys);
  FieldReader reader{r};
  fields(reader, v);
}

}  // namespace

// Example: an entry with name " Ann " and e-mail " a ", followed by one with a blank name and
// e-mail "b", gives "Ann <a>, b".
std::string AddressEntry::flatten_list(const std::vector<AddressEntry>& entries) {
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    // A flag is used rather than a test for empty output, because a first entry with neither name
    // nor e-mail adds no text, yet the next one must still get its separator.
    if (!first) out += ", ";
    first = false;
    // Trimming comes before the emptiness test, so a name made only of spaces counts as no name
    // and does not produce an empty label before the brackets.
    std::string_view name = util::trim(e.name);
    if (!name.empty()) {
      out.append(name);
      out += " <";
      out.append(util::trim(e.email));
      out += ">";
    } else {
      out += e.email;
    }
  }
  return out;
}

// These plain overloads are what other files can link to, as the templates above are local to this
// one. A new record type needs its struct, a `fields` overload, and a pair here that is also
// declared in the header.
void write_record(util::RecordWriter& w, const AddressEntry& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, AddressEntry& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const AccountDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, AccountDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const FolderDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, FolderDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const AttachmentDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, AttachmentDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const MessageSummaryDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, MessageSummaryDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const MessageDetailDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, MessageDetailDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const DraftDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, DraftDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const OutboxItemDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, OutboxItemDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const ContactDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, ContactDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const SignatureDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, SignatureDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const RuleDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, RuleDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const MessageListPageDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, MessageListPageDto& v) { read_fields(r, v); }

void write_record(util::RecordWriter& w, const SearchResponseDto& v) { write_fields(w, v); }
void read_record(util::RecordReader& r, SearchResponseDto& v) { read_fields(r, v); }

}  // namespace mail_v2::db
