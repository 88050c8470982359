#include "mail_v2/db/records.hpp"

#include <string_view>

#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::db {

namespace {

// A key that may be left out (then the field keeps its default) but, when present,
// must hold a value of the field's type (null included as a refusal).
template <class T>
void lenient(util::RecordReader& r, std::string_view key, T& out) {
  if (r.has(key)) r.req(key, out);
}

}  // namespace

std::string AddressEntry::flatten_list(const std::vector<AddressEntry>& entries) {
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ", ";
    first = false;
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

void write_record(util::RecordWriter& w, const AddressEntry& v) {
  w.field("name", v.name).field("email", v.email);
}

void read_record(util::RecordReader& r, AddressEntry& v) {
  r.expect_keys({"name", "email"});
  lenient(r, "name", v.name);
  r.req("email", v.email);
}

void write_record(util::RecordWriter& w, const AccountDto& v) {
  w.field("id", v.id)
      .field("email", v.email)
      .field("display_name", v.display_name)
      .field("provider_id", v.provider_id)
      .field("auth_mode", v.auth_mode)
      .field("username", v.username)
      .field("imap_host", v.imap_host)
      .field("imap_port", v.imap_port)
      .field("imap_security", v.imap_security)
      .field("smtp_host", v.smtp_host)
      .field("smtp_port", v.smtp_port)
      .field("smtp_security", v.smtp_security)
      .field("badge_color", v.badge_color)
      .field("default_signature_id", v.default_signature_id)
      .field("sync_window_days", v.sync_window_days)
      .field("auto_save_sent_by_server", v.auto_save_sent_by_server)
      .field("sync_status", v.sync_status)
      .field("last_error_fr", v.last_error_fr)
      .field("last_sync_at", v.last_sync_at)
      .field("unread_count", v.unread_count)
      .field("starred_count", v.starred_count)
      .field("is_enabled", v.is_enabled);
}

void read_record(util::RecordReader& r, AccountDto& v) {
  r.expect_keys({"id", "email", "display_name", "provider_id", "auth_mode", "username", "imap_host", "imap_port",
                 "imap_security", "smtp_host", "smtp_port", "smtp_security", "badge_color", "default_signature_id",
                 "sync_window_days", "auto_save_sent_by_server", "sync_status", "last_error_fr", "last_sync_at",
                 "unread_count", "starred_count", "is_enabled"});
  r.req("id", v.id);
  r.req("email", v.email);
  r.req("display_name", v.display_name);
  r.req("provider_id", v.provider_id);
  r.req("auth_mode", v.auth_mode);
  r.req("username", v.username);
  r.req("imap_host", v.imap_host);
  r.req("imap_port", v.imap_port);
  r.req("imap_security", v.imap_security);
  r.req("smtp_host", v.smtp_host);
  r.req("smtp_port", v.smtp_port);
  r.req("smtp_security", v.smtp_security);
  r.req("badge_color", v.badge_color);
  r.opt("default_signature_id", v.default_signature_id);
  r.req("sync_window_days", v.sync_window_days);
  r.req("auto_save_sent_by_server", v.auto_save_sent_by_server);
  r.req("sync_status", v.sync_status);
  r.opt("last_error_fr", v.last_error_fr);
  r.opt("last_sync_at", v.last_sync_at);
  r.req("unread_count", v.unread_count);
  r.req("starred_count", v.starred_count);
  r.req("is_enabled", v.is_enabled);
}

void write_record(util::RecordWriter& w, const FolderDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("remote_name", v.remote_name)
      .field("display_name", v.display_name)
      .field("delimiter", v.delimiter)
      .field("special_use", v.special_use)
      .field("unread_count", v.unread_count)
      .field("total_count", v.total_count)
      .field("is_subscribed", v.is_subscribed)
      .field("sort_order", v.sort_order);
}

void read_record(util::RecordReader& r, FolderDto& v) {
  r.expect_keys({"id", "account_id", "remote_name", "display_name", "delimiter", "special_use", "unread_count",
                 "total_count", "is_subscribed", "sort_order"});
  r.req("id", v.id);
  r.req("account_id", v.account_id);
  r.req("remote_name", v.remote_name);
  r.req("display_name", v.display_name);
  r.req("delimiter", v.delimiter);
  r.req("special_use", v.special_use);
  r.req("unread_count", v.unread_count);
  r.req("total_count", v.total_count);
  r.req("is_subscribed", v.is_subscribed);
  r.req("sort_order", v.sort_order);
}

void write_record(util::RecordWriter& w, const AttachmentDto& v) {
  w.field("id", v.id)
      .field("message_id", v.message_id)
      .field("part_id", v.part_id)
      .field("content_id", v.content_id)
      .field("filename", v.filename)
      .field("mime_type", v.mime_type)
      .field("size_bytes", v.size_bytes)
      .field("is_inline", v.is_inline)
      .field("sha256_hex", v.sha256_hex)
      .field("local_blob_relpath", v.local_blob_relpath)
      .field("is_downloaded", v.is_downloaded)
      .field("local_path", v.local_path);
}

void read_record(util::RecordReader& r, AttachmentDto& v) {
  r.expect_keys({"id", "message_id", "part_id", "content_id", "filename", "mime_type", "size_bytes", "is_inline",
                 "sha256_hex", "local_blob_relpath", "is_downloaded", "local_path"});
  lenient(r, "id", v.id);
  lenient(r, "message_id", v.message_id);
  lenient(r, "part_id", v.part_id);
  r.opt("content_id", v.content_id);
  r.req("filename", v.filename);
  lenient(r, "mime_type", v.mime_type);
  lenient(r, "size_bytes", v.size_bytes);
  lenient(r, "is_inline", v.is_inline);
  r.opt("sha256_hex", v.sha256_hex);
  r.opt("local_blob_relpath", v.local_blob_relpath);
  lenient(r, "is_downloaded", v.is_downloaded);
  r.opt("local_path", v.local_path);
}

void write_record(util::RecordWriter& w, const MessageSummaryDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("folder_id", v.folder_id)
      .field("special_use", v.special_use)
      .field("imap_uid", v.imap_uid)
      .field("thread_id", v.thread_id)
      .field("thread_count", v.thread_count)
      .field("message_id_hdr", v.message_id_hdr)
      .field("from_name", v.from_name)
      .field("from_email", v.from_email)
      .field("to", v.to)
      .field("cc", v.cc)
      .field("subject", v.subject)
      .field("snippet", v.snippet)
      .field("received_at", v.received_at)
      .field("sent_at", v.sent_at)
      .field("is_unread", v.is_unread)
      .field("is_starred", v.is_starred)
      .field("is_pinned", v.is_pinned)
      .field("is_draft", v.is_draft)
      .field("draft_id", v.draft_id)
      .field("has_attachments", v.has_attachments)
      .field("attachments", v.attachments)
      .field("kesto_status", v.kesto_status)
      .field("remote_images_count", v.remote_images_count)
      .field("remote_images_allowed", v.remote_images_allowed);
}

void read_record(util::RecordReader& r, MessageSummaryDto& v) {
  r.expect_keys({"id", "account_id", "folder_id", "special_use", "imap_uid", "thread_id", "thread_count",
                 "message_id_hdr", "from_name", "from_email", "to", "cc", "subject", "snippet", "received_at",
                 "sent_at", "is_unread", "is_starred", "is_pinned", "is_draft", "draft_id", "has_attachments",
                 "attachments", "kesto_status", "remote_images_count", "remote_images_allowed"});
  r.req("id", v.id);
  r.req("account_id", v.account_id);
  r.req("folder_id", v.folder_id);
  r.req("special_use", v.special_use);
  r.req("imap_uid", v.imap_uid);
  r.req("thread_id", v.thread_id);
  r.req("thread_count", v.thread_count);
  r.opt("message_id_hdr", v.message_id_hdr);
  r.req("from_name", v.from_name);
  r.req("from_email", v.from_email);
  r.req("to", v.to);
  r.req("cc", v.cc);
  r.req("subject", v.subject);
  r.req("snippet", v.snippet);
  r.req("received_at", v.received_at);
  r.opt("sent_at", v.sent_at);
  r.req("is_unread", v.is_unread);
  r.req("is_starred", v.is_starred);
  r.req("is_pinned", v.is_pinned);
  r.req("is_draft", v.is_draft);
  r.opt("draft_id", v.draft_id);
  r.req("has_attachments", v.has_attachments);
  r.req("attachments", v.attachments);
  r.req("kesto_status", v.kesto_status);
  r.req("remote_images_count", v.remote_images_count);
  r.req("remote_images_allowed", v.remote_images_allowed);
}

void write_record(util::RecordWriter& w, const MessageDetailDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("folder_id", v.folder_id)
      .field("special_use", v.special_use)
      .field("imap_uid", v.imap_uid)
      .field("uid_validity", v.uid_validity)
      .field("thread_id", v.thread_id)
      .field("thread_count", v.thread_count)
      .field("message_id_hdr", v.message_id_hdr)
      .field("in_reply_to", v.in_reply_to)
      .field("references", v.references)
      .field("from_name", v.from_name)
      .field("from_email", v.from_email)
      .field("to", v.to)
      .field("cc", v.cc)
      .field("bcc", v.bcc)
      .field("reply_to", v.reply_to)
      .field("subject", v.subject)
      .field("snippet", v.snippet)
      .field("body_text", v.body_text)
      .field("body_html_sanitized", v.body_html_sanitized)
      .field("body_fetched", v.body_fetched)
      .field("received_at", v.received_at)
      .field("sent_at", v.sent_at)
      .field("size_bytes", v.size_bytes)
      .field("is_unread", v.is_unread)
      .field("is_starred", v.is_starred)
      .field("is_pinned", v.is_pinned)
      .field("is_draft", v.is_draft)
      .field("draft_id", v.draft_id)
      .field("has_attachments", v.has_attachments)
      .field("attachments", v.attachments)
      .field("kesto_status", v.kesto_status)
      .field("kesto_document_id", v.kesto_document_id)
      .field("remote_images_count", v.remote_images_count)
      .field("remote_images_allowed", v.remote_images_allowed);
}

void read_record(util::RecordReader& r, MessageDetailDto& v) {
  r.expect_keys({"id",
                 "account_id",
                 "folder_id",
                 "special_use",
                 "imap_uid",
                 "uid_validity",
                 "thread_id",
                 "thread_count",
                 "message_id_hdr",
                 "in_reply_to",
                 "references",
                 "from_name",
                 "from_email",
                 "to",
                 "cc",
                 "bcc",
                 "reply_to",
                 "subject",
                 "snippet",
                 "body_text",
                 "body_html_sanitized",
                 "body_fetched",
                 "received_at",
                 "sent_at",
                 "size_bytes",
                 "is_unread",
                 "is_starred",
                 "is_pinned",
                 "is_draft",
                 "draft_id",
                 "has_attachments",
                 "attachments",
                 "kesto_status",
                 "kesto_document_id",
                 "remote_images_count",
                 "remote_images_allowed"});
  r.req("id", v.id);
  r.req("account_id", v.account_id);
  r.req("folder_id", v.folder_id);
  r.req("special_use", v.special_use);
  r.req("imap_uid", v.imap_uid);
  r.req("uid_validity", v.uid_validity);
  r.req("thread_id", v.thread_id);
  r.req("thread_count", v.thread_count);
  r.opt("message_id_hdr", v.message_id_hdr);
  r.opt("in_reply_to", v.in_reply_to);
  r.req("references", v.references);
  r.req("from_name", v.from_name);
  r.req("from_email", v.from_email);
  r.req("to", v.to);
  r.req("cc", v.cc);
  r.req("bcc", v.bcc);
  r.req("reply_to", v.reply_to);
  r.req("subject", v.subject);
  r.req("snippet", v.snippet);
  r.req("body_text", v.body_text);
  r.opt("body_html_sanitized", v.body_html_sanitized);
  r.req("body_fetched", v.body_fetched);
  r.req("received_at", v.received_at);
  r.opt("sent_at", v.sent_at);
  r.req("size_bytes", v.size_bytes);
  r.req("is_unread", v.is_unread);
  r.req("is_starred", v.is_starred);
  r.req("is_pinned", v.is_pinned);
  r.req("is_draft", v.is_draft);
  r.opt("draft_id", v.draft_id);
  r.req("has_attachments", v.has_attachments);
  r.req("attachments", v.attachments);
  r.req("kesto_status", v.kesto_status);
  r.opt("kesto_document_id", v.kesto_document_id);
  r.req("remote_images_count", v.remote_images_count);
  r.req("remote_images_allowed", v.remote_images_allowed);
}

void write_record(util::RecordWriter& w, const DraftDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("reply_to_message_id", v.reply_to_message_id)
      .field("compose_mode", v.compose_mode)
      .field("to", v.to)
      .field("cc", v.cc)
      .field("bcc", v.bcc)
      .field("subject", v.subject)
      .field("body_html", v.body_html)
      .field("body_text", v.body_text)
      .field("attachments", v.attachments)
      .field("signature_id", v.signature_id)
      .field("updated_at", v.updated_at);
}

void read_record(util::RecordReader& r, DraftDto& v) {
  r.expect_keys({"id", "account_id", "reply_to_message_id", "compose_mode", "to", "cc", "bcc", "subject",
                 "body_html", "body_text", "attachments", "signature_id", "updated_at"});
  r.req("id", v.id);
  r.req("account_id", v.account_id);
  r.opt("reply_to_message_id", v.reply_to_message_id);
  r.req("compose_mode", v.compose_mode);
  r.req("to", v.to);
  r.req("cc", v.cc);
  r.req("bcc", v.bcc);
  r.req("subject", v.subject);
  r.req("body_html", v.body_html);
  r.req("body_text", v.body_text);
  r.req("attachments", v.attachments);
  r.opt("signature_id", v.signature_id);
  r.req("updated_at", v.updated_at);
}

void write_record(util::RecordWriter& w, const OutboxItemDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("draft_id", v.draft_id)
      .field("message_id_hdr", v.message_id_hdr)
      .field("to", v.to)
      .field("cc", v.cc)
      .field("bcc", v.bcc)
      .field("subject", v.subject)
      .field("body_html", v.body_html)
      .field("body_text", v.body_text)
      .field("in_reply_to", v.in_reply_to)
      .field("references", v.references)
      .field("attachments", v.attachments)
      .field("raw_rfc5322_relpath", v.raw_rfc5322_relpath)
      .field("status", v.status)
      .field("attempts", v.attempts)
      .field("max_attempts", v.max_attempts)
      .field("next_retry_at", v.next_retry_at)
      .field("last_error_fr", v.last_error_fr)
      .field("appended_to_sent", v.appended_to_sent)
      .field("sent_at", v.sent_at)
      .field("created_at", v.created_at)
      .field("updated_at", v.updated_at);
}

void read_record(util::RecordReader& r, OutboxItemDto& v) {
  r.expect_keys({"id", "account_id", "draft_id", "message_id_hdr", "to", "cc", "bcc", "subject", "body_html",
                 "body_text", "in_reply_to", "references", "attachments", "raw_rfc5322_relpath", "status",
                 "attempts", "max_attempts", "next_retry_at", "last_error_fr", "appended_to_sent", "sent_at",
                 "created_at", "updated_at"});
  r.req("id", v.id);
  r.req("account_id", v.account_id);
  r.opt("draft_id", v.draft_id);
  r.req("message_id_hdr", v.message_id_hdr);
  r.req("to", v.to);
  r.req("cc", v.cc);
  r.req("bcc", v.bcc);
  r.req("subject", v.subject);
  r.req("body_html", v.body_html);
  r.req("body_text", v.body_text);
  r.opt("in_reply_to", v.in_reply_to);
  r.req("references", v.references);
  r.req("attachments", v.attachments);
  r.req("raw_rfc5322_relpath", v.raw_rfc5322_relpath);
  r.req("status", v.status);
  r.req("attempts", v.attempts);
  r.req("max_attempts", v.max_attempts);
  r.req("next_retry_at", v.next_retry_at);
  r.opt("last_error_fr", v.last_error_fr);
  r.req("appended_to_sent", v.appended_to_sent);
  r.opt("sent_at", v.sent_at);
  r.req("created_at", v.created_at);
  r.req("updated_at", v.updated_at);
}

void write_record(util::RecordWriter& w, const ContactDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("email", v.email)
      .field("display_name", v.display_name)
      .field("company", v.company)
      .field("phone", v.phone)
      .field("notes", v.notes)
      .field("source", v.source)
      .field("send_count", v.send_count)
      .field("is_vip", v.is_vip)
      .field("allow_remote_images", v.allow_remote_images);
}

void read_record(util::RecordReader& r, ContactDto& v) {
  r.expect_keys({"id", "account_id", "email", "display_name", "company", "phone", "notes", "source", "send_count",
                 "is_vip", "allow_remote_images"});
  r.req("id", v.id);
  r.opt("account_id", v.account_id);
  r.req("email", v.email);
  r.req("display_name", v.display_name);
  r.req("company", v.company);
  r.req("phone", v.phone);
  r.req("notes", v.notes);
  r.req("source", v.source);
  r.req("send_count", v.send_count);
  r.req("is_vip", v.is_vip);
  r.req("allow_remote_images", v.allow_remote_images);
}

void write_record(util::RecordWriter& w, const SignatureDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("name", v.name)
      .field("body_html", v.body_html)
      .field("body_text", v.body_text)
      .field("is_default_new", v.is_default_new)
      .field("is_default_reply", v.is_default_reply);
}

void read_record(util::RecordReader& r, SignatureDto& v) {
  r.expect_keys({"id", "account_id", "name", "body_html", "body_text", "is_default_new", "is_default_reply"});
  r.req("id", v.id);
  r.opt("account_id", v.account_id);
  r.req("name", v.name);
  r.req("body_html", v.body_html);
  r.req("body_text", v.body_text);
  r.req("is_default_new", v.is_default_new);
  r.req("is_default_reply", v.is_default_reply);
}

void write_record(util::RecordWriter& w, const RuleDto& v) {
  w.field("id", v.id)
      .field("account_id", v.account_id)
      .field("name", v.name)
      .field("priority", v.priority)
      .field("is_enabled", v.is_enabled)
      .field("match_mode", v.match_mode)
      .field("conditions", v.conditions)
      .field("actions", v.actions)
      .field("stop_processing", v.stop_processing)
      .field("hit_count", v.hit_count);
}

void read_record(util::RecordReader& r, RuleDto& v) {
  r.expect_keys({"id", "account_id", "name", "priority", "is_enabled", "match_mode", "conditions", "actions",
                 "stop_processing", "hit_count"});
  r.req("id", v.id);
  r.opt("account_id", v.account_id);
  r.req("name", v.name);
  r.req("priority", v.priority);
  r.req("is_enabled", v.is_enabled);
  r.req("match_mode", v.match_mode);
  r.req("conditions", v.conditions);
  r.req("actions", v.actions);
  r.req("stop_processing", v.stop_processing);
  r.req("hit_count", v.hit_count);
}

void write_record(util::RecordWriter& w, const MessageListPageDto& v) {
  w.field("items", v.items).field("total", v.total);
}

void read_record(util::RecordReader& r, MessageListPageDto& v) {
  r.expect_keys({"items", "total"});
  r.req("items", v.items);
  r.req("total", v.total);
}

void write_record(util::RecordWriter& w, const SearchResponseDto& v) {
  w.field("items", v.items).field("total", v.total).field("latency_ms", v.latency_ms);
}

void read_record(util::RecordReader& r, SearchResponseDto& v) {
  r.expect_keys({"items", "total", "latency_ms"});
  r.req("items", v.items);
  r.req("total", v.total);
  r.req("latency_ms", v.latency_ms);
}

}  // namespace mail_v2::db
