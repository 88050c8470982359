// OAuth2 sign-in of Google and Microsoft mailboxes: whether each provider is
// configured, and the start of one sign-in in the system browser. The account is
// made later by the completion task, which reports through "mail:oauth-result".
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/oauth_signin.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/service_endpoints.hpp"
#include "mail_v2/oauth/oauth_tokens.hpp"
#include "platform/facilities.hpp"

namespace mail_v2::commands {

namespace {

namespace ol = oauth_loopback;

constexpr std::string_view kStartedMessage =
    "Validez la connexion dans votre navigateur systeme : Pellmora Mail basculera automatiquement.";

struct OAuthFlowStartedDto {
  std::string auth_url;
  std::string redirect_uri;
};

void write_record(util::RecordWriter& w, const OAuthFlowStartedDto& d) {
  w.field("ok", true)
      .field("auth_url", d.auth_url)
      .field("redirect_uri", d.redirect_uri)
      .field("message_fr", kStartedMessage)
      .raw("account", util::Json(nullptr));
}

std::string not_configured_text(ol::OAuthProvider p) {
  if (p == ol::OAuthProvider::Google) {
    return "La connexion Google en 1 clic arrive dans la mise a jour v2.0.1. Vous pouvez deja connecter Gmail avec "
           "un mot de passe d'application Google.";
  }
  return "Microsoft exige la connexion securisee OAuth2 en 1 clic, qui arrive dans la mise a jour v2.0.1 de "
         "Pellmora Mail.";
}

Outcome mail_oauth_status(CommandCall&) { return Outcome::resolved(ol::OAuthReadiness::current().body()); }

Outcome mail_start_oauth2_flow(CommandCall& c) {
  std::string provider_text;
  std::optional<std::string> email_hint;
  c.args.req("provider", provider_text);
  c.args.opt("email_hint", email_hint);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto provider = net::oauth_provider_from_str_loose(provider_text);
  if (!provider) return Outcome::failed(MailErrorDto::validation("Fournisseur OAuth2 inconnu (google ou microsoft)."));
  auto client_id = ol::oauth_client_id(*provider);
  if (!client_id) return Outcome::failed(MailErrorDto::oauth_not_configured(not_configured_text(*provider)));

  auto listener = ol::LoopbackListener::bind_ephemeral();
  if (!listener) {
    return Outcome::failed(MailErrorDto::internal("Ouverture port loopback impossible : " + listener.error().debug()));
  }
  auto attempt = ol::LoopbackOAuthSession::create(*provider, listener->port());
  if (!attempt) {
    return Outcome::failed(MailErrorDto::internal("Initialisation PKCE impossible : " + attempt.error().debug()));
  }
  const auto endpoints = service_endpoints();
  auto url = attempt->build_authorization_url(*client_id, ol::scopes_for(*provider), email_hint, endpoints->oauth);
  if (!url) return Outcome::failed(MailErrorDto::internal("Construction URL OAuth2 impossible : " + url.error().debug()));

  auto opener = c.services.opener();
  auto opened = opener ? opener->open_uri(*url)
                       : util::Result<void, std::string>(util::err(std::string("aucun ouvreur systeme")));
  if (!opened) {
    // The listener closes here, before the answer: the port is free again.
    return Outcome::failed(MailErrorDto::internal("Ouverture navigateur systeme echouee : " + opened.error()));
  }

  OAuthSignInAttempt handed{*provider,
                            std::move(*client_id),
                            attempt->redirect_uri,
                            attempt->pkce.verifier,
                            attempt->state,
                            std::move(*listener),
                            email_hint};
  OAuthSignInOptions options;
  options.endpoints = endpoints->oauth;
  options.start_watcher = account_watcher_starter();
  spawn_oauth2_completion_task(*c.state, c.services.app_ptr(), std::move(handed), std::move(options));
  return resolved(OAuthFlowStartedDto{std::move(*url), attempt->redirect_uri});
}

}  // namespace

void register_oauth_commands(Registry& r) {
  r.add("mail_oauth_status", {mail_oauth_status, /*needs_state=*/false});
  r.add("mail_start_oauth2_flow", {mail_start_oauth2_flow});
}

}  // namespace mail_v2::commands
