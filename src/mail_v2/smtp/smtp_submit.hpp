// SMTP submission over the shared network transport: configuring one
// operation's transport, building the envelope of a queued message, submitting
// its stored bytes, and testing a server's settings.
//
// Every operation opens its own connection and closes it at the end; nothing is
// pooled between two sends. TLS is always on: implicit from the first byte, or
// STARTTLS before anything else is sent (a server that does not offer it, or
// refuses it, fails the operation; credentials and mail never travel in clear).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "mail_v2/net/account_settings.hpp"
#include "mail_v2/net/limits.hpp"
#include "mail_v2/net/transport.hpp"
#include "mail_v2/smtp/smtp_client.hpp"
#include "util/result.hpp"

namespace mail_v2::smtp_client {

// What the caller may change about an operation's network use (tests shorten
// the limits to milliseconds and trust their own roots).
struct SmtpOptions {
  net::NetLimits limits;                          // connect, TLS, greeting; smtp_command per command
  std::shared_ptr<const util::StopSignal> stop;   // optional
  net::TlsOptions tls;
  net::Resolver resolver;                         // empty: the system's
};

// The settings of one operation: never a live connection.
struct SmtpTransport {
  std::string host;  // trimmed
  std::uint16_t port = 0;
  net::TransportSecurity security = net::TransportSecurity::ImplicitTls;
  net::SmtpAuth auth;
  std::string ehlo_name;  // the system host name, or "[127.0.0.1]"
  SmtpOptions options;
};

// A failed submission: `permanent` means retrying cannot help; `message_fr` is
// the text kept as the outbox item's last error. `outcome_unknown`: the whole
// message was handed over and no answer came back (time-out or lost
// connection), so the server may have accepted it; such a failure is also
// permanent, since a retry could deliver the message twice.
struct SmtpSendFailure {
  bool permanent = false;
  std::string message_fr;
  bool outcome_unknown = false;
};

// The text of a submission whose outcome is unknown.
inline constexpr std::string_view kSmtpOutcomeUnknownText =
    "Envoi non confirme par le serveur SMTP (pas de reponse apres la transmission du message) : "
    "verifiez le dossier Envoyes ou aupres du destinataire avant de renvoyer.";

// "Serveur ou port SMTP invalide." for a blank host or port 0;
// "Parametres TLS SMTP invalides pour {} : {}" when the host cannot name a TLS server.
util::Result<SmtpTransport, std::string> build_smtp_transport(std::string_view host, std::uint16_t port,
                                                              net::TransportSecurity security, net::SmtpAuth auth,
                                                              SmtpOptions options = {});

// Reverse path: the trimmed sender. Forward paths: To, Cc then Bcc, trimmed,
// each text once. The refusals quote the address as it was given.
util::Result<SmtpEnvelope, std::string> build_smtp_envelope(std::string_view sender,
                                                            const std::vector<db::AddressEntry>& to,
                                                            const std::vector<db::AddressEntry>& cc,
                                                            const std::vector<db::AddressEntry>& bcc);

// Submits the bytes unchanged (dot-stuffed on the wire only).
util::Result<void, SmtpSendFailure> send_raw_smtp(std::string_view host, std::uint16_t port,
                                                  net::TransportSecurity security, net::SmtpAuth auth,
                                                  const SmtpEnvelope& envelope, std::string_view raw,
                                                  SmtpOptions options = {});

// Connects, says EHLO, upgrades, authenticates and sends NOOP; sends no mail.
util::Result<void, std::string> test_smtp_connection(std::string_view host, std::uint16_t port,
                                                     net::TransportSecurity security, net::SmtpAuth auth,
                                                     SmtpOptions options = {});

// The EHLO name: the system host name when it reads as a plain host name, else
// the address literal "[127.0.0.1]".
std::string smtp_ehlo_name();

}  // namespace mail_v2::smtp_client
