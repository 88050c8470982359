// Saving the composer's work as a local draft on the active store. Drafts never
// go to a server; the page learns the new counts through "mail:folder-counts".
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"

namespace mail_v2::commands {

namespace {

Outcome mail_save_draft(CommandCall& c) {
  std::optional<std::string> id, compose_mode, reply_to_message_id, subject, body_html, body_text, signature_id;
  std::string account_id;
  std::optional<std::vector<db::AddressEntry>> to, cc, bcc;
  std::optional<std::vector<db::AttachmentDto>> attachments;
  c.args.opt("id", id);
  c.args.req("account_id", account_id);
  c.args.opt("compose_mode", compose_mode);
  c.args.opt("reply_to_message_id", reply_to_message_id);
  c.args.opt("to", to);
  c.args.opt("cc", cc);
  c.args.opt("bcc", bcc);
  c.args.opt("subject", subject);
  c.args.opt("body_html", body_html);
  c.args.opt("body_text", body_text);
  c.args.opt("attachments", attachments);
  c.args.opt("signature_id", signature_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  // The records, local_path included, are stored as received: the send path
  // finds picked files through them.
  const std::vector<db::AddressEntry> none;
  auto store = c.state->active_db();
  auto saved = store->save_draft(id, account_id, reply_to_message_id, compose_mode.value_or("new"),
                                 to.value_or(none), cc.value_or(none), bcc.value_or(none), subject.value_or(""),
                                 body_html.value_or(""), body_text.value_or(""),
                                 attachments.value_or(std::vector<db::AttachmentDto>{}), signature_id);
  if (!saved) return Outcome::failed(MailErrorDto::internal(std::move(saved).error()));
  emit_folder_counts(c.services.app(), *store);
  return resolved(*saved);
}

}  // namespace

void register_draft_commands(Registry& r) { r.add("mail_save_draft", {mail_save_draft}); }

}  // namespace mail_v2::commands
