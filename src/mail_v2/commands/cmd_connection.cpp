// Commands of the account wizard that reach outside the program: the
// connection test of the typed settings, and the provider's help page.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/connection_test.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/discovery/presets.hpp"

namespace mail_v2::commands {

namespace {

// The reads can follow each other unchecked because the reader keeps its first error and skips
// later keys; the single ok() test covers them all. Keys after the password remain readable:
// req_secret wipes the request text and the password's own JSON string, not the other parsed
// values.
Outcome mail_test_connection_cmd(CommandCall& c) {
  ConnectionTestInput in;
  c.args.req("email", in.email);
  c.args.opt("username", in.username);
  c.args.req_secret("password", in.password);
  c.args.req("imap_host", in.imap_host);
  c.args.req("imap_port", in.imap_port);
  c.args.req("imap_security", in.imap_security);
  c.args.req("smtp_host", in.smtp_host);
  c.args.req("smtp_port", in.smtp_port);
  c.args.req("smtp_security", in.smtp_security);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  // The input is moved, password included, so `in` must not be used after this call.
  auto result = mail_test_connection(std::move(in));
  // The error is already a MailErrorDto and is passed on unchanged, keeping its own kind instead
  // of becoming internal.
  if (!result) return Outcome::failed(std::move(result).error());
  return Outcome::resolved(result->body());
}

Outcome mail_open_provider_help(CommandCall& c) {
  std::string provider_id;
  c.args.req("provider_id", provider_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  // The page sends only a provider id; the address to open comes from this lookup, and an id
  // without one is refused.
  const auto url = autodiscover::provider_help_url(provider_id);
  if (!url) return Outcome::failed(MailErrorDto::validation("Page d'aide fournisseur inconnue."));
  const auto opener = c.services.opener();
  auto opened = opener ? opener->open_uri(std::string(*url))
                       : util::Result<void, std::string>(util::err(std::string("aucun ouvreur systeme disponible")));
  if (!opened) return Outcome::failed(MailErrorDto::internal("Ouverture du navigateur echouee : " + opened.error()));
  return ok_response();
}

}  // namespace

void register_connection_commands(Registry& r) {
  r.add("mail_test_connection", {mail_test_connection_cmd, /*needs_state=*/false, Pool::Long});
  r.add("mail_open_provider_help", {mail_open_provider_help, /*needs_state=*/false, Pool::Commands});
}

}  // namespace mail_v2::commands
