// Server settings proposed for the address typed in the account wizard.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/service_endpoints.hpp"
#include "mail_v2/discovery/pipeline.hpp"
#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"

namespace mail_v2::commands {

namespace {

// Borrows the configuration instead of copying it, so a value of this type must not outlive the
// result it was built from. mail_autodiscover builds it and turns it into text within a single
// return statement.
struct AutodiscoverDto {
  const autodiscover::ResolvedMailConfig& config;
  oauth_loopback::OAuthReadiness readiness;
};

void write_record(util::RecordWriter& w, const AutodiscoverDto& d) {
  const auto& c = d.config;
  // True only if this address signs in with OAuth2 and its own provider is ready. For a password
  // configuration it is false even when both provider flags below are true; the provider is not
  // consulted in that case.
  const bool oauth_ready = c.auth_mode.is_oauth2() && d.readiness.ready(c.auth_mode.provider);
  w.field("email", c.email)
      .field("provider_id", c.provider_id)
      .field("display_name", c.display_name)
      .field("auth_mode", c.auth_mode.to_db_str())
      .field("imap_host", c.imap_host)
      .field("imap_port", c.imap_port)
      .field("imap_security", net::to_db_str(c.imap_security))
      .field("smtp_host", c.smtp_host)
      .field("smtp_port", c.smtp_port)
      .field("smtp_security", net::to_db_str(c.smtp_security))
      .field("from_preset", c.from_preset)
      .field("detected", c.detected())
      .field("detection_source", autodiscover::label(c.detection_source))
      .field("google_oauth_ready", d.readiness.google_oauth_ready)
      .field("microsoft_oauth_ready", d.readiness.microsoft_oauth_ready)
      .field("oauth_ready", oauth_ready)
      .field("app_password_recommended", autodiscover::provider_app_password_recommended(c.provider_id))
      .field("help_link_label_fr", autodiscover::provider_help_label_fr(c.provider_id))
      .field("help_fr", c.help_fr);
}

// Takes only the address and stores nothing; the settings go back to the page as a proposal.
Outcome mail_autodiscover(CommandCall& c) {
  std::string email;
  c.args.req("email", email);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  const auto endpoints = service_endpoints();
  auto config = autodiscover::discover_for_email_async(email, endpoints->discovery);
  // An empty result is the only failure discovery can report here, and it is answered as an
  // invalid address.
  if (!config) return Outcome::failed(MailErrorDto::validation("Adresse e-mail invalide."));
  return resolved(AutodiscoverDto{*config, oauth_loopback::OAuthReadiness::current()});
}

}  // namespace

void register_discovery_commands(Registry& r) {
  // The body never touches c.state, so it is registered without needing it. It holds its thread
  // until discovery returns, hence the long pool.
  r.add("mail_autodiscover", {mail_autodiscover, /*needs_state=*/false, Pool::Long});
}

}  // namespace mail_v2::commands
