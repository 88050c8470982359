// Queueing a message for sending, and the commands that list, cancel and retry
// the send queue. None of them talks to a mail server: the outbox worker sends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core_v2/fs_safe.hpp"
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/settings.hpp"
#include "mail_v2/smtp/smtp_client.hpp"

namespace mail_v2::commands {

namespace {

constexpr std::uint32_t kMaxUndoDelaySecs = 30;
constexpr const char* kTooLarge = "La taille totale des pieces jointes depasse 35 Mo.";

struct ReadFailure {
  bool too_large = false;
  std::string os_text;
};

// Reads a picked file, at most `budget` + 1 bytes, so a file that grew since it
// was picked cannot be read without bound. Only a regular file is read: a FIFO
// or a device could block the command or never end.
util::Result<std::vector<std::uint8_t>, ReadFailure> read_picked_file(const std::string& path, std::uint64_t budget) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return util::err(ReadFailure{false, std::strerror(errno)});
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::err(ReadFailure{false, std::strerror(errno)});
  if (S_ISDIR(st.st_mode)) return util::err(ReadFailure{false, std::strerror(EISDIR)});
  if (!S_ISREG(st.st_mode)) return util::err(ReadFailure{false, "not a regular file"});
  const std::uint64_t cap = budget + 1;
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
  std::uint8_t buf[65536];
  while (data.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - data.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(ReadFailure{false, std::strerror(errno)});
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  if (data.size() > budget) return util::err(ReadFailure{true, {}});
  return data;
}

MailErrorDto validation(std::string text) { return MailErrorDto::validation(std::move(text)); }

Outcome mail_queue_send(CommandCall& c) {
  std::string account_id;
  std::optional<std::string> draft_id, subject_opt, body_html, body_text, in_reply_to;
  std::vector<db::AddressEntry> to;
  std::optional<std::vector<db::AddressEntry>> cc, bcc;
  std::optional<std::vector<std::string>> references;
  std::optional<std::vector<db::AttachmentDto>> attachments;
  std::optional<std::uint32_t> undo_delay_secs;
  std::string subject;
  c.args.req("account_id", account_id);
  c.args.opt("draft_id", draft_id);
  c.args.req("to", to);
  c.args.opt("cc", cc);
  c.args.opt("bcc", bcc);
  c.args.req("subject", subject);
  c.args.opt("body_html", body_html);
  c.args.opt("body_text", body_text);
  c.args.opt("in_reply_to", in_reply_to);
  c.args.opt("references", references);
  c.args.opt("attachments", attachments);
  c.args.opt("undo_delay_secs", undo_delay_secs);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  const std::vector<db::AddressEntry> no_addresses;
  const auto& cc_list = cc ? *cc : no_addresses;
  const auto& bcc_list = bcc ? *bcc : no_addresses;
  const std::vector<db::AttachmentDto> atts = attachments ? std::move(*attachments) : std::vector<db::AttachmentDto>{};
  const std::vector<std::string> refs = references ? std::move(*references) : std::vector<std::string>{};

  const MailState& state = *c.state;
  auto store = state.active_db();

  // The sending account comes first, before any attachment is looked at.
  auto account = store->get_account(account_id);
  if (!account) return Outcome::failed(MailErrorDto::internal(std::move(account).error()));
  if (!*account) return Outcome::failed(validation("Compte expediteur introuvable."));

  // From the attachments read to the item that names the message's blob.
  const core_v2::blob_store::WritePin pin;
  std::vector<smtp_client::MimeAttachmentPayload> payloads;
  std::uint64_t total = 0;
  for (const auto& a : atts) {
    std::vector<std::uint8_t> bytes;
    if (a.local_path) {
      // Only files picked through the attach dialog of this run may be read.
      if (!state.is_path_picked(*a.local_path))
        return Outcome::failed(validation("Piece jointe non autorisee : selectionnez le fichier via le bouton Joindre."));
      const std::uint64_t budget = smtp_client::kMaxAttachmentBytes - std::min<std::uint64_t>(total, smtp_client::kMaxAttachmentBytes);
      auto r = read_picked_file(*a.local_path, budget);
      if (!r) {
        if (r.error().too_large) return Outcome::failed(validation(kTooLarge));
        return Outcome::failed(MailErrorDto::internal("Lecture piece jointe echouee : " + r.error().os_text));
      }
      bytes = std::move(*r);
    } else if (a.sha256_hex) {
      auto r = state.blobs().get(*a.sha256_hex);
      if (!r) return Outcome::failed(MailErrorDto::internal(r.error().display()));
      if (!*r) return Outcome::failed(validation("Blob piece jointe introuvable."));
      bytes = std::move(**r);
    } else {
      continue;  // nothing to send for it; it stays in the item
    }
    total = bytes.size() > UINT64_MAX - total ? UINT64_MAX : total + bytes.size();
    if (total > smtp_client::kMaxAttachmentBytes) return Outcome::failed(validation(kTooLarge));
    payloads.push_back({core_v2::fs_safe::sanitize_filename(a.filename), a.mime_type, std::move(bytes)});
  }

  auto built = smtp_client::build_mime_message({(*account)->display_name, (*account)->email}, to, cc_list, bcc_list,
                                               subject, body_text.value_or(""), body_html.value_or(""), in_reply_to,
                                               refs, payloads);
  if (!built) return Outcome::failed(validation(std::move(built).error()));
  payloads.clear();

  auto blob = state.blobs().put(std::string_view(built->raw));
  if (!blob) return Outcome::failed(MailErrorDto::internal("Stockage RFC 5322 echoue : " + blob.error().display()));
  built->raw.clear();
  built->raw.shrink_to_fit();

  std::uint32_t undo = undo_delay_secs ? *undo_delay_secs : [&] {
    auto settings = store->get_settings();
    return settings ? settings->undo_send_secs : db::AppSettingsDto{}.undo_send_secs;
  }();
  undo = std::min(undo, kMaxUndoDelaySecs);

  auto item = store->enqueue_outbox((*account)->id, draft_id, built->message_id, to, cc_list, bcc_list, subject,
                                    body_html.value_or(""), body_text.value_or(""), in_reply_to, refs, atts,
                                    blob->relpath, undo);
  if (!item) return Outcome::failed(MailErrorDto::internal(std::move(item).error()));

  emit_outbox_updated(c.services.app(), *store, *item);
  state.inner().outbox_notify->notify();
  return resolved(*item);
}

Outcome mail_list_outbox(CommandCall& c) {
  auto items = c.state->active_db()->list_outbox();
  if (!items) return Outcome::failed(MailErrorDto::internal(std::move(items).error()));
  return resolved(*items);
}

struct CancelOutboxResultDto {
  bool ok = true;
  std::optional<db::DraftDto> restored_draft;
};

void write_record(util::RecordWriter& w, const CancelOutboxResultDto& v) {
  w.field("ok", v.ok).field("restored_draft", v.restored_draft);
}

Outcome mail_cancel_outbox(CommandCall& c) {
  std::string outbox_id;
  c.args.req("outbox_id", outbox_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  auto store = c.state->active_db();
  // One store transaction: the item is cancelled only when its draft is written.
  auto draft = store->cancel_outbox_and_restore_draft(outbox_id);
  if (!draft) return Outcome::failed(validation(std::move(draft).error()));
  emit_outbox_updated(c.services.app(), *store, std::nullopt);
  emit_folder_counts(c.services.app(), *store);
  return resolved(CancelOutboxResultDto{true, std::move(*draft)});
}

Outcome mail_retry_outbox(CommandCall& c) {
  std::string outbox_id;
  c.args.req("outbox_id", outbox_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  auto store = c.state->active_db();
  if (auto r = store->retry_outbox_now(outbox_id); !r) return Outcome::failed(validation(std::move(r).error()));
  emit_outbox_updated(c.services.app(), *store, std::nullopt);
  c.state->inner().outbox_notify->notify();
  return ok_response();
}

}  // namespace

void register_outbox_commands(Registry& r) {
  r.add("mail_queue_send", {mail_queue_send});
  r.add("mail_list_outbox", {mail_list_outbox});
  r.add("mail_cancel_outbox", {mail_cancel_outbox});
  r.add("mail_retry_outbox", {mail_retry_outbox});
}

}  // namespace mail_v2::commands
