// The SMTP dialogue: greeting, EHLO, STARTTLS and EHLO again, AUTH, MAIL FROM,
// RCPT TO, DATA, NOOP and QUIT, with multi-line replies and a deadline on every
// command.
//
// Errors of the dialogue carry a kind (a server reply with its code, a time-out,
// anything else) and an English text in the form the French messages quote:
// "permanent error (550): 5.1.1 detail", "transient error (451): detail",
// "timed out: ...". No text ever holds a credential: the AUTH lines are built in
// wiped buffers and only the server's replies are quoted.

#include "mail_v2/smtp/smtp_submit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "util/secret.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mail_v2::smtp_client {

namespace {

// How one step of the dialogue failed. send_raw_smtp looks at after_data first, then at the kind
// and the code, to decide whether the failure is final; the text is quoted behind a French prefix,
// except for Unsendable, which is passed on as it is.
struct SmtpError {
  // Unsendable: the message cannot go to this server as it is; `text` is then
  // the French text for the user.
  enum class Kind { Reply, Timeout, Other, Unsendable };
  Kind kind = Kind::Other;
  int code = 0;  // Reply only
  std::string text;
  // The message went out whole and its answer never came: it may have been
  // accepted.
  bool after_data = false;
};

template <class T>
using SmtpResult = util::Result<T, SmtpError>;

// One complete reply, with the code shared by its lines. Empty texts are kept in `lines` so that
// positions match the lines received, and are skipped only when detail() joins them.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after "NNN-" / "NNN "
  // Covers 3xx as well, so steps that need one exact code (220, 250, 334, 354 or 235) compare it
  // themselves.
  bool positive() const { return code >= 200 && code < 400; }
  std::string detail() const {
    std::string d;
    for (const auto& l : lines) {
      if (l.empty()) continue;
      if (!d.empty()) d += ' ';
      d += l;
    }
    return d;
  }
};

// Anything under 500 reads as transient, including a positive code at the wrong moment: a 250
// where DATA needs 354 gives "transient error (250)" and so a failure that may be retried.
SmtpError reply_error(const Reply& r) {
  SmtpError e;
  e.kind = SmtpError::Kind::Reply;
  e.code = r.code;
  e.text = (r.code >= 500 ? "permanent error (" : "transient error (") + std::to_string(r.code) + ")";
  const std::string d = r.detail();
  if (!d.empty()) e.text += ": " + d;
  return e;
}

// `during` completes the sentence, as in "timed out while sending a command". Only a time-out gets
// a kind of its own; the rest stay Other, the default.
SmtpError net_error(const net::NetError& e, std::string_view during) {
  SmtpError s;
  switch (e.kind) {
    case net::ErrorKind::Timeout:
      s.kind = SmtpError::Kind::Timeout;
      s.text = "timed out " + std::string(during);
      break;
    case net::ErrorKind::Closed:
      s.text = "connection closed by the server " + std::string(during);
      break;
    case net::ErrorKind::Stopped:
      s.text = "operation stopped " + std::string(during);
      break;
    case net::ErrorKind::Tls:
      s.text = "TLS error " + std::string(during) + ": " + e.text;
      break;
    case net::ErrorKind::Failed:
      s.text = "network error " + std::string(during) + ": " + e.text;
      break;
  }
  return s;
}

SmtpError other_error(std::string text) { return SmtpError{SmtpError::Kind::Other, 0, std::move(text)}; }

// Base64 into a wiped buffer (the AUTH arguments hold secrets).
void append_base64(util::zstring& out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four indexes of six bits: "Man" is 0x4D616E, which gives
  // 19, 22, 5 and 46, written "TWFu".
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing bytes count as zero bits and the output is filled up to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

bool has_non_ascii(std::string_view a) {
  // The cast is needed where char is signed: bytes from 0x80 would be negative there and the
  // comparison would never hold.
  return std::any_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An envelope address for a server without SMTPUTF8: a non-ASCII domain becomes
// its IDNA A-label form; a non-ASCII local part has no ASCII form and is refused
// with a text that names the address.
util::Result<std::string, SmtpError> ascii_envelope_address(const std::string& address) {
  if (!has_non_ascii(address)) return address;
  const std::size_t at = address.rfind('@');
  const std::string_view local = std::string_view(address).substr(0, at == std::string::npos ? address.size() : at);
  if (at == std::string::npos || has_non_ascii(local))
    return util::err(SmtpError{SmtpError::Kind::Unsendable, 0,
                               "Adresse " + address +
                                   " impossible a transmettre : le serveur SMTP n'accepte pas les caracteres non "
                                   "ASCII avant le @ (SMTPUTF8 non pris en charge)."});
  auto domain = util::domain_to_ascii(std::string_view(address).substr(at + 1));
  if (!domain)
    return util::err(SmtpError{SmtpError::Kind::Unsendable, 0,
                               "Adresse " + address + " impossible a transmettre : le domaine n'a pas de forme ASCII valide."});
  return std::string(local) + "@" + *domain;
}

// Decides whether the machine's own name can follow EHLO. A space or a line break in it would
// change the command line, so only letters, digits and three signs are allowed.
bool is_plain_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return s.front() != '.' && s.front() != '-';
}

// One connection and its dialogue.
class Session {
 public:
  // Only a reference is kept, so the transport must outlive the session. open() has to come first:
  // the other calls, apart from quit(), use the stream without testing for it.
  Session(const SmtpTransport& t) : t_(t) {}

  // Connects, reads the greeting, says EHLO, upgrades and authenticates.
  SmtpResult<void> open() {
    const auto& lim = t_.options.limits;
    net::ConnectOptions co;
    co.stop = t_.options.stop;
    co.inactivity = lim.inactivity;
    co.resolver = t_.options.resolver;
    // Connecting, the handshake and the greeting each start a fresh deadline, so a slow step takes
    // no time from the next.
    auto s = net::Stream::connect(t_.host, t_.port, net::Deadline::in(lim.connect), co);
    if (!s) return util::err(net_error(s.error(), "while connecting to " + t_.host + ":" + std::to_string(t_.port)));
    stream_.emplace(std::move(*s));
    // With implicit TLS the handshake precedes the greeting. With STARTTLS the greeting and the
    // first EHLO are exchanged in clear and the handshake follows.
    if (t_.security == net::TransportSecurity::ImplicitTls) {
      if (auto r = stream_->start_tls(t_.host, net::Deadline::in(lim.tls_handshake), t_.options.tls); !r)
        return util::err(net_error(r.error(), "during the TLS handshake"));
    }
    auto greeting = read_reply(net::Deadline::in(lim.greeting), "while reading the greeting");
    if (!greeting) return util::err(std::move(greeting).error());
    if (greeting->code != 220) return util::err(reply_error(*greeting));
    if (auto r = ehlo(); !r) return r;
    if (t_.security == net::TransportSecurity::StartTls) {
      // There is no falling back to clear text: without the extension the attempt ends here,
      // before any credential is sent.
      if (!has_extension("STARTTLS")) return util::err(other_error("the server does not offer STARTTLS"));
      auto r = command("STARTTLS", lim.starttls);
      if (!r) return util::err(other_error("STARTTLS failed: " + r.error().text));
      // Wrapped as Other instead of Reply, so even a 5xx answer to STARTTLS counts as a failure
      // that may be retried.
      if (r->code != 220) return util::err(other_error("STARTTLS refused: " + reply_error(*r).text));
      // The transport drops whatever the server sent after its answer.
      if (auto t = stream_->start_tls(t_.host, net::Deadline::in(lim.tls_handshake), t_.options.tls); !t)
        return util::err(net_error(t.error(), "during the TLS handshake"));
      // The first list of extensions arrived in clear and may differ under TLS. ehlo() replaces
      // it, so authentication relies on the second one.
      if (auto e = ehlo(); !e) return e;
    }
    return authenticate();
  }

  SmtpResult<void> send_mail(const SmtpEnvelope& env, std::string_view raw) {
    const bool needs_utf8 = has_non_ascii(env.from) || std::any_of(env.to.begin(), env.to.end(), has_non_ascii);
    std::string from = env.from;
    std::vector<std::string> to = env.to;
    // The extension is used only when an address needs it, so an all-ASCII envelope gives the same
    // commands with any server.
    const bool utf8 = needs_utf8 && has_extension("SMTPUTF8");
    if (needs_utf8 && !utf8) {
      // Without SMTPUTF8 the envelope must be ASCII: every address is settled
      // before the transaction starts, so a refusal sends nothing.
      auto f = ascii_envelope_address(from);
      if (!f) return util::err(std::move(f).error());
      from = std::move(*f);
      to.clear();
      for (const auto& rcpt : env.to) {
        auto a = ascii_envelope_address(rcpt);
        if (!a) return util::err(std::move(a).error());
        // Two different addresses can become equal by the conversion, such as one domain written
        // in Unicode and again in its "xn--" form, so duplicates are looked for once more.
        if (std::find(to.begin(), to.end(), *a) == to.end()) to.push_back(std::move(*a));
      }
    }
    std::string mail = "MAIL FROM:<" + from + ">";
    if (utf8) mail += " SMTPUTF8";
    if (auto r = expect_ok(mail); !r) return r;
    // One refused recipient ends the attempt before DATA, so the message is never sent to only a
    // part of the list.
    for (const auto& rcpt : to)
      if (auto r = expect_ok("RCPT TO:<" + rcpt + ">"); !r) return r;
    auto data = command("DATA", t_.options.limits.smtp_command);
    if (!data) return util::err(std::move(data).error());
    // Only 354 invites the content. Any other code, even a 2xx, stops here with no message byte
    // sent.
    if (data->code != 354) return util::err(reply_error(*data));
    if (auto r = write_data(raw); !r) return r;
    // From here the server may hold the message: a time-out or a lost
    // connection no longer means "not delivered".
    auto done = read_reply(net::Deadline::in(t_.options.limits.smtp_data_end), "after the message data");
    if (!done) {
      SmtpError e = std::move(done).error();
      e.after_data = true;
      return util::err(std::move(e));
    }
    // Here the server did answer, so the outcome is known and after_data stays false.
    if (!done->positive()) return util::err(reply_error(*done));
    return util::ok_void;
  }

  SmtpResult<Reply> noop() { return command("NOOP", t_.options.limits.smtp_command); }

  // QUIT, outcome ignored.
  void quit() {
    // Nothing to close if connecting failed. QUIT waits at most five seconds, even where the usual
    // command limit is longer.
    if (!stream_) return;
    (void)command("QUIT", std::min(t_.options.limits.smtp_command, net::Millis(5000)));
    stream_->close();
  }

 private:
  // "250-a", "250-b", "250 c" become one reply with code 250 and three texts: a hyphen announces
  // another line, a space or a bare three-digit code ends the reply. One deadline covers all the
  // lines together.
  SmtpResult<Reply> read_reply(net::Deadline deadline, std::string_view during) {
    Reply reply;
    for (int n = 0;; ++n) {
      // Stops a server that keeps sending continuation lines: 1001 are read, then the reply is
      // given up.
      if (n > 1000) return util::err(other_error("reply too long " + std::string(during)));
      auto line = stream_->read_line(deadline, 8192);
      if (!line) return util::err(net_error(line.error(), during));
      const std::string& l = *line;
      // After this test the first three characters are digits, so the stoi below cannot throw.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return util::err(other_error("malformed reply " + std::string(during)));
      const int code = std::stoi(l.substr(0, 3));
      // The first line sets the code and the following lines must repeat it.
      if (n > 0 && code != reply.code) return util::err(other_error("inconsistent reply " + std::string(during)));
      reply.code = code;
      // A line such as "250-" has no text but still gets an entry, since ehlo() goes by position.
      // The text is made valid UTF-8 because it can end up in a message to the user.
      reply.lines.push_back(l.size() > 4 ? util::to_valid_utf8(l.substr(4)) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // Writes one command line (never a secret: those go through write_secret).
  SmtpResult<Reply> command(std::string_view line, net::Millis limit) {
    // Sending and waiting share this one deadline, so a slow write leaves less time for the reply.
    const auto deadline = net::Deadline::in(limit);
    std::string out(line);
    out += "\r\n";
    if (auto w = stream_->write_all(out, deadline); !w) return util::err(net_error(w.error(), "while sending a command"));
    return read_reply(deadline, "while waiting for a reply");
  }

  // Takes a line that already ends in CRLF, unlike command(), which copies its argument into an
  // ordinary string that is not wiped.
  SmtpResult<Reply> secret_command(const util::zstring& line) {
    const auto deadline = net::Deadline::in(t_.options.limits.smtp_command);
    if (auto w = stream_->write_all(std::string_view(line.data(), line.size()), deadline); !w)
      return util::err(net_error(w.error(), "during authentication"));
    return read_reply(deadline, "during authentication");
  }

  // For steps where any 2xx or 3xx will do: a 251 to RCPT TO passes as well as a 250.
  SmtpResult<void> expect_ok(std::string_view line) {
    auto r = command(line, t_.options.limits.smtp_command);
    if (!r) return util::err(std::move(r).error());
    if (!r->positive()) return util::err(reply_error(*r));
    return util::ok_void;
  }

  SmtpResult<void> ehlo() {
    auto r = command("EHLO " + t_.ehlo_name, t_.options.limits.smtp_command);
    if (!r) return util::err(std::move(r).error());
    if (r->code != 250) return util::err(reply_error(*r));
    extensions_.clear();
    for (std::size_t i = 1; i < r->lines.size(); ++i) {
      std::string e = util::ascii_upper(r->lines[i]);
      // "AUTH=PLAIN LOGIN" is an old spelling of "AUTH PLAIN LOGIN".
      if (e.starts_with("AUTH=")) e[4] = ' ';
      extensions_.push_back(std::move(e));
    }
    return util::ok_void;
  }

  bool has_extension(std::string_view keyword) const {
    for (const auto& e : extensions_) {
      if (e == keyword) return true;
      // The space makes it a whole-word match: "SIZE 1000" has the keyword SIZE, while "SIZES"
      // does not.
      if (e.size() > keyword.size() && e.starts_with(keyword) && e[keyword.size()] == ' ') return true;
    }
    return false;
  }

  // Goes through every AUTH line word by word, so with "AUTH PLAIN LOGIN" both names are found,
  // and a longer name that merely begins with one of them does not match.
  bool offers_auth(std::string_view mech) const {
    for (const auto& e : extensions_) {
      if (!e.starts_with("AUTH ")) continue;
      std::string_view rest = std::string_view(e).substr(5);
      while (!rest.empty()) {
        const auto sp = rest.find(' ');
        if (rest.substr(0, sp) == mech) return true;
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
    return false;
  }

  SmtpResult<void> authenticate() {
    const std::string_view user = t_.auth.username;
    const std::string_view secret = t_.auth.secret.expose_secret();
    std::vector<std::string_view> ours;
    // The order is our preference, and the server's order plays no part: "AUTH LOGIN PLAIN" still
    // leads to PLAIN. An access token is only ever used with XOAUTH2.
    if (t_.auth.kind == net::SmtpAuth::Kind::Password) ours = {"PLAIN", "LOGIN"};
    else ours = {"XOAUTH2"};
    std::string_view mech;
    for (auto m : ours)
      if (offers_auth(m)) {
        mech = m;
        break;
      }
    if (mech.empty()) return util::err(other_error("No compatible authentication mechanism was found"));

    util::zstring line;
    util::zstring raw;
    if (mech == "PLAIN") {
      // The PLAIN argument is an empty identity, NUL, user, NUL, password. The NULs are pushed as
      // single characters because a C string would end at them.
      raw.push_back('\0');
      raw.append(user.data(), user.size());
      raw.push_back('\0');
      raw.append(secret.data(), secret.size());
      line = "AUTH PLAIN ";
      append_base64(line, std::string_view(raw.data(), raw.size()));
      line += "\r\n";
      return finish_auth(secret_command(line));
    }
    if (mech == "LOGIN") {
      // LOGIN asks for the name and the password in turn, each with a 334 whose prompt text is not
      // looked at. The command itself holds no secret and can go through command().
      auto r = command("AUTH LOGIN", t_.options.limits.smtp_command);
      if (!r) return util::err(std::move(r).error());
      if (r->code != 334) return util::err(reply_error(*r));
      append_base64(line, user);
      line += "\r\n";
      r = secret_command(line);
      if (!r) return util::err(std::move(r).error());
      if (r->code != 334) return util::err(reply_error(*r));
      // Without this the second answer would begin with the user name again.
      line.clear();
      append_base64(line, secret);
      line += "\r\n";
      return finish_auth(secret_command(line));
    }
    // XOAUTH2: a refusal comes as a 334 challenge with the details, answered
    // with an empty line to get the final reply.
    raw = "user=";
    raw.append(user.data(), user.size());
    // The literal is split because the hex escape would otherwise take the "a" of "auth" as a
    // further digit.
    raw += "\x01" "auth=Bearer ";
    raw.append(secret.data(), secret.size());
    raw += "\x01\x01";
    line = "AUTH XOAUTH2 ";
    append_base64(line, std::string_view(raw.data(), raw.size()));
    line += "\r\n";
    auto r = secret_command(line);
    if (r && r->code == 334) r = command("", t_.options.limits.smtp_command);
    return finish_auth(std::move(r));
  }

  // Shared end of the three mechanisms. Only 235 means success, so another 334 or a plain 250 is
  // an error.
  SmtpResult<void> finish_auth(SmtpResult<Reply> r) {
    if (!r) return util::err(std::move(r).error());
    if (r->code != 235) return util::err(reply_error(*r));
    return util::ok_void;
  }

  // The message bytes with a "." doubled at the start of every line, ending with
  // CRLF "." CRLF; written in slices so no second copy of the message is made.
  SmtpResult<void> write_data(std::string_view raw) {
    const auto limit = t_.options.limits.smtp_command;
    std::string chunk;
    chunk.reserve(70000);
    // The first byte of the message is the start of a line too.
    bool line_start = true;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      // ".b" goes out as "..b" and the receiver removes the extra dot. Without it, a line with a
      // single dot would end the message early.
      if (line_start && c == '.') chunk += '.';
      chunk += c;
      // Kept outside the slices, so a dot that happens to open a new slice is still doubled.
      line_start = c == '\n';
      // At most two characters are added between tests, so the chunk reaches 65,537 at the most
      // and stays within what was reserved, even with the closing bytes added.
      if (chunk.size() >= 65536) {
        // Every slice gets a fresh deadline, so the limit bounds one write and not the whole of a
        // large message.
        if (auto w = stream_->write_all(chunk, net::Deadline::in(limit)); !w)
          return util::err(net_error(w.error(), "while sending the message"));
        chunk.clear();
      }
    }
    // The final dot must stand on a line of its own. An empty message needs no extra line end,
    // because the one that closed the DATA command serves.
    if (!raw.empty() && !raw.ends_with("\r\n")) chunk += "\r\n";
    chunk += ".\r\n";
    if (auto w = stream_->write_all(chunk, net::Deadline::in(limit)); !w)
      return util::err(net_error(w.error(), "while sending the message"));
    return util::ok_void;
  }

  const SmtpTransport& t_;
  // Empty until open() has connected, which is how quit() knows whether there is anything to
  // close.
  std::optional<net::Stream> stream_;
  std::vector<std::string> extensions_;
};

std::string port_text(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::string smtp_ehlo_name() {
  // One byte larger than the size given to gethostname, and zeroed, so the name ends in NUL even
  // if it was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) {
    const std::string_view name(buf);
    if (util::is_valid_utf8(name) && is_plain_host_name(name)) return std::string(name);
  }
  // SMTP allows an address literal where a client has no usable host name to give.
  return "[127.0.0.1]";
}

util::Result<SmtpTransport, std::string> build_smtp_transport(std::string_view host, std::uint16_t port,
                                                              net::TransportSecurity security, net::SmtpAuth auth,
                                                              SmtpOptions options) {
  const std::string_view h = util::trim(host);
  if (h.empty() || port == 0) return util::err(std::string("Serveur ou port SMTP invalide."));
  // The name is tested whichever kind of security is chosen.
  if (!net::is_valid_tls_server_name(h))
    return util::err("Parametres TLS SMTP invalides pour " + std::string(h) + " : invalid server name");
  SmtpTransport t;
  t.host = std::string(h);
  t.port = port;
  t.security = security;
  t.auth = std::move(auth);
  t.ehlo_name = smtp_ehlo_name();
  t.options = std::move(options);
  return t;
}

util::Result<SmtpEnvelope, std::string> build_smtp_envelope(std::string_view sender,
                                                            const std::vector<db::AddressEntry>& to,
                                                            const std::vector<db::AddressEntry>& cc,
                                                            const std::vector<db::AddressEntry>& bcc) {
  SmtpEnvelope env;
  const std::string_view from = util::trim(sender);
  if (!is_plain_addr_spec(from)) return util::err("Adresse expediteur invalide : " + std::string(sender));
  env.from = std::string(from);
  // Same order and same rule as in build_mime_message: To, Cc, Bcc, and the first of several
  // byte-identical addresses stays.
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& e : *list) {
      const std::string_view a = util::trim(e.email);
      if (!is_plain_addr_spec(a)) return util::err("Adresse destinataire invalide : " + e.email);
      if (std::find(env.to.begin(), env.to.end(), a) == env.to.end()) env.to.emplace_back(a);
    }
  }
  // Comes last, so a malformed address is reported before a missing recipient.
  if (env.to.empty()) return util::err(std::string("Enveloppe SMTP invalide : missing destination address"));
  return env;
}

util::Result<void, SmtpSendFailure> send_raw_smtp(std::string_view host, std::uint16_t port,
                                                  net::TransportSecurity security, net::SmtpAuth auth,
                                                  const SmtpEnvelope& envelope, std::string_view raw,
                                                  SmtpOptions options) {
  auto t = build_smtp_transport(host, port, security, std::move(auth), std::move(options));
  // The leading true marks the failure as final: the settings themselves are unusable, and trying
  // again would give the same result.
  if (!t) return util::err(SmtpSendFailure{true, std::move(t).error()});
  Session s(*t);
  auto r = s.open();
  if (r) r = s.send_mail(envelope, raw);
  if (r) {
    // The server has accepted the message by now, so how QUIT ends does not change the success.
    s.quit();
    return util::ok_void;
  }
  const SmtpError& e = r.error();
  // Must come before the tests on the kind. The lost answer may be a time-out, which below counts
  // as retryable, and a second attempt could deliver the message twice.
  if (e.after_data) return util::err(SmtpSendFailure{true, std::string(kSmtpOutcomeUnknownText), true});
  // The refusal came before MAIL FROM, so the connection is still in order and can be closed
  // politely.
  if (e.kind == SmtpError::Kind::Unsendable) {
    s.quit();
    return util::err(SmtpSendFailure{true, e.text});
  }
  // A 550 for a recipient ends here, and so does a 535 from authentication. A 451 passes on to the
  // last return and is deferred.
  if (e.kind == SmtpError::Kind::Reply && e.code >= 500)
    return util::err(SmtpSendFailure{true, "Envoi refuse definitivement par le serveur SMTP (5xx) : " + e.text});
  if (e.kind == SmtpError::Kind::Timeout)
    return util::err(SmtpSendFailure{false, "Delai depasse lors de l'envoi SMTP (nouvelle tentative planifiee)."});
  return util::err(SmtpSendFailure{false, "Envoi differe (reseau ou serveur temporairement indisponible) : " + e.text});
}

util::Result<void, std::string> test_smtp_connection(std::string_view host, std::uint16_t port,
                                                     net::TransportSecurity security, net::SmtpAuth auth,
                                                     SmtpOptions options) {
  auto t = build_smtp_transport(host, port, security, std::move(auth), std::move(options));
  if (!t) return util::err(std::move(t).error());
  Session s(*t);
  if (auto r = s.open(); !r) return util::err("Connexion SMTP echouee vers " + port_text(host, port) + " : " + r.error().text);
  auto noop = s.noop();
  // Dividing by 100 keeps the first digit: 250 gives 2 and passes, 421 gives 4. A 3xx is refused
  // here, which positive() would have let through.
  if (!noop || noop->code / 100 != 2) {
    // QUIT makes sense only if NOOP was answered; otherwise the exchange has already broken down.
    if (noop) s.quit();
    return util::err("Le serveur SMTP " + port_text(host, port) + " a repondu negativement au test de connexion.");
  }
  s.quit();
  return util::ok_void;
}

}  // namespace mail_v2::smtp_client
