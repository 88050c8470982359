/*
 * Tries a mail account's servers with real logins, reception first and then sending, and reports
 * which port and security passed. Each protocol walks the candidate pairs derived from the values
 * entered and stops at the first pair that passes or at a refused login. Sending is tried only
 * once reception has passed, so a result can hold a working IMAP pair beside an SMTP failure.
 * Failures of the servers come back inside the result; only an unknown TLS mode is returned as an
 * error.
 */
#include "mail_v2/commands/connection_test.hpp"

#include <utility>

#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "mail_v2/smtp/smtp_submit.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

using net::TransportSecurity;

// The pair that passed. The defaults never reach the result, because both fields are set whenever
// a Resolved is made here.
struct Resolved {
  std::uint16_t port = 0;
  TransportSecurity security = TransportSecurity::ImplicitTls;
};

// How one protocol's candidates ended: the pair that passed, or the last
// failure and whether it was a refused login.
struct ProtocolOutcome {
  // Decides success: last_error may still hold the text of an earlier pair when a later one
  // passed.
  std::optional<Resolved> resolved;
  std::string last_error;
  bool auth_failed = false;
};

// A username that is not blank is returned as typed, outer spaces included; otherwise the email
// serves, trimmed and in lower case. So the username " Bob " stays " Bob ", while a blank one with
// the email " ABC " gives "abc".
std::string login_name(const ConnectionTestInput& in) {
  if (in.username && !util::trim(*in.username).empty()) return *in.username;
  return util::ascii_lower(util::trim(in.email));
}

// Logs in on one IMAP pair, checks the session with NOOP and leaves with
// LOGOUT. A session whose NOOP failed is dropped without LOGOUT.
util::Result<void, std::string> try_imap(const ConnectionTestInput& in, const autodiscover::PortCandidate& pair,
                                         const net::ImapAuth& auth, const ConnectionTestOptions& options,
                                         bool& refused) {
  imap::ConnectOptions connect;
  connect.limits = options.limits;
  auto session = imap::connect_and_authenticate(in.imap_host, pair.first, pair.second, auth, connect);
  if (!session) {
    // Written only when connecting or logging in fails, so the caller must set it to false first.
    // Each error kind except Other counts as a refusal.
    refused = session.error().kind != imap::ConnectError::Kind::Other;
    return util::err(std::move(session.error().text));
  }
  auto noop = session->noop();
  if (!noop) {
    if (noop.error().kind == imap::ImapError::Kind::Timeout) return util::err(std::string("Delai depasse sur NOOP IMAP."));
    return util::err("Erreur verification session IMAP : " + noop.error().text);
  }
  // The session is given up here and the pair counts as passed whatever becomes of the LOGOUT:
  // login and NOOP have already succeeded.
  imap::timeout_logout(std::move(*session));
  return util::ok_void;
}

// Tries the pairs in the order given. If the first fails on the network and the second passes, the
// second is resolved; if none passes, the text of the last failure is kept.
ProtocolOutcome test_imap(const ConnectionTestInput& in, TransportSecurity security, const std::string& user,
                          const ConnectionTestOptions& options) {
  ProtocolOutcome out;
  const net::ImapAuth auth = net::ImapAuth::password(user, credentials::SecretString(in.password.bytes()));
  for (const auto& pair : autodiscover::imap_fallback_candidates(in.imap_port, security)) {
    bool refused = false;
    auto r = try_imap(in, pair, auth, options, refused);
    if (r) {
      out.resolved = Resolved{pair.first, pair.second};
      return out;
    }
    out.last_error = std::move(r).error();
    // A refusal ends the search, since the same user and password would go to the next pair as
    // well. It is recognised by the error's kind or, failing that, by its text.
    if (refused || autodiscover::is_auth_failure_error(out.last_error)) {
      out.auth_failed = true;
      return out;
    }
  }
  return out;
}

// Same walk as test_imap, but the failure is only a text here, so a refused login is recognised by
// that text alone. Options and credentials are built anew for each pair because the call takes
// them over.
ProtocolOutcome test_smtp(const ConnectionTestInput& in, TransportSecurity security, const std::string& user,
                          const ConnectionTestOptions& options) {
  ProtocolOutcome out;
  for (const auto& pair : autodiscover::smtp_fallback_candidates(in.smtp_port, security)) {
    smtp_client::SmtpOptions smtp;
    smtp.limits = options.limits;
    auto r = smtp_client::test_smtp_connection(
        in.smtp_host, pair.first, pair.second,
        net::SmtpAuth::password(user, credentials::SecretString(in.password.bytes())), std::move(smtp));
    if (r) {
      out.resolved = Resolved{pair.first, pair.second};
      return out;
    }
    out.last_error = std::move(r).error();
    if (autodiscover::is_auth_failure_error(out.last_error)) {
      out.auth_failed = true;
      return out;
    }
  }
  return out;
}

}  // namespace

void write_record(util::RecordWriter& w, const ConnectionTestResultDto& r) {
  w.field("ok", r.ok)
      .field("imap_ok", r.imap_ok)
      .field("smtp_ok", r.smtp_ok)
      .field("message_fr", r.message_fr)
      .field("resolved_imap_port", r.resolved_imap_port)
      .field("resolved_imap_security", r.resolved_imap_security)
      .field("resolved_smtp_port", r.resolved_smtp_port)
      .field("resolved_smtp_security", r.resolved_smtp_security)
      .field("auth_failed", r.auth_failed);
}

std::string ConnectionTestResultDto::body() const { return util::to_json_text(*this); }

// Callers must look at ok as well as at the Result: a missing password or a failed login is a
// successful Result carrying message_fr.
util::Result<ConnectionTestResultDto, MailErrorDto> mail_test_connection(ConnectionTestInput input,
                                                                        const ConnectionTestOptions& options) {
  ConnectionTestResultDto result;
  if (input.password.bytes().empty()) {
    result.message_fr = "Indiquez le mot de passe du compte mail.";
    return result;
  }
  // Both modes are checked before any connection, so a bad SMTP mode is reported without an IMAP
  // login having taken place.
  const auto imap_security = net::transport_security_from_db_str(input.imap_security);
  if (!imap_security)
    return util::err(MailErrorDto::validation("Mode TLS IMAP invalide (implicit_tls ou starttls requis)."));
  const auto smtp_security = net::transport_security_from_db_str(input.smtp_security);
  if (!smtp_security)
    return util::err(MailErrorDto::validation("Mode TLS SMTP invalide (implicit_tls ou starttls requis)."));
  const std::string user = login_name(input);

  ProtocolOutcome imap = test_imap(input, *imap_security, user, options);
  if (!imap.resolved) {
    result.message_fr = std::move(imap.last_error);
    result.auth_failed = imap.auth_failed;
    return result;
  }
  // Filled in before SMTP is tried, so that the early return for a failed SMTP test still carries
  // the IMAP pair that works.
  result.imap_ok = true;
  result.resolved_imap_port = imap.resolved->port;
  result.resolved_imap_security = std::string(net::to_db_str(imap.resolved->security));

  ProtocolOutcome smtp = test_smtp(input, *smtp_security, user, options);
  if (!smtp.resolved) {
    result.message_fr = std::move(smtp.last_error);
    result.auth_failed = smtp.auth_failed;
    return result;
  }
  result.ok = true;
  result.smtp_ok = true;
  result.resolved_smtp_port = smtp.resolved->port;
  result.resolved_smtp_security = std::string(net::to_db_str(smtp.resolved->security));
  // Names the ports that passed, which can differ from those entered: 993 and 465 give "(reception
  // 993, envoi 465)".
  result.message_fr = "Connexion chiffree validee (reception " + std::to_string(imap.resolved->port) + ", envoi " +
                      std::to_string(smtp.resolved->port) + ").";
  return result;
}

}  // namespace mail_v2::commands
