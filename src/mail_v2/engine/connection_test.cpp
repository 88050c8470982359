/*
 * Tests an account's settings by really logging in, first over IMAP, then over SMTP. For each
 * protocol, first_passing walks the candidate port and security pairs and condenses the tries into
 * a ProtocolOutcome, which mail_test_connection copies into the result. SMTP is tried only after
 * an IMAP pair has passed. A failed login or connection is an ordinary result with a message; the
 * error side is kept for invalid security modes in the request.
 */
#include "mail_v2/engine/connection_test.hpp"

#include <utility>

#include "mail_v2/discovery/presets.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "mail_v2/smtp/smtp_submit.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

// How one protocol's candidates ended: the pair that passed, or the last
// failure and whether it was a refused login.
struct ProtocolOutcome {
  // Empty means that no pair passed, and then last_error holds the text to show; callers test this
  // field, not the text.
  std::optional<autodiscover::PortCandidate> resolved;
  std::string last_error;
  bool auth_failed = false;
};

// Tries the pairs in order until one passes; a refused login ends the tries.
// `attempt(pair, refused)` answers the failure text and may set `refused`.
template <class Attempt>
ProtocolOutcome first_passing(const std::vector<autodiscover::PortCandidate>& pairs, Attempt&& attempt) {
  ProtocolOutcome out;
  for (const auto& pair : pairs) {
    // Reset for each pair, so the flag speaks only of the try just made.
    bool refused = false;
    util::Result<void, std::string> r = attempt(pair, refused);
    if (r) {
      out.resolved = pair;
      return out;
    }
    out.last_error = std::move(r).error();
    // A refusal shows in two ways: the flag set by the attempt, or the wording of its error.
    // Stopping here keeps a refused password from being sent again on each remaining pair, whereas
    // a timeout or closed port moves on to the next.
    if (refused || autodiscover::is_auth_failure_error(out.last_error)) {
      out.auth_failed = true;
      return out;
    }
  }
  return out;
}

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
    // Every kind but Other counts as a refused login and ends the tries in first_passing.
    refused = session.error().kind != imap::ConnectError::Kind::Other;
    return util::err(std::move(session.error().text));
  }
  auto noop = session->noop();
  if (!noop) {
    // The login itself has passed here, so `refused` stays false, and a failing NOOP normally lets
    // the next pair be tried.
    if (noop.error().kind == imap::ImapError::Kind::Timeout) return util::err(std::string("Delai depasse sur NOOP IMAP."));
    return util::err("Erreur verification session IMAP : " + noop.error().text);
  }
  // The session is handed over for good, and the outcome of the logout does not affect the test.
  imap::timeout_logout(std::move(*session));
  return util::ok_void;
}

}  // namespace

void write_record(util::RecordWriter& w, const ConnectionTestResultDto& r) {
  // The quoted names form the record's outward format; renaming one changes what readers receive
  // even if the member keeps its name.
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

util::Result<ConnectionTestResultDto, MailErrorDto> mail_test_connection(ConnectionTestInput input,
                                                                        const ConnectionTestOptions& options) {
  ConnectionTestResultDto result;
  // Answered before any connection is opened, and as a plain result, so the message reaches the
  // user like that of a failed test.
  if (input.password.bytes().empty()) {
    result.message_fr = "Indiquez le mot de passe du compte mail.";
    return result;
  }
  // Both modes are checked before the first connection, so a bad SMTP mode is reported without an
  // IMAP login.
  const auto imap_security = net::transport_security_from_db_str(input.imap_security);
  if (!imap_security)
    return util::err(MailErrorDto::validation("Mode TLS IMAP invalide (implicit_tls ou starttls requis)."));
  const auto smtp_security = net::transport_security_from_db_str(input.smtp_security);
  if (!smtp_security)
    return util::err(MailErrorDto::validation("Mode TLS SMTP invalide (implicit_tls ou starttls requis)."));
  const std::string user = login_name(input);

  const net::ImapAuth imap_auth = net::ImapAuth::password(user, credentials::SecretString(input.password.bytes()));
  const ProtocolOutcome imap = first_passing(
      autodiscover::imap_fallback_candidates(input.imap_port, *imap_security),
      [&](const autodiscover::PortCandidate& pair, bool& refused) {
        return try_imap(input, pair, imap_auth, options, refused);
      });
  // Writes into the shared result and returns a copy. When SMTP fails after IMAP passed on 993,
  // the answer therefore still carries imap_ok and port 993 beside the SMTP error.
  auto stopped = [&result](const ProtocolOutcome& o) {
    result.message_fr = o.last_error;
    result.auth_failed = o.auth_failed;
    return result;
  };
  if (!imap.resolved) return stopped(imap);
  result.imap_ok = true;
  result.resolved_imap_port = imap.resolved->first;
  result.resolved_imap_security = std::string(net::to_db_str(imap.resolved->second));

  const ProtocolOutcome smtp = first_passing(
      autodiscover::smtp_fallback_candidates(input.smtp_port, *smtp_security),
      [&](const autodiscover::PortCandidate& pair, bool&) {
        smtp_client::SmtpOptions smtp_options;
        smtp_options.limits = options.limits;
        return smtp_client::test_smtp_connection(
            input.smtp_host, pair.first, pair.second,
            net::SmtpAuth::password(user, credentials::SecretString(input.password.bytes())), std::move(smtp_options));
      });
  if (!smtp.resolved) return stopped(smtp);
  // Set only here, once both protocols have passed. The resolved pairs may differ from the ones
  // asked for, so a caller should save these instead of its input.
  result.ok = true;
  result.smtp_ok = true;
  result.resolved_smtp_port = smtp.resolved->first;
  result.resolved_smtp_security = std::string(net::to_db_str(smtp.resolved->second));
  result.message_fr = "Connexion chiffree validee (reception " + std::to_string(imap.resolved->first) + ", envoi " +
                      std::to_string(smtp.resolved->first) + ").";
  return result;
}

}  // namespace mail_v2::commands
