// Signatures of the composer: listed, saved (HTML built from the text when the
// page sends none) and deleted on the active store.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

// One paragraph of the text: "&" first so the entities written for the angle
// brackets are not escaped again; line feeds become "<br>", nothing else changes.
std::string signature_html_from_text(std::string_view text) {
  std::string out = "<p>";
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br>"; break;
      default: out += ch;
    }
  }
  out += "</p>";
  return out;
}

Outcome mail_list_signatures(CommandCall& c) {
  std::optional<std::string> account_id;
  c.args.opt("account_id", account_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_signatures(account_id));
}

Outcome mail_save_signature(CommandCall& c) {
  std::optional<std::string> id, account_id, body_html;
  std::string name, body_text;
  std::optional<bool> is_default_new, is_default_reply;
  c.args.opt("id", id);
  c.args.opt("account_id", account_id);
  c.args.req("name", name);
  c.args.opt("body_html", body_html);
  c.args.req("body_text", body_text);
  c.args.opt("is_default_new", is_default_new);
  c.args.opt("is_default_reply", is_default_reply);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  if (util::is_blank(name)) return Outcome::failed(MailErrorDto::validation("Le nom de la signature est requis."));
  std::string html = body_html ? *body_html : signature_html_from_text(body_text);
  return answer_store(c.state->active_db()->upsert_signature(id, account_id, name, html, body_text,
                                                             is_default_new.value_or(false),
                                                             is_default_reply.value_or(false)));
}

Outcome mail_delete_signature(CommandCall& c) {
  std::string signature_id;
  c.args.req("signature_id", signature_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store_ok(c.state->active_db()->delete_signature(signature_id));
}

}  // namespace

void register_signature_commands(Registry& r) {
  r.add("mail_list_signatures", {mail_list_signatures});
  r.add("mail_save_signature", {mail_save_signature});
  r.add("mail_delete_signature", {mail_delete_signature});
}

}  // namespace mail_v2::commands
