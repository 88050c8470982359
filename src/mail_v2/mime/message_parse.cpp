#include "mail_v2/mime/message_parse.hpp"

#include <cerrno>
#include <iconv.h>

#include "core_v2/blob_store.hpp"
#include "core_v2/fs_safe.hpp"
#include "mail_v2/mime/body_text.hpp"
#include "mail_v2/mime/gmime_support.hpp"
#include "mail_v2/mime/mime_types.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "mail_v2/smtp/gmime_buffer_stream.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::mime {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string valid(const char* s) { return s != nullptr ? util::to_valid_utf8(s) : std::string(); }

// Converts through iconv; none when iconv does not know the charset.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  char buf[8192];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out.append(kReplacement);
    if (errno != EILSEQ) break;  // EINVAL: a sequence cut short by the end
    ++in;
    --in_left;
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);  // the end of a stateful encoding
  out.append(buf, static_cast<std::size_t>(o - buf));
  g_mime_iconv_close(cd);
  if (!util::is_valid_utf8(out)) out = util::to_valid_utf8(out);
  return out;
}

std::string utf8_or_windows_1252(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto converted = iconv_to_utf8(bytes, "CP1252")) return std::move(*converted);
  return util::to_valid_utf8(bytes);
}

// ---------------------------------------------------------------------------
// Addresses.

void append_addresses(InternetAddressList* list, std::vector<db::AddressEntry>& out) {
  if (list == nullptr) return;
  // Group members in place of their group; groups do not nest in the grammar but
  // the parser may build them, so the walk keeps its own stack.
  struct Frame {
    InternetAddressList* list;
    int next;
  };
  std::vector<Frame> stack{{list, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= internet_address_list_length(f.list)) {
      stack.pop_back();
      continue;
    }
    InternetAddress* a = internet_address_list_get_address(f.list, f.next++);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      stack.push_back({internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), 0});
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const std::string addr = valid(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    const std::string_view trimmed = util::trim(addr);
    if (trimmed.empty()) continue;
    out.push_back({std::string(util::trim(valid(internet_address_get_name(a)))), util::ascii_lower(trimmed)});
  }
}

std::vector<db::AddressEntry> addresses_of(GMimeMessage* m, GMimeAddressType type) {
  std::vector<db::AddressEntry> out;
  append_addresses(g_mime_message_get_addresses(m, type), out);
  return out;
}

// ---------------------------------------------------------------------------
// The MIME tree.

bool is_blank_c(const char* s) { return s == nullptr || util::is_blank(util::to_valid_utf8(s)); }

bool is_type(GMimeObject* o, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

// A leaf that the sender meant as a file: disposition "attachment", or a file
// name given in the disposition or the content type.
bool is_meant_as_file(GMimeObject* o) {
  const char* disposition = g_mime_object_get_disposition(o);
  if (disposition != nullptr && util::eq_ignore_ascii_case(util::trim(disposition), "attachment")) return true;
  return !is_blank_c(g_mime_object_get_content_disposition_parameter(o, "filename")) ||
         !is_blank_c(g_mime_object_get_content_type_parameter(o, "name"));
}

// The body selection: a depth-first walk of the MIME tree in the order the parts
// appear (through multipart/alternative, related, mixed and every other
// multipart alike). The first text/plain leaf that is not meant as a file is the
// text body and the first such text/html leaf the HTML body; every other leaf is
// an attachment, inline images with a Content-ID among them. An embedded message
// (message/rfc822) is one leaf: its own parts are not opened.
struct MimeLayout {
  GMimeObject* text = nullptr;
  GMimeObject* html = nullptr;
  std::vector<GMimeObject*> attachments;
};

MimeLayout walk(GMimeObject* root) {
  MimeLayout layout;
  std::vector<GMimeObject*> stack;
  if (root != nullptr) stack.push_back(root);
  while (!stack.empty()) {
    GMimeObject* o = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) stack.push_back(g_mime_multipart_get_part(mp, i));
      continue;
    }
    if (GMIME_IS_PART(o) && !is_meant_as_file(o)) {
      if (layout.text == nullptr && is_type(o, "text", "plain")) {
        layout.text = o;
        continue;
      }
      if (layout.html == nullptr && is_type(o, "text", "html")) {
        layout.html = o;
        continue;
      }
    }
    layout.attachments.push_back(o);
  }
  return layout;
}

// The decoded content of a leaf (transfer encoding undone; an embedded message
// as its whole text).
// Written straight into the string, not through a memory stream and a copy.
std::string decoded_content(GMimeObject* o) {
  std::string content;
  GObjectPtr<GMimeStream> sink(smtp_client::new_string_sink_stream(&content));
  [o](GMimeStream* out) {
    if (GMIME_IS_PART(o)) {
      if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o))) g_mime_data_wrapper_write_to_stream(w, out);
    } else if (GMIME_IS_MESSAGE_PART(o)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o)))
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
    } else {
      g_mime_object_write_content_to_stream(o, nullptr, out);
    }
  }(sink.get());
  return content;
}

// Whether convert_to_utf8 keeps valid UTF-8 as it is under this charset name:
// UTF-8 itself, ASCII, or none given.
bool is_utf8_or_ascii_name(std::string_view charset_in) {
  const std::string_view charset = util::trim(util::is_valid_utf8(charset_in) ? charset_in : std::string_view());
  return charset.empty() || util::eq_ignore_ascii_case(charset, "utf-8") || util::eq_ignore_ascii_case(charset, "utf8") ||
         util::eq_ignore_ascii_case(charset, "us-ascii") || util::eq_ignore_ascii_case(charset, "ascii");
}

// A text leaf's content in UTF-8, its line ends as LF.
std::string text_of(GMimeObject* o) {
  std::string bytes = decoded_content(o);
  const char* charset_c = g_mime_object_get_content_type_parameter(o, "charset");
  const std::string_view charset = charset_c != nullptr ? std::string_view(charset_c) : std::string_view();
  // UTF-8 under a charset that convert_to_utf8 would keep it for is taken as it is.
  std::string text = is_utf8_or_ascii_name(charset) && util::is_valid_utf8(bytes) ? std::move(bytes)
                                                                                   : convert_to_utf8(bytes, charset);
  // CR LF becomes LF; a CR alone stays. Copied in runs between CRs.
  std::size_t cr = text.find('\r');
  if (cr == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; cr != std::string::npos; cr = text.find('\r', cr + 1)) {
    if (cr + 1 < text.size() && text[cr + 1] == '\n') {
      out.append(text, from, cr - from);
      from = cr + 1;
    }
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string mime_type_of(GMimeObject* o, std::string_view filename) {
  if (g_mime_object_get_header(o, "Content-Type") == nullptr) {
    return std::string(mime_type_for_filename_or_default(filename));
  }
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  std::string type = valid(g_mime_content_type_get_media_type(ct));
  const std::string subtype = valid(g_mime_content_type_get_media_subtype(ct));
  if (!subtype.empty()) type += "/" + subtype;
  return type;
}

std::string attachment_name(GMimeObject* o) {
  // The disposition's filename when that parameter exists, blank or not;
  // otherwise the content type's name. A blank choice means no name.
  const char* chosen = g_mime_object_get_content_disposition_parameter(o, "filename");
  if (chosen == nullptr) chosen = g_mime_object_get_content_type_parameter(o, "name");
  if (is_blank_c(chosen)) return std::string(kDefaultAttachmentName);
  return valid(chosen);
}

template <class T>
std::optional<core_v2::blob_store::BlobMeta> put_blob(const core_v2::blob_store::BlobStore& blobs, const T& bytes) {
  auto stored = blobs.put(std::string_view(bytes));
  if (!stored) return std::nullopt;  // the record goes without the blob
  return std::move(*stored);
}

// The note that ends the body of a message whose parts were not all kept.
std::string left_out_note(std::size_t parts_left_out, std::size_t max_parts, std::size_t blobs_left_out,
                          std::uint64_t max_blob_bytes) {
  std::string note;
  if (parts_left_out > 0) {
    note += "Message tronqu\u00e9 : " + std::to_string(parts_left_out) + " partie(s) au-del\u00e0 des " +
            std::to_string(max_parts) + " premi\u00e8res n'ont pas \u00e9t\u00e9 conserv\u00e9es.";
  }
  if (blobs_left_out > 0) {
    if (!note.empty()) note += ' ';
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::string limit = max_blob_bytes % kMiB == 0 ? std::to_string(max_blob_bytes / kMiB) + " Mo"
                                                          : std::to_string(max_blob_bytes) + " octets";
    note += std::to_string(blobs_left_out) + " pi\u00e8ce(s) jointe(s) non enregistr\u00e9e(s) : la limite de " +
            limit + " par message est atteinte.";
  }
  return note;
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string convert_to_utf8(std::string_view bytes, std::string_view charset_in) {
  const std::string_view charset = util::trim(util::is_valid_utf8(charset_in) ? charset_in : std::string_view());
  if (util::eq_ignore_ascii_case(charset, "utf-8") || util::eq_ignore_ascii_case(charset, "utf8")) {
    return util::is_valid_utf8(bytes) ? std::string(bytes) : util::to_valid_utf8(bytes);
  }
  if (charset.empty() || util::eq_ignore_ascii_case(charset, "us-ascii") ||
      util::eq_ignore_ascii_case(charset, "ascii")) {
    return utf8_or_windows_1252(bytes);
  }
  gmime_parser_options();  // GMime's charset tables
  if (auto converted = iconv_to_utf8(bytes, std::string(charset).c_str())) return std::move(*converted);
  return utf8_or_windows_1252(bytes);
}

std::string normalize_msg_id(std::string_view id) {
  const std::string_view t = util::trim(id);
  if (t.empty()) return {};
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') return std::string(t);
  std::size_t b = 0;
  std::size_t e = t.size();
  while (b < e && (t[b] == '<' || t[b] == '>')) ++b;
  while (e > b && (t[e - 1] == '<' || t[e - 1] == '>')) --e;
  return "<" + std::string(t.substr(b, e - b)) + ">";
}

std::vector<std::string> header_value_to_msg_ids(std::string_view value) {
  std::vector<std::string> ids;
  const bool any_bracket = value.find('<') != std::string_view::npos;
  if (!any_bracket) {
    const std::string_view word = util::trim(value);
    const bool one_word = !word.empty() && word.find_first_of(" \t\r\n") == std::string_view::npos;
    if (one_word) ids.push_back(normalize_msg_id(word));
    return ids;
  }
  // "<id>" tokens in order; parenthesised comments (which may nest and hold
  // brackets) and quoted strings between them are skipped.
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '(') {
      int depth = 0;
      for (; i < value.size(); ++i) {
        if (value[i] == '\\') {
          ++i;
        } else if (value[i] == '(') {
          ++depth;
        } else if (value[i] == ')' && --depth == 0) {
          break;
        }
      }
      ++i;
    } else if (c == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '<') {
      const std::size_t close = value.find('>', i + 1);
      if (close == std::string_view::npos) break;
      std::string id = normalize_msg_id(value.substr(i + 1, close - i - 1));
      if (!id.empty() && id != "<>") ids.push_back(std::move(id));
      i = close + 1;
    } else {
      ++i;
    }
  }
  return ids;
}

std::vector<db::AddressEntry> extract_addresses(std::string_view header_value) {
  std::vector<db::AddressEntry> out;
  const std::string text(header_value);
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(gmime_parser_options(), text.c_str()));
  append_addresses(list.get(), out);
  return out;
}

util::Result<ParsedRawMessage, std::string> parse_raw_rfc5322_message(
    std::string_view raw, std::string_view account_id, std::string_view folder_id, std::uint32_t imap_uid,
    std::uint32_t uid_validity, std::optional<std::uint64_t> modseq, std::int64_t received_at, bool is_unread,
    bool is_starred, bool is_answered, const core_v2::blob_store::BlobStore& blobs,
    const MessageStoreLimits& limits) {
  GMimeParserOptions* options = gmime_parser_options();
  // Read in place: the raw bytes outlive the message built over them.
  GObjectPtr<GMimeStream> stream(smtp_client::new_span_stream(raw.data(), raw.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  if (!message) return util::err(std::string(kMimeParseError));
  GMimeMessage* m = message.get();
  GMimeObject* mo = GMIME_OBJECT(m);

  ParsedRawMessage parsed;
  db::UpsertMessageInput& in = parsed.input;
  in.account_id = std::string(account_id);
  in.folder_id = std::string(folder_id);
  in.imap_uid = imap_uid;
  in.uid_validity = uid_validity;
  in.modseq = modseq;
  in.received_at = received_at;
  in.is_unread = is_unread;
  in.is_starred = is_starred;
  in.is_answered = is_answered;
  in.body_fetched = true;
  in.size_bytes = static_cast<std::int64_t>(raw.size());

  // Addresses: the first From entry names the sender.
  const auto from = addresses_of(m, GMIME_ADDRESS_TYPE_FROM);
  if (!from.empty()) {
    in.from_name = from.front().name;
    in.from_email = from.front().email;
  }
  in.to = addresses_of(m, GMIME_ADDRESS_TYPE_TO);
  in.cc = addresses_of(m, GMIME_ADDRESS_TYPE_CC);
  in.bcc = addresses_of(m, GMIME_ADDRESS_TYPE_BCC);
  in.reply_to = addresses_of(m, GMIME_ADDRESS_TYPE_REPLY_TO);

  in.subject = std::string(util::trim(valid(g_mime_message_get_subject(m))));

  // An absent Message-ID gives none; a blank one an empty text.
  if (const char* header = g_mime_object_get_header(mo, "Message-ID")) {
    const char* id = g_mime_message_get_message_id(m);
    in.message_id_hdr = normalize_msg_id(valid(id != nullptr ? id : header));
  }
  if (const char* irt = g_mime_object_get_header(mo, "In-Reply-To")) {
    auto ids = header_value_to_msg_ids(valid(irt));
    if (!ids.empty()) in.in_reply_to = std::move(ids.front());
  }
  if (const char* refs = g_mime_object_get_header(mo, "References")) {
    in.references = header_value_to_msg_ids(valid(refs));
  }
  if (GDateTime* date = g_mime_message_get_date(m)) in.sent_at = g_date_time_to_unix(date);

  // Bodies. A message with only one of the two gets the other by conversion.
  const MimeLayout layout = walk(g_mime_message_get_mime_part(m));
  std::optional<std::string> html;
  if (layout.html != nullptr) html = text_of(layout.html);
  // Only a text body: its HTML is made from the text when sanitised.
  const bool html_from_text = layout.html == nullptr && layout.text != nullptr;
  if (layout.text != nullptr) {
    in.body_text = text_of(layout.text);
  } else if (html) {
    in.body_text = html_to_text(*html);
  }

  // Attachments, numbered from 1 in the walk's order.
  std::vector<sanitize::InlineImagePart> inline_parts;
  std::uint64_t counter = 0;
  std::uint64_t blob_bytes = 0;
  std::size_t parts_left_out = 0;
  std::size_t blobs_left_out = 0;
  for (GMimeObject* part : layout.attachments) {
    if (counter >= limits.max_parts) {
      // Past the limit a part is not even decoded, so the work stays linear.
      parts_left_out = layout.attachments.size() - counter;
      break;
    }
    db::AttachmentDto a;
    // Time-ordered: the attachments' key index then grows at its end, where
    // random ids put each new row on a page of their own across the whole
    // index, every such page written again at each commit.
    a.id = util::uuid_v7();
    a.part_id = std::to_string(++counter);
    a.filename = core_v2::fs_safe::sanitize_filename(attachment_name(part));
    a.mime_type = mime_type_of(part, a.filename);
    std::string content = decoded_content(part);
    a.size_bytes = content.size();
    const char* cid = g_mime_object_get_content_id(part);
    if (!is_blank_c(cid)) {
      a.content_id = valid(cid);
      a.is_inline = true;
    } else {
      const char* disposition = g_mime_object_get_disposition(part);
      a.is_inline = disposition != nullptr && util::eq_ignore_ascii_case(util::trim(disposition), "inline");
    }
    if (!content.empty() && content.size() <= kMaxBlobBytes && content.size() > limits.max_blob_bytes - blob_bytes) {
      ++blobs_left_out;  // described, but its content no longer fits this message's share of the store
    } else if (!content.empty() && content.size() <= kMaxBlobBytes) {
      blob_bytes += content.size();
      if (auto meta = put_blob(blobs, content)) {
        a.sha256_hex = std::move(meta->sha256_hex);
        a.local_blob_relpath = std::move(meta->relpath);
        a.is_downloaded = true;
      }
    }
    if (a.content_id && content.size() <= kMaxInlineImageBytes) {
      inline_parts.push_back({*a.content_id, a.mime_type, std::vector<std::uint8_t>(content.begin(), content.end())});
    }
    in.attachments.push_back(std::move(a));
  }

  // HTML made from a text is ours and holds no markup but line breaks: its
  // sanitised form is written directly, unless an inline image could be put
  // into it (a text that holds `src="cid:`) or the parser would change some
  // of its characters.
  if (html_from_text && in.body_text.find("src=\"cid:") == std::string::npos) {
    in.body_html_sanitized = plain_text_to_sanitized_html(in.body_text);
  }
  if (html_from_text && !in.body_html_sanitized) html = plain_text_to_html(in.body_text);
  if (html) {
    auto sanitized = sanitize::sanitize_email_html_with_inline_images(*html, inline_parts);
    in.body_html_sanitized = std::move(sanitized.html);
    in.remote_images_count = static_cast<std::int64_t>(sanitized.remote_count);
  }
  if (in.body_html_sanitized && util::is_blank(in.body_text)) in.body_text = strip_markup(*in.body_html_sanitized);
  in.snippet = make_snippet(in.body_text);
  if (parts_left_out > 0 || blobs_left_out > 0) {
    const std::string note = left_out_note(parts_left_out, limits.max_parts, blobs_left_out, limits.max_blob_bytes);
    if (in.body_html_sanitized) *in.body_html_sanitized += "<p>" + escape_html_text(note) + "</p>";
    if (!in.body_text.empty() && in.body_text.back() != '\n') in.body_text += '\n';
    in.body_text += (in.body_text.empty() ? "" : "\n") + note;
  }

  if (raw.size() <= kMaxBlobBytes) {
    if (auto meta = put_blob(blobs, raw)) in.raw_eml_relpath = std::move(meta->relpath);
  }
  return parsed;
}

}  // namespace mail_v2::mime
