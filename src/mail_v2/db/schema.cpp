#include "mail_v2/db/schema.hpp"

namespace mail_v2::db {

namespace {

// Version 1: the whole schema. Every statement is IF NOT EXISTS, so running the
// text again on a file that has it changes nothing.
//
// messages keeps SQLite's implicit rowid: messages_fts is an external-content
// index keyed on that rowid. Never run VACUUM on a store: VACUUM may renumber
// implicit rowids and the full-text index would then point at the wrong rows.
constexpr const char kSchemaV1[] = R"SQL(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  auth_mode TEXT NOT NULL CHECK (auth_mode IN ('password', 'oauth2_google', 'oauth2_microsoft')),
  username TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL CHECK (imap_port BETWEEN 1 AND 65535),
  imap_security TEXT NOT NULL CHECK (imap_security IN ('implicit_tls', 'starttls')),
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL CHECK (smtp_port BETWEEN 1 AND 65535),
  smtp_security TEXT NOT NULL CHECK (smtp_security IN ('implicit_tls', 'starttls')),
  badge_color TEXT NOT NULL DEFAULT '#123A63',
  default_signature_id TEXT,
  sync_window_days INTEGER NOT NULL DEFAULT 90 CHECK (sync_window_days BETWEEN 7 AND 3650),
  auto_save_sent_by_server INTEGER NOT NULL DEFAULT 0 CHECK (auto_save_sent_by_server IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'idle' CHECK (sync_status IN ('idle', 'connected', 'syncing', 'offline', 'reauth_required', 'error')),
  last_error_fr TEXT,
  last_sync_at INTEGER,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_enabled INTEGER NOT NULL DEFAULT 1 CHECK (is_enabled IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_name TEXT NOT NULL,
  display_name TEXT NOT NULL,
  delimiter TEXT NOT NULL DEFAULT '/',
  special_use TEXT NOT NULL DEFAULT 'custom' CHECK (special_use IN ('inbox', 'sent', 'drafts', 'trash', 'junk', 'archive', 'custom')),
  attributes_json TEXT NOT NULL DEFAULT '[]',
  unread_count INTEGER NOT NULL DEFAULT 0,
  total_count INTEGER NOT NULL DEFAULT 0,
  is_subscribed INTEGER NOT NULL DEFAULT 1 CHECK (is_subscribed IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 100,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (account_id, remote_name)
);

CREATE INDEX IF NOT EXISTS idx_folders_account_special ON folders(account_id, special_use, sort_order);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  imap_uid INTEGER NOT NULL,
  uid_validity INTEGER NOT NULL,
  modseq INTEGER,
  message_id_hdr TEXT,
  thread_id TEXT NOT NULL,
  in_reply_to TEXT,
  references_json TEXT NOT NULL DEFAULT '[]',
  from_name TEXT NOT NULL DEFAULT '',
  from_email TEXT NOT NULL DEFAULT '',
  to_json TEXT NOT NULL DEFAULT '[]',
  to_text TEXT NOT NULL DEFAULT '',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  reply_to_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html_sanitized TEXT,
  body_fetched INTEGER NOT NULL DEFAULT 0 CHECK (body_fetched IN (0, 1)),
  has_attachments INTEGER NOT NULL DEFAULT 0 CHECK (has_attachments IN (0, 1)),
  attachment_names_cache TEXT NOT NULL DEFAULT '',
  remote_images_count INTEGER NOT NULL DEFAULT 0,
  remote_images_allowed INTEGER NOT NULL DEFAULT 0 CHECK (remote_images_allowed IN (0, 1)),
  size_bytes INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER,
  received_at INTEGER NOT NULL,
  is_unread INTEGER NOT NULL DEFAULT 1 CHECK (is_unread IN (0, 1)),
  is_starred INTEGER NOT NULL DEFAULT 0 CHECK (is_starred IN (0, 1)),
  is_answered INTEGER NOT NULL DEFAULT 0 CHECK (is_answered IN (0, 1)),
  is_forwarded INTEGER NOT NULL DEFAULT 0 CHECK (is_forwarded IN (0, 1)),
  is_pinned INTEGER NOT NULL DEFAULT 0 CHECK (is_pinned IN (0, 1)),
  kesto_status TEXT NOT NULL DEFAULT 'none' CHECK (kesto_status IN ('none', 'queued', 'classified', 'error')),
  kesto_document_id TEXT,
  labels_json TEXT NOT NULL DEFAULT '[]',
  raw_eml_relpath TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (folder_id, uid_validity, imap_uid)
);

CREATE INDEX IF NOT EXISTS idx_messages_folder_date ON messages(folder_id, received_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_messages_account_date ON messages(account_id, received_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_unread_inbox ON messages(is_unread, folder_id, received_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_starred ON messages(is_starred, received_at DESC) WHERE is_starred = 1;
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id, received_at ASC);
CREATE INDEX IF NOT EXISTS idx_messages_msgid ON messages(message_id_hdr) WHERE message_id_hdr IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_retention ON messages(received_at) WHERE is_pinned = 0;

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  subject,
  from_name,
  from_email,
  to_text,
  body_text,
  attachment_names_cache,
  content='messages',
  content_rowid='rowid',
  tokenize="unicode61 remove_diacritics 2 tokenchars '-_@.'"
);

CREATE TRIGGER IF NOT EXISTS trg_messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.to_text, new.body_text, new.attachment_names_cache);
END;

CREATE TRIGGER IF NOT EXISTS trg_messages_fts_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.to_text, old.body_text, old.attachment_names_cache);
END;

CREATE TRIGGER IF NOT EXISTS trg_messages_fts_au AFTER UPDATE OF subject, from_name, from_email, to_text, body_text, attachment_names_cache ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.to_text, old.body_text, old.attachment_names_cache);
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.to_text, new.body_text, new.attachment_names_cache);
END;

CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  part_id TEXT NOT NULL,
  content_id TEXT,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  is_inline INTEGER NOT NULL DEFAULT 0 CHECK (is_inline IN (0, 1)),
  sha256_hex TEXT,
  local_blob_relpath TEXT,
  is_downloaded INTEGER NOT NULL DEFAULT 0 CHECK (is_downloaded IN (0, 1)),
  created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_attachments_cid ON attachments(message_id, content_id) WHERE content_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS signatures (
  id TEXT PRIMARY KEY,
  account_id TEXT REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  body_html TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  is_default_new INTEGER NOT NULL DEFAULT 0 CHECK (is_default_new IN (0, 1)),
  is_default_reply INTEGER NOT NULL DEFAULT 0 CHECK (is_default_reply IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_signatures_account ON signatures(account_id);

CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_imap_uid INTEGER,
  remote_uid_validity INTEGER,
  reply_to_message_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
  compose_mode TEXT NOT NULL DEFAULT 'new' CHECK (compose_mode IN ('new', 'reply', 'reply_all', 'forward')),
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  attachments_json TEXT NOT NULL DEFAULT '[]',
  signature_id TEXT REFERENCES signatures(id) ON DELETE SET NULL,
  is_dirty_remote INTEGER NOT NULL DEFAULT 1 CHECK (is_dirty_remote IN (0, 1)),
  auto_saved_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_drafts_account_updated ON drafts(account_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  draft_id TEXT,
  message_id_hdr TEXT NOT NULL,
  to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL,
  body_html TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT,
  references_json TEXT NOT NULL DEFAULT '[]',
  attachments_json TEXT NOT NULL DEFAULT '[]',
  raw_rfc5322_relpath TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('undo_wait', 'pending', 'sending', 'sent', 'failed', 'cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 5,
  next_retry_at INTEGER NOT NULL,
  last_error_fr TEXT,
  appended_to_sent INTEGER NOT NULL DEFAULT 0 CHECK (appended_to_sent IN (0, 1)),
  sent_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_outbox_dispatch ON outbox(status, next_retry_at ASC);

CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  account_id TEXT REFERENCES accounts(id) ON DELETE SET NULL,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  company TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'manual' CHECK (source IN ('manual', 'auto_sent', 'auto_received', 'import_vcard', 'import_csv')),
  send_count INTEGER NOT NULL DEFAULT 0,
  last_contacted_at INTEGER,
  is_vip INTEGER NOT NULL DEFAULT 0 CHECK (is_vip IN (0, 1)),
  allow_remote_images INTEGER NOT NULL DEFAULT 0 CHECK (allow_remote_images IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_contacts_rank ON contacts(send_count DESC, last_contacted_at DESC);

CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  account_id TEXT REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 100,
  is_enabled INTEGER NOT NULL DEFAULT 1 CHECK (is_enabled IN (0, 1)),
  match_mode TEXT NOT NULL DEFAULT 'all' CHECK (match_mode IN ('all', 'any')),
  conditions_json TEXT NOT NULL,
  actions_json TEXT NOT NULL,
  stop_processing INTEGER NOT NULL DEFAULT 1 CHECK (stop_processing IN (0, 1)),
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_rules_exec ON rules(is_enabled, priority ASC);

CREATE TABLE IF NOT EXISTS sync_cursors (
  folder_id TEXT PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  uid_validity INTEGER NOT NULL DEFAULT 0,
  last_uid INTEGER NOT NULL DEFAULT 0,
  highest_modseq INTEGER NOT NULL DEFAULT 0,
  oldest_synced_uid INTEGER,
  oldest_synced_at INTEGER,
  full_history_synced INTEGER NOT NULL DEFAULT 0 CHECK (full_history_synced IN (0, 1)),
  last_sync_started_at INTEGER,
  last_sync_finished_at INTEGER,
  consecutive_errors INTEGER NOT NULL DEFAULT 0,
  last_error_fr TEXT
);
)SQL";

// Version 2: what lets from: and to: find their messages through indexes
// instead of reading every message. The distinct senders (address and name) and
// the distinct To texts, each with the number of messages that carry it, are
// kept by triggers on messages, so every way a message comes or goes (upsert,
// move, deletion, cascades from folders and accounts) keeps them exact; the
// search matches the small tables, then reads the matching messages through
// the two indexes, newest first. Existing rows are counted in once here.
constexpr const char kSchemaV2[] = R"SQL(
CREATE TABLE IF NOT EXISTS search_senders (
  from_email TEXT NOT NULL,
  from_name TEXT NOT NULL,
  message_count INTEGER NOT NULL,
  PRIMARY KEY (from_email, from_name)
);

CREATE TABLE IF NOT EXISTS search_recipients (
  to_text TEXT PRIMARY KEY,
  message_count INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_messages_sender ON messages(from_email, from_name, received_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_recipients ON messages(to_text, received_at DESC);

INSERT OR IGNORE INTO search_senders (from_email, from_name, message_count)
  SELECT from_email, from_name, COUNT(*) FROM messages GROUP BY from_email, from_name;
INSERT OR IGNORE INTO search_recipients (to_text, message_count)
  SELECT to_text, COUNT(*) FROM messages GROUP BY to_text;

CREATE TRIGGER IF NOT EXISTS trg_messages_search_ai AFTER INSERT ON messages BEGIN
  INSERT INTO search_senders (from_email, from_name, message_count) VALUES (new.from_email, new.from_name, 1)
    ON CONFLICT (from_email, from_name) DO UPDATE SET message_count = message_count + 1;
  INSERT INTO search_recipients (to_text, message_count) VALUES (new.to_text, 1)
    ON CONFLICT (to_text) DO UPDATE SET message_count = message_count + 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_messages_search_ad AFTER DELETE ON messages BEGIN
  UPDATE search_senders SET message_count = message_count - 1
    WHERE from_email = old.from_email AND from_name = old.from_name;
  DELETE FROM search_senders WHERE from_email = old.from_email AND from_name = old.from_name AND message_count <= 0;
  UPDATE search_recipients SET message_count = message_count - 1 WHERE to_text = old.to_text;
  DELETE FROM search_recipients WHERE to_text = old.to_text AND message_count <= 0;
END;

CREATE TRIGGER IF NOT EXISTS trg_messages_search_sender_au AFTER UPDATE OF from_email, from_name ON messages
WHEN old.from_email IS NOT new.from_email OR old.from_name IS NOT new.from_name BEGIN
  UPDATE search_senders SET message_count = message_count - 1
    WHERE from_email = old.from_email AND from_name = old.from_name;
  DELETE FROM search_senders WHERE from_email = old.from_email AND from_name = old.from_name AND message_count <= 0;
  INSERT INTO search_senders (from_email, from_name, message_count) VALUES (new.from_email, new.from_name, 1)
    ON CONFLICT (from_email, from_name) DO UPDATE SET message_count = message_count + 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_messages_search_to_au AFTER UPDATE OF to_text ON messages
WHEN old.to_text IS NOT new.to_text BEGIN
  UPDATE search_recipients SET message_count = message_count - 1 WHERE to_text = old.to_text;
  DELETE FROM search_recipients WHERE to_text = old.to_text AND message_count <= 0;
  INSERT INTO search_recipients (to_text, message_count) VALUES (new.to_text, 1)
    ON CONFLICT (to_text) DO UPDATE SET message_count = message_count + 1;
END;
)SQL";


// Version 3: server operations kept until the server has them. A change made
// locally (flags, a move, a deletion) is written here in the same transaction
// as the change itself, one row per message, and removed once the server did
// it. Rows of one message run in seq order; a row whose folder_id is NULL and
// uid is 0 waits for the row before it, which gives it the message's place on
// the server (the UID a move produced). target_uidnext is the target's UIDNEXT
// read just before a MOVE was sent, so a move whose answer was never read can
// still find the copies it made.
constexpr const char kSchemaV3[] = R"SQL(
CREATE TABLE IF NOT EXISTS server_ops (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('flags', 'move', 'delete')),
  folder_id TEXT,
  uid INTEGER NOT NULL DEFAULT 0,
  flag_query TEXT NOT NULL DEFAULT '',
  target_folder_id TEXT NOT NULL DEFAULT '',
  target_remote TEXT NOT NULL DEFAULT '',
  ensure_archive INTEGER NOT NULL DEFAULT 0 CHECK (ensure_archive IN (0, 1)),
  size_bytes INTEGER NOT NULL DEFAULT 0,
  message_id_hdr TEXT,
  target_uidnext INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_server_ops_message ON server_ops(message_id, seq);
CREATE INDEX IF NOT EXISTS idx_server_ops_account ON server_ops(account_id, next_attempt_at);
)SQL";

// The outbox remembers that the server accepted an item (so an interrupted run
// completes it instead of offering a resend) and which saved version of its
// draft it was queued from (so later edits are not deleted when it goes out).
// Every save of a draft takes a new number (never reused: AUTOINCREMENT); a
// draft's revision is its last one.
constexpr const char kSchemaV4[] = R"SQL(
CREATE TABLE IF NOT EXISTS draft_saves (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id TEXT NOT NULL REFERENCES drafts(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_draft_saves_draft ON draft_saves(draft_id);

CREATE TRIGGER IF NOT EXISTS trg_drafts_saved_ai AFTER INSERT ON drafts BEGIN
  INSERT INTO draft_saves (draft_id) VALUES (new.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_drafts_saved_au AFTER UPDATE ON drafts BEGIN
  DELETE FROM draft_saves WHERE draft_id = new.id;
  INSERT INTO draft_saves (draft_id) VALUES (new.id);
END;

CREATE TABLE IF NOT EXISTS outbox_send_state (
  outbox_id TEXT PRIMARY KEY REFERENCES outbox(id) ON DELETE CASCADE,
  draft_revision INTEGER,
  accepted_at INTEGER
);
)SQL";

// Version 5: what lets the batch entry point index its new messages for
// search together. Every statement that writes messages opens a statement
// savepoint (its triggers write other tables), and the full-text index writes
// what it holds in memory to disk as a new segment at each savepoint, so a
// message indexed by the insert trigger became a segment of its own, merged
// again and again with the others. While the batch entry point stores
// messages, its transaction holds the one row of fts_deferred, which it deletes
// again before committing (the row is never committed): the insert trigger then
// leaves the new rows to it, and it indexes them with plain inserts into the
// index after the last write to messages, which make one segment at the commit.
// Every other writer of messages is indexed by the trigger as before.
// An update rewrites a row's index entry only when an indexed text changed: a
// re-fetched message whose texts are the same no longer rewrites its entry.
constexpr const char kSchemaV5[] = R"SQL(
CREATE TABLE IF NOT EXISTS fts_deferred (
  id INTEGER PRIMARY KEY CHECK (id = 1)
);

DROP TRIGGER IF EXISTS trg_messages_fts_ai;
CREATE TRIGGER trg_messages_fts_ai AFTER INSERT ON messages
WHEN NOT EXISTS (SELECT 1 FROM fts_deferred) BEGIN
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.to_text, new.body_text, new.attachment_names_cache);
END;

DROP TRIGGER IF EXISTS trg_messages_fts_au;
CREATE TRIGGER trg_messages_fts_au AFTER UPDATE OF subject, from_name, from_email, to_text, body_text, attachment_names_cache ON messages
WHEN old.subject IS NOT new.subject OR old.from_name IS NOT new.from_name OR old.from_email IS NOT new.from_email
  OR old.to_text IS NOT new.to_text OR old.body_text IS NOT new.body_text
  OR old.attachment_names_cache IS NOT new.attachment_names_cache BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.to_text, old.body_text, old.attachment_names_cache);
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, to_text, body_text, attachment_names_cache)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.to_text, new.body_text, new.attachment_names_cache);
END;
)SQL";

constexpr core_v2::db::Migration kMigrations[] = {
    {1, kSchemaV1},
    {2, kSchemaV2},
    {3, kSchemaV3},
    {4, kSchemaV4},
    {5, kSchemaV5},
};

}  // namespace

std::string_view schema_v1_sql() { return kSchemaV1; }

std::span<const core_v2::db::Migration> mail_migrations() { return kMigrations; }

}  // namespace mail_v2::db
