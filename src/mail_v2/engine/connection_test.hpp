// The connection test of the account form: with the password typed there, logs
// in to the IMAP server and then to the SMTP server, trying the given port and
// security first and then the usual alternatives, and tells which pair worked.
// It touches neither the store nor the vault and sends no mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mail_v2/engine/error_dto.hpp"
#include "core_v2/credentials.hpp"
#include "mail_v2/net/limits.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {

// What the account form holds.
struct ConnectionTestInput {
  std::string email;
  std::optional<std::string> username;  // blank or absent: the address is the user name
  credentials::SecretString password;   // used as typed; wiped with the input
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string imap_security;  // a stored transport security text
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_security;
};

struct ConnectionTestResultDto {
  bool ok = false;
  bool imap_ok = false;
  bool smtp_ok = false;
  std::string message_fr;
  std::optional<std::uint16_t> resolved_imap_port;
  std::optional<std::string> resolved_imap_security;  // "implicit_tls" | "starttls"
  std::optional<std::uint16_t> resolved_smtp_port;
  std::optional<std::string> resolved_smtp_security;
  bool auth_failed = false;  // stopped on credentials the server refused

  // The nine keys in this order, absent values as null, compact.
  std::string body() const;
  bool operator==(const ConnectionTestResultDto&) const = default;
};

struct ConnectionTestOptions {
  net::NetLimits limits;  // every network step; NOOP and LOGOUT use imap_command and logout
};

// Answers the result (a failed login or an unreachable server is a result with
// `ok` false and the server's text), or VALIDATION for a security text that
// reads as neither implicit TLS nor STARTTLS. Candidates are tried one after
// the other; blocking.
util::Result<ConnectionTestResultDto, MailErrorDto> mail_test_connection(ConnectionTestInput input,
                                                                        const ConnectionTestOptions& options = {});

}  // namespace mail_v2::commands
