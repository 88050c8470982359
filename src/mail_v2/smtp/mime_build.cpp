// Building outgoing messages with GMime.
//
// The headers are added to an empty message in their final order; the bodies and
// attachments are handed to GMime as streams over the caller's buffers, and the
// message is serialised once, with CRLF line ends, into the result.

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mail_v2/smtp/gmime_buffer_stream.hpp"
#include "mail_v2/smtp/smtp_client.hpp"
#include "util/app_identity.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::smtp_client {

namespace {

// Drops one reference, which frees the object only when nothing else holds it. This is why a part
// can be added to a multipart and its GPtr then go out of scope: the container keeps a reference
// of its own.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

constexpr std::string_view kInvalidAddress = "Adresse e-mail invalide : ";

// Characters allowed between the dots of a local part. Bytes from 0x80 can pass one at a time
// because is_plain_addr_spec checks the UTF-8 of the whole address before it calls this.
bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (validated as a whole)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Dot-separated runs of the allowed characters: no empty run, no leading,
// trailing or doubled dot.
template <class Pred>
bool is_dotted(std::string_view s, Pred allowed) {
  // With both ends settled here, the loop only has to find two dots in a row: "a.b" passes, "a..b"
  // stops at the second dot.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!allowed(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// Narrower than is_atext: the hyphen and the underscore are the only punctuation. Where a hyphen
// may stand in a label is decided in is_plain_addr_spec.
bool is_host_char(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// "[...]" with printable ASCII inside other than brackets, backslash and space.
bool is_address_literal(std::string_view s) {
  // Three characters is the least that leaves something between the brackets, so "[]" is refused.
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char ch : s.substr(1, s.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

std::string invalid_address(std::string_view trimmed) {
  std::string e(kInvalidAddress);
  e.append(trimmed);
  return e;
}

// RFC 2045 token character.
bool is_token_char(unsigned char c) {
  // This removes space, controls, DEL and non-ASCII bytes; the specials that remain are the
  // separators of a Content-Type value.
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype" of tokens, then optional "; name=value" parameters whose value
// is a token or a quoted string; ASCII only, no control character anywhere. A
// multipart type cannot be a leaf part (it would have no boundary), so it does
// not count as usable either.
bool is_usable_mime_type(std::string_view t) {
  // Runs over the whole text first, because the loop further down skips over quoted values without
  // looking at their characters. Tab is the one control character let through.
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  // Without a semicolon `semi` is npos and substr keeps everything, so a bare "image/png" takes
  // the same path as a type with parameters.
  const auto semi = t.find(';');
  const std::string_view main = trim_ascii(t.substr(0, semi));
  const auto slash = main.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = main.substr(0, slash);
  // Only the outside of the pair was trimmed, so "image / png" fails here: the space belongs to
  // neither token.
  if (!is_token(type) || !is_token(main.substr(slash + 1))) return false;
  if (util::eq_ignore_ascii_case(type, "multipart")) return false;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : t.substr(semi + 1);
  // Each turn eats one parameter. With "; charset=utf-8; name=x" after the type, the first turn
  // checks charset and utf-8 and leaves "; name=x", whose semicolon is removed for the second
  // turn. A lone semicolon after the type leaves nothing to check and is accepted.
  while (!trim_ascii(rest).empty()) {
    rest = trim_ascii(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(trim_ascii(rest.substr(0, eq)))) return false;
    rest = trim_ascii(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // value. If it is the last character, i runs past the end and the value counts as
        // unclosed.
        if (rest[i] == '\\') {
          ++i;
        } else if (rest[i] == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      rest = trim_ascii(rest.substr(i + 1));
    } else {
      // The semicolon stays at the front of what is left, so token and quoted values meet the same
      // check below. An empty value ends here too, since an empty text is no token.
      const auto end = rest.find(';');
      if (!is_token(trim_ascii(rest.substr(0, end)))) return false;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
  return true;
}

// Used when only a plain text body was given. Quotes are left as they are, so the result suits the
// text between elements and not an attribute value. The ampersand is handled character by
// character, so entities written by this loop are not escaped a second time.
std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

void append_mailbox(GMimeMessage* msg, GMimeAddressType type, const SmtpMailbox& mb) {
  // The list belongs to the message, so adding to it is what fills the header, and it is not
  // released here. It takes its own reference to the mailbox, hence the unref of ours at the end.
  InternetAddressList* list = g_mime_message_get_addresses(msg, type);
  InternetAddress* ia = internet_address_mailbox_new(mb.name ? mb.name->c_str() : nullptr, mb.email.c_str());
  internet_address_set_charset(ia, "utf-8");
  internet_address_list_add(list, ia);
  g_object_unref(ia);
}

// A leaf part whose content is read in place from the given bytes, with the
// transfer encoding that suits them for a 7-bit transport.
GMimePart* new_leaf(const char* type, const char* subtype, const void* data, std::size_t len) {
  // The part keeps the wrapper and the wrapper keeps the stream, so both GPtr may drop their
  // references on return. The bytes themselves are not held by anyone here: they must stay in
  // place until the message has been serialised.
  GMimePart* part = g_mime_part_new_with_type(type, subtype);
  GPtr<GMimeStream> stream(new_span_stream(data, len));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  // Has to follow set_content, because GMime reads the content to choose. Short lines of ASCII can
  // go out as they are, while other content gets quoted-printable or base64. The bytes are read
  // again at serialisation, which depends on the stream being able to reset.
  g_mime_part_set_content_encoding(part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

GMimePart* new_text_leaf(const char* subtype, std::string_view text) {
  GMimePart* part = new_leaf("text", subtype, text.data(), text.size());
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  return part;
}

}  // namespace

std::string strip_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A line break would start a new header line, and a NUL would cut the value short where it is
  // passed on as a C string.
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

bool is_plain_addr_spec(std::string_view address) {
  // The UTF-8 test comes before the character tests, since is_atext and is_host_char let every
  // byte from 0x80 through.
  if (address.size() > 998 || !util::is_valid_utf8(address)) return false;
  const auto at = address.find('@');
  // The second search makes it exactly one "@", so the split below cannot be read in two ways.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (!is_dotted(local, is_atext)) return false;
  if (domain.empty()) return false;
  if (domain.front() == '[') return is_address_literal(domain);
  if (!is_dotted(domain, is_host_char)) return false;
  // Labels never begin or end with a hyphen.
  std::size_t start = 0;
  // is_dotted has ruled out empty labels, which is what makes front() and back() valid here.
  // "a-b.c" gives "a-b" and "c"; the last label has no dot after it and ends the loop, while
  // "-a.c" is refused at its first label.
  while (start <= domain.size()) {
    const auto dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Non-ASCII bytes must be letters, not white space or controls.
  if (auto scalars = util::decode_utf8(address)) {
    for (char32_t c : *scalars)
      if (util::is_control(c) || util::is_unicode_whitespace(c)) return false;
  }
  return true;
}

util::Result<SmtpMailbox, std::string> to_smtp_mailbox(const db::AddressEntry& entry) {
  const std::string_view email = util::trim(entry.email);
  if (!is_plain_addr_spec(email)) return util::err(invalid_address(email));
  SmtpMailbox mb;
  mb.email = std::string(email);
  const std::string name = strip_crlf(entry.name);
  // Stripping comes first, so a name made of nothing but line breaks is empty by now and gives no
  // name at all instead of an empty one.
  const std::string_view trimmed = util::trim(name);
  if (!trimmed.empty()) mb.name = std::string(trimmed);
  return mb;
}

util::Result<BuiltMimeMessage, std::string> build_mime_message(
    const db::AddressEntry& sender, const std::vector<db::AddressEntry>& to,
    const std::vector<db::AddressEntry>& cc, const std::vector<db::AddressEntry>& bcc,
    std::string_view subject, std::string_view text_body, std::string_view html_body,
    const std::optional<std::string>& in_reply_to, const std::vector<std::string>& references,
    const std::vector<MimeAttachmentPayload>& attachments) {
  // 1. Recipients, counted as they come.
  if (to.empty() && cc.empty() && bcc.empty())
    return util::err(std::string("Indiquez au moins un destinataire avant l'envoi."));

  // 2. Attachment contents, before any copy or encoding.
  std::size_t total = 0;
  // Summed one by one, so the loop ends at the first attachment that crosses the limit; a total of
  // exactly 36,700,160 bytes passes. The total is needed again to size the output buffer.
  for (const auto& a : attachments) {
    total += a.data.size();
    if (total > kMaxAttachmentBytes)
      return util::err(std::string("La taille totale des pieces jointes depasse la limite de 35 Mo."));
  }

  // 3. Sender.
  auto from = to_smtp_mailbox(sender);
  if (!from) return util::err(std::move(from).error());

  // 4. Message-ID: the text after the sender's first "@" up to the next one, trimmed.
  std::string domain(kFallbackMessageIdDomain);
  if (const auto at = sender.email.find('@'); at != std::string::npos) {
    std::string_view after = std::string_view(sender.email).substr(at + 1);
    after = after.substr(0, after.find('@'));
    const std::string_view d = util::trim(after);
    if (!d.empty()) domain = std::string(d);
  }
  BuiltMimeMessage out;
  // The same string goes into the header and back to the caller, so the two cannot differ.
  out.message_id = "<" + util::uuid_v7() + "@" + domain + ">";

  // Every recipient is checked before anything is built.
  std::vector<SmtpMailbox> lists[3];
  // The order matters twice: the first refused address in To, Cc, Bcc order decides the error
  // text, and the envelope is filled in the same order.
  const std::vector<db::AddressEntry>* inputs[3] = {&to, &cc, &bcc};
  for (int i = 0; i < 3; ++i) {
    for (const auto& e : *inputs[i]) {
      auto mb = to_smtp_mailbox(e);
      if (!mb) return util::err(std::move(mb).error());
      lists[i].push_back(std::move(*mb));
    }
  }

  // The message and its address lists are created before any of our streams, so the call inside
  // the stream constructors would come too late.
  ensure_gmime();
  const bool with_attachments = !attachments.empty();
  auto build_failed = [&](std::string_view detail) {
    std::string e = with_attachments ? "Construction MIME avec pieces jointes echouee : " : "Construction MIME echouee : ";
    e.append(detail);
    return util::err(std::move(e));
  };

  // 5. Headers, in their final order. Bcc never becomes a header.
  GPtr<GMimeMessage> msg(g_mime_message_new(FALSE));
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  append_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, *from);
  g_mime_object_append_header(obj, "Message-ID", out.message_id.c_str(), nullptr);
  const std::string user_agent = "PellmoraMail/" + std::string(util::identity::kVersion);
  g_mime_object_append_header(obj, "User-Agent", user_agent.c_str(), nullptr);
  // Stripped before GMime sees it; what is left is encoded where needed, with UTF-8 as the
  // charset.
  g_mime_message_set_subject(msg.get(), strip_crlf(subject).c_str(), "utf-8");
  for (const auto& mb : lists[0]) append_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, mb);
  for (const auto& mb : lists[1]) append_mailbox(msg.get(), GMIME_ADDRESS_TYPE_CC, mb);
  if (in_reply_to && !util::is_blank(*in_reply_to)) {
    const std::string v = strip_crlf(util::trim(*in_reply_to));
    g_mime_object_append_header(obj, "In-Reply-To", v.c_str(), nullptr);
  }
  std::string refs;
  // Blank ids are dropped before the separator is added, so the ids stay one space apart: "a", "",
  // "b" gives "a b". With no usable id there is no header.
  for (const auto& r : references) {
    const std::string v = strip_crlf(util::trim(r));
    if (v.empty()) continue;
    if (!refs.empty()) refs += ' ';
    refs += v;
  }
  if (!refs.empty()) g_mime_object_append_header(obj, "References", refs.c_str(), nullptr);
  g_mime_object_append_header(obj, "MIME-Version", "1.0", nullptr);
  {
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
  }

  // 6. Bodies.
  const std::string_view text = util::is_blank(text_body) ? std::string_view(" ") : text_body;
  // Lives at function level because the HTML part reads these bytes in place until the message is
  // written. A string local to the if block would be gone by then.
  std::string html_storage;
  std::string_view html = html_body;
  if (util::is_blank(html_body)) {
    html_storage = "<!doctype html><html><body><p>" + escape_html_text(text) + "</p></body></html>";
    html = html_storage;
  }

  // 7. Structure.
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  {
    GPtr<GMimePart> text_part(new_text_leaf("plain", text));
    GPtr<GMimePart> html_part(new_text_leaf("html", html));
    // The order has a meaning in multipart/alternative: versions go from plainest to richest, and
    // a reader shows the last one it can handle.
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(text_part.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html_part.get()));
  }
  if (!with_attachments) {
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(alternative.get()));
  } else {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
    for (const auto& a : attachments) {
      // The fallback covers two cases with one test: a type refused by our own check, for which ct
      // was never set, and one for which the parser returned null.
      GPtr<GMimeContentType> ct;
      if (is_usable_mime_type(a.mime_type)) ct.reset(g_mime_content_type_parse(nullptr, a.mime_type.c_str()));
      if (!ct) ct.reset(g_mime_content_type_parse(nullptr, "application/octet-stream"));
      GPtr<GMimePart> part(new_leaf(g_mime_content_type_get_media_type(ct.get()),
                                    g_mime_content_type_get_media_subtype(ct.get()), a.data.data(),
                                    a.data.size()));
      // new_leaf received only the type and subtype, so the parameters are carried over one by
      // one; "text/csv; charset=latin1" keeps its charset this way.
      GMimeParamList* params = g_mime_content_type_get_parameters(ct.get());
      for (int i = 0, n = g_mime_param_list_length(params); i < n; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), g_mime_param_get_name(p),
                                                 g_mime_param_get_value(p));
      }
      g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
      // A line break in a file name could never be written as one header line.
      const std::string filename = strip_crlf(a.filename);
      g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(part.get()), "filename", filename.c_str());
      // The charset and the encoding method belong to the parameter object, so the parameter just
      // set is looked up again. With these two, a non-ASCII name goes out in the percent-encoded
      // RFC 2231 form.
      if (GMimeContentDisposition* disp = g_mime_object_get_content_disposition(GMIME_OBJECT(part.get()))) {
        GMimeParamList* dp = g_mime_content_disposition_get_parameters(disp);
        if (GMimeParam* fp = g_mime_param_list_get_parameter(dp, "filename")) {
          g_mime_param_set_charset(fp, "utf-8");
          g_mime_param_set_encoding_method(fp, GMIME_PARAM_ENCODING_METHOD_RFC2231);
        }
      }
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
  }

  // 8. One serialisation, CRLF line ends, straight into the result.
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  // Reserved up front so the buffer never grows (and is never copied) while
  // writing: base64 turns each 57 bytes into a 76-character line plus CRLF.
  out.raw.reserve((total + 56) / 57 * 78 + attachments.size() * 1024 + (text.size() + html.size()) * 3 + 16384);
  ssize_t written = 0;
  {
    // The stream holds only a pointer to out.raw, so this block ends its life before the result is
    // returned.
    GPtr<GMimeStream> sink(new_string_sink_stream(&out.raw));
    written = g_mime_object_write_to_stream(obj, options, sink.get());
    if (written >= 0 && g_mime_stream_flush(sink.get()) != 0) written = -1;
  }
  g_mime_format_options_free(options);
  if (written < 0) return build_failed(std::strerror(errno));

  // 9. The envelope: From, then To, Cc and Bcc, each address once.
  out.envelope.from = from->email;
  // The first occurrence sets the place: To "a, b" and Cc "b, c" give a, b, c. Addresses are
  // compared byte for byte, so two that differ only in case both stay. A sender who is also a
  // recipient is kept.
  for (const auto& list : lists)
    for (const auto& mb : list)
      if (std::find(out.envelope.to.begin(), out.envelope.to.end(), mb.email) == out.envelope.to.end())
        out.envelope.to.push_back(mb.email);
  return out;
}

}  // namespace mail_v2::smtp_client
