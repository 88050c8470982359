/*
 * Turns a link into a draft in one forward pass, stopping at the first failure, so a caller gets
 * either a complete draft or one error and never a half-filled draft. The text is cut at its raw
 * separators first; each part is then percent-decoded, checked by the rule for its field and
 * stored. Decoding has to come before checking, because an escape such as %0A shows its control
 * character only once decoded. The functions share no state; the draft is a local of the parser.
 */
#include "mail_v2/safety/mailto.hpp"

#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace mail_v2::mailto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MailtoError error(MailtoErrorKind kind, std::string_view field = {}) { return MailtoError{kind, std::string(field)}; }

}  // namespace

void write_record(util::RecordWriter& w, const MailtoDraft& d) {
  w.field("to", d.to).field("cc", d.cc).field("bcc", d.bcc).field("subject", d.subject).field("body", d.body);
}

std::string MailtoError::message_fr() const {
  switch (kind) {
    case MailtoErrorKind::InvalidScheme:
      return "Lien mailto invalide (schema attendu : mailto:).";
    case MailtoErrorKind::TooLarge:
      return "Lien mailto trop volumineux.";
    case MailtoErrorKind::InvalidEncoding:
      return "Encodage URL invalide dans le lien mailto.";
    case MailtoErrorKind::ControlCharacters:
      return "Caracteres de controle interdits detectes dans le champ " + field + ".";
  }
  return {};
}

// The output is never longer than the input, so the one reservation is enough.
util::Result<std::string, MailtoError> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it before text[i + 2] is
    // read.
    if (i + 2 >= text.size()) return util::err(error(MailtoErrorKind::InvalidEncoding));
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return util::err(error(MailtoErrorKind::InvalidEncoding));
    // For "%C3", 12 * 16 + 3 gives byte 0xC3.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  if (!util::is_valid_utf8(out)) return util::err(error(MailtoErrorKind::InvalidEncoding));
  return out;
}

util::Result<std::string, MailtoError> validate_header_value(std::string_view field, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could be negative as plain char and would pass for
    // values below 0x20.
    auto b = static_cast<unsigned char>(value[i]);
    bool bad = (b < 0x20 && b != '\t') || b == 0x7F ||
               // U+0080..U+009F are C2 80..C2 9F in UTF-8.
               (b == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(value[i + 1]) <= 0x9F);
    if (bad) return util::err(error(MailtoErrorKind::ControlCharacters, field));
  }
  // Trimming comes after the check, so a line break at either end is refused rather than quietly
  // removed.
  return std::string(util::trim(value));
}

util::Result<std::string, MailtoError> validate_body_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\0') return util::err(error(MailtoErrorKind::ControlCharacters, "body"));
    if (c == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair so that it gives one line end: "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void append_csv(std::string& list, std::string_view value) {
  std::string_view v = util::trim(value);
  if (v.empty()) return;
  if (!list.empty()) list.append(", ");
  list.append(v);
}

util::Result<MailtoDraft, MailtoError> parse_mailto_uri(std::string_view uri) {
  std::string_view s = util::trim(uri);
  if (s.size() > kMaxMailtoBytes) return util::err(error(MailtoErrorKind::TooLarge));
  if (s.size() < 7 || !util::eq_ignore_ascii_case(s.substr(0, 7), "mailto:"))
    return util::err(error(MailtoErrorKind::InvalidScheme));
  std::string_view rest = s.substr(7);
  std::size_t q = rest.find('?');
  std::string_view address = rest.substr(0, q);

  MailtoDraft d;
  if (!address.empty()) {
    auto decoded = percent_decode(address);
    if (!decoded) return util::err(std::move(decoded).error());
    auto v = validate_header_value("to", *decoded);
    if (!v) return util::err(std::move(v).error());
    append_csv(d.to, *v);
  }
  if (q == std::string_view::npos) return d;

  // Splitting on the raw '&' and '=' before decoding lets a value carry them as %26 and %3D.
  std::string_view query = rest.substr(q + 1);
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view raw_key = piece.substr(0, eq);
      std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      auto key_decoded = percent_decode(raw_key);
      // Keys are decoded before they are recognised, so a bad escape refuses the link even under a
      // key that would be ignored.
      if (!key_decoded) return util::err(std::move(key_decoded).error());
      std::string key = util::ascii_lower(util::trim(*key_decoded));
      auto value = percent_decode(raw_value);
      if (!value) return util::err(std::move(value).error());
      if (key == "to" || key == "cc" || key == "bcc") {
        auto v = validate_header_value(key, *value);
        if (!v) return util::err(std::move(v).error());
        // Repeated recipients add up, after any address before the '?': "mailto:a?to=b" gives "a,
        // b". A repeated subject or body replaces the earlier one.
        append_csv(key == "to" ? d.to : key == "cc" ? d.cc : d.bcc, *v);
      } else if (key == "subject") {
        auto v = validate_header_value("subject", *value);
        if (!v) return util::err(std::move(v).error());
        d.subject = std::move(*v);
      } else if (key == "body") {
        auto v = validate_body_value(*value);
        if (!v) return util::err(std::move(v).error());
        d.body = std::move(*v);
      }
    }
    // Tested after the piece is handled, so the last one, which no '&' follows, is still read.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return d;
}

}  // namespace mail_v2::mailto
