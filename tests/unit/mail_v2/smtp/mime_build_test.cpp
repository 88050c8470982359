// Outgoing message building: the refusals in their order, the header block, the
// MIME structure read back with GMime, and the address check.

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail_v2/smtp/smtp_client.hpp"
#include "util/utf8.hpp"

namespace sc = mail_v2::smtp_client;
using mail_v2::db::AddressEntry;

namespace {

// The defaults form a message that builds without error, so each test changes only the fields it
// is about.
struct Input {
  AddressEntry sender{"Alice", "alice@example.org"};
  std::vector<AddressEntry> to{{"Bob", "bob@example.net"}};
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::string subject = "Hello";
  std::string text = "Body text";
  std::string html = "<p>Body</p>";
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<sc::MimeAttachmentPayload> attachments;
};

util::Result<sc::BuiltMimeMessage, std::string> build(const Input& in) {
  return sc::build_mime_message(in.sender, in.to, in.cc, in.bcc, in.subject, in.text, in.html, in.in_reply_to,
                                in.references, in.attachments);
}

// Repeatable filler that looks like binary data. 131 is odd, so all 256 byte values, CR, LF and
// NUL among them, appear before the pattern repeats: seed 1 gives 1, 132, 7 (263 - 256). Different
// seeds keep two attachments of equal size distinguishable.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return v;
}

// The header block: names in order, values unfolded (with their raw spacing).
std::vector<std::pair<std::string, std::string>> headers_of(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  // Offset of the line end that closes the last header. After that header is read, pos is end + 2
  // and the loop stops before the body.
  const auto end = raw.find("\r\n\r\n");
  std::size_t pos = 0;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    // A line starting with a blank continues the header before it. Only the line break is dropped,
    // so the blank stays in the joined value.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      out.back().second += line;
      continue;
    }
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  for (auto& [n, v] : headers_of(raw)) names.push_back(n);
  return names;
}

// Gives the first header with exactly this name, case included. An empty value and an absent
// header stay distinct: "" against nullopt.
std::optional<std::string> header(const std::string& raw, const std::string& name) {
  for (auto& [n, v] : headers_of(raw))
    if (n == name) return v;
  return std::nullopt;
}

// The ASSERT macros return from this helper only; the calling test records the failure and carries
// on. The 998 limit leaves out the CRLF, as in RFC 5322, hence lf - 1 - start.
void expect_crlf_and_short_lines(const std::string& raw) {
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto lf = raw.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "last line has no line end";
    // Must come before the next check: with a line feed at offset 0, lf - 1 would wrap around.
    ASSERT_GT(lf, start) << "bare LF at " << lf;
    ASSERT_EQ(raw[lf - 1], '\r') << "bare LF at " << lf;
    ASSERT_LE(lf - 1 - start, 998u) << "line over 998 bytes at " << start;
    start = lf + 1;
  }
}

// A message parsed back with GMime; released with the holder.
struct Parsed {
  // Stays null when GMime can't parse the text, which the destructor allows for; body() needs it
  // set.
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& raw) {
    g_mime_init();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    msg = g_mime_parser_construct_message(p, nullptr);
    // Drops only the references taken here; the parser holds its own on the stream until it goes.
    g_object_unref(p);
    g_object_unref(s);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  // The part still belongs to the message, so the pointer must not be released or used after this
  // holder is gone.
  GMimeObject* body() const { return g_mime_message_get_mime_part(msg); }
};

// Type and subtype without parameters: "text/plain; charset=utf-8" gives "text/plain". GMime
// allocates the string, so it is copied and then freed.
std::string type_of(GMimeObject* o) {
  char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string s(t);
  g_free(t);
  return s;
}

// Writing the wrapper to a stream undoes the transfer encoding, so callers compare the original
// bytes. The byte array belongs to the memory stream and has to be copied before the stream is
// released.
std::string decoded_content(GMimeObject* o) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, mem);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string s(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return s;
}

// Most cases break two rules at once, and the error must be that of the earlier check: no
// recipient, then total size, then the sender's address, then the recipients' addresses. Swapping
// two checks in the builder changes the reported text.
TEST(MimeBuild, RefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Input&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no recipient, attachments over the limit",
       [](Input& in) {
         // Cc and Bcc are empty by default, so clearing To leaves no recipient at all.
         in.to.clear();
         in.attachments.push_back({"big.bin", "application/octet-stream", bytes_of(sc::kMaxAttachmentBytes + 1)});
       },
       "Indiquez au moins un destinataire avant l'envoi."},
      {"one byte over the limit in two files, bad sender",
       [](Input& in) {
         in.sender.email = "not an address";
         // Each file alone is under the limit, but (max - 10) + 11 = max + 1, so only a check on
         // the sum refuses this.
         in.attachments.push_back({"a", "text/plain", bytes_of(sc::kMaxAttachmentBytes - 10)});
         in.attachments.push_back({"b", "text/plain", bytes_of(11)});
       },
       "La taille totale des pieces jointes depasse la limite de 35 Mo."},
      {"bad sender before a bad recipient",
       [](Input& in) {
         // The error quotes the address with its outer blanks trimmed but otherwise as given.
         in.sender.email = "  alice@@example.org ";
         in.to = {{"", "x"}};
       },
       "Adresse e-mail invalide : alice@@example.org"},
      {"first bad recipient, Bcc included",
       [](Input& in) {
         // The valid To entry and the first Bcc entry pass, the second Bcc entry is reported, and
         // "worse" must not appear in the error.
         in.bcc = {{"", "ok@example.org"}, {"", " bad<@example.org "}, {"", "worse"}};
       },
       "Adresse e-mail invalide : bad<@example.org"},
  };
  for (const auto& c : cases) {
    Input in;
    c.change(in);
    auto r = build(in);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(MimeBuild, AttachmentsExactlyAtTheLimitAreAcceptedAndReadBackUnchanged) {
  Input in;
  // Integer division may leave a remainder; the third file takes it, so the three sizes add up to
  // the limit exactly.
  const std::size_t third = sc::kMaxAttachmentBytes / 3;
  in.attachments.push_back({"un.pdf", "application/pdf", bytes_of(third, 1)});
  in.attachments.push_back({"Résumé été.txt", "text/plain; charset=utf-8", bytes_of(third, 2)});
  in.attachments.push_back({"trois", "nonsense", bytes_of(sc::kMaxAttachmentBytes - 2 * third, 3)});
  auto r = build(in);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_crlf_and_short_lines(r->raw);

  Parsed p(r->raw);
  ASSERT_NE(p.msg, nullptr);
  GMimeObject* top = p.body();
  ASSERT_EQ(type_of(top), "multipart/mixed");
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  // One part for the two bodies plus three attachments. The bodies come first, which is why
  // attachment i is read at index i + 1 below.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
  EXPECT_EQ(type_of(g_mime_multipart_get_part(mixed, 0)), "multipart/alternative");
  const char* names[] = {"un.pdf", "Résumé été.txt", "trois"};
  const char* types[] = {"application/pdf", "text/plain", "application/octet-stream"};
  for (int i = 0; i < 3; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
    EXPECT_EQ(type_of(part), types[i]);
    EXPECT_STREQ(g_mime_object_get_disposition(part), "attachment");
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), names[i]);
    EXPECT_EQ(g_mime_object_get_header(part, "Content-ID"), nullptr);
    const auto& data = in.attachments[i].data;
    EXPECT_EQ(decoded_content(part), std::string(data.begin(), data.end())) << names[i];
  }
  // Non-ASCII file names are written in the RFC 2231 form.
  EXPECT_NE(r->raw.find("filename*=UTF-8''R%C3%A9sum%C3%A9"), std::string::npos);
}

// Feeds line breaks, blanks and a repeated address through one build, then checks the written
// headers, the envelope and the parsed message separately. A Bcc address may show up only in the
// envelope.
TEST(MimeBuild, HeaderBlockOrderAndBccOnlyInTheEnvelope) {
  Input in;
  in.sender = {"Alice", " ALICE@Example.ORG "};
  in.to = {{"\r\n \n", "bob@example.net"}, {"Zoë Été", " carol@example.net"}};
  in.cc = {{"", "dave@example.net"}};
  // "bob" is also in To, so the envelope must list him once, at his first position. "eve" is in no
  // other list, so any trace of her in the raw text comes from Bcc.
  in.bcc = {{"", "eve@example.net"}, {"", "bob@example.net"}};
  // With the line break removed, "Bcc:" stays inside the subject text instead of starting a header
  // of its own.
  in.subject = "Hi\r\nBcc: x@y.test";
  in.in_reply_to = "  <parent@x>\r\n ";
  // Entries that are empty or hold only line breaks are skipped, and the rest are joined with one
  // space.
  in.references = {"<a@x>", "", "\r\n", "<b@x>"};
  auto r = build(in);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_crlf_and_short_lines(r->raw);

  EXPECT_EQ(header_names(r->raw),
            (std::vector<std::string>{"From", "Message-ID", "User-Agent", "Subject", "To", "Cc", "In-Reply-To",
                                      "References", "MIME-Version", "Date", "Content-Type"}));
  EXPECT_EQ(header(r->raw, "User-Agent"), "PellmoraMail/2.0.1");
  EXPECT_EQ(header(r->raw, "Subject"), "HiBcc: x@y.test");
  EXPECT_EQ(header(r->raw, "In-Reply-To"), "<parent@x>");
  EXPECT_EQ(header(r->raw, "References"), "<a@x> <b@x>");
  EXPECT_EQ(header(r->raw, "MIME-Version"), "1.0");
  EXPECT_EQ(r->raw.find("eve@"), std::string::npos);
  EXPECT_EQ(r->raw.find("\r\nBcc:"), std::string::npos);

  // Message-ID: a version 7 UUID at the sender's domain, case kept, blank gone.
  ASSERT_EQ(header(r->raw, "Message-ID"), r->message_id);
  EXPECT_TRUE(r->message_id.starts_with("<")) << r->message_id;
  EXPECT_TRUE(r->message_id.ends_with("@Example.ORG>")) << r->message_id;
  // "<", 36 characters of UUID, "@", 11 for "Example.ORG" and ">" make 50.
  EXPECT_EQ(r->message_id.size(), 1 + 36 + 1 + 11 + 1);
  // The version digit is at offset 14 of a UUID (8 digits, dash, 4 digits, dash); the opening "<"
  // moves it to 15.
  EXPECT_EQ(r->message_id[15], '7');

  EXPECT_EQ(r->envelope.from, "ALICE@Example.ORG");
  // Order is To, Cc, Bcc, with addresses trimmed and the second "bob" dropped.
  EXPECT_EQ(r->envelope.to, (std::vector<std::string>{"bob@example.net", "carol@example.net", "dave@example.net",
                                                      "eve@example.net"}));

  Parsed p(r->raw);
  InternetAddressList* to = g_mime_message_get_to(p.msg);
  ASSERT_EQ(internet_address_list_length(to), 2);
  // A name of only line breaks and blanks gives no display name.
  const char* first_name = internet_address_get_name(internet_address_list_get_address(to, 0));
  EXPECT_TRUE(first_name == nullptr || *first_name == 0) << first_name;
  EXPECT_NE(r->raw.find("\r\nTo: bob@example.net, "), std::string::npos);
  EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 1)), "Zoë Été");
  EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(to, 1))),
               "carol@example.net");
  EXPECT_EQ(internet_address_list_length(g_mime_message_get_bcc(p.msg)), 0);
}

// Values made only of blanks and line breaks must act like absent ones: the second case expects
// the same result as the first, with no In-Reply-To or References header. Subject differs, since
// it is written even when empty.
TEST(MimeBuild, OptionalHeadersAndFallbackDomain) {
  struct Case {
    std::string sender_email;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {"alice@example.org", std::nullopt, {}, "example.org"},
      {"alice@example.org", std::string(" \r\n "), {" ", "\r\n", ""}, "example.org"},
  };
  for (const auto& c : cases) {
    Input in;
    in.sender.email = c.sender_email;
    in.in_reply_to = c.in_reply_to;
    in.references = c.references;
    in.subject = "";
    auto r = build(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(header(r->raw, "In-Reply-To"), std::nullopt);
    EXPECT_EQ(header(r->raw, "References"), std::nullopt);
    EXPECT_EQ(header(r->raw, "Subject"), "") << "an empty subject still gives a Subject header";
    EXPECT_TRUE(r->message_id.ends_with("@" + c.domain + ">")) << r->message_id;
  }
  EXPECT_EQ(sc::kFallbackMessageIdDomain, "pellmora.local");
}

TEST(MimeBuild, BodiesAndStructureWithoutAttachments) {
  struct Case {
    std::string text, html, want_text, want_html;
  };
  // An empty or blank text part becomes a single space. Blank HTML is replaced by a page made from
  // the text, with &, < and > escaped and each line feed turned into <br>, while quotes stay as
  // they are. HTML with content passes through unchanged.
  const std::vector<Case> cases = {
      {"", "<b>x</b>", " ", "<b>x</b>"},
      {"a < b & c > d\nnext \"q\"\r", " \n ", "a < b & c > d\nnext \"q\"\r",
       "<!doctype html><html><body><p>a &lt; b &amp; c &gt; d<br>next \"q\"\r</p></body></html>"},
      {"  ", "", " ", "<!doctype html><html><body><p> </p></body></html>"},
      {".leading dot\nline", "<p>été</p>", ".leading dot\nline", "<p>été</p>"},
  };
  for (const auto& c : cases) {
    Input in;
    in.text = c.text;
    in.html = c.html;
    auto r = build(in);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_crlf_and_short_lines(r->raw);
    Parsed p(r->raw);
    ASSERT_EQ(type_of(p.body()), "multipart/alternative");
    GMimeMultipart* alt = GMIME_MULTIPART(p.body());
    // Plain text comes before HTML because multipart/alternative lists its parts from least to
    // most preferred.
    ASSERT_EQ(g_mime_multipart_get_count(alt), 2);
    GMimeObject* t = g_mime_multipart_get_part(alt, 0);
    GMimeObject* h = g_mime_multipart_get_part(alt, 1);
    EXPECT_EQ(type_of(t), "text/plain");
    EXPECT_EQ(type_of(h), "text/html");
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(t, "charset"), "utf-8");
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(h, "charset"), "utf-8");
    // Line ends travel as CRLF; the decoded text is compared with LF.
    auto lf = [](std::string s) {
      std::string o;
      // Drops a CR only when an LF follows, so "a\r\nb\r" becomes "a\nb\r". The lone CR that ends
      // the second case's text has to survive for the comparison to hold.
      for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o += s[i];
      return o;
    };
    EXPECT_EQ(lf(decoded_content(t)), c.want_text);
    EXPECT_EQ(lf(decoded_content(h)), c.want_html);
  }
}

TEST(MimeBuild, UnusableMimeTypesBecomeOctetStream) {
  struct Case {
    std::string given, want;
  };
  // A type with a line break is refused as a whole, even when the break sits inside a quoted
  // parameter, as are one without a slash and multipart/mixed. Valid parameters don't cause a
  // refusal; type_of just leaves them out.
  const std::vector<Case> cases = {
      {"text/plain\r\nX-Evil: 1", "application/octet-stream"},
      {"nonsense", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"multipart/mixed", "application/octet-stream"},
      {"image/png; name=\"a\nb\"", "application/octet-stream"},
      {"text/plain; charset=\"utf-8\"", "text/plain"},
      {"Application/PDF", "application/pdf"},
  };
  for (const auto& c : cases) {
    Input in;
    // The name carries a line break too. It must lose only the CR and LF and remain one file name,
    // as the last check of the loop confirms.
    in.attachments.push_back({"f\r\nX-Injected: 1.bin", c.given, bytes_of(100)});
    auto r = build(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->raw.find("\r\nX-Evil"), std::string::npos);
    EXPECT_EQ(r->raw.find("\r\nX-Injected"), std::string::npos);
    Parsed p(r->raw);
    GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(p.body()), 1);
    std::string got = type_of(part);
    // MIME types compare without regard to case, so either spelling of the accepted type passes.
    // The unsigned char cast is needed because tolower is undefined for negative values.
    for (auto& ch : got) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, c.want) << c.given;
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), "fX-Injected: 1.bin");
  }
}

TEST(MimeBuild, LongHeadersAreFoldedAndNonAsciiEncoded) {
  Input in;
  // The run of 2000 letters has no blank to fold at and exceeds the 998-byte line limit, so the
  // header can only fit if the text itself is split up by encoding.
  in.subject = std::string(2000, 'a') + " Été " + std::string(300, 'b');
  in.to.clear();
  for (int i = 0; i < 60; ++i) in.to.push_back({"Destinataire Numéro " + std::to_string(i), "user" + std::to_string(i) + "@example.org"});
  auto r = build(in);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_crlf_and_short_lines(r->raw);
  const auto head = r->raw.substr(0, r->raw.find("\r\n\r\n"));
  // Reading as unsigned char matters: where char is signed, bytes from 0x80 up would be negative
  // and pass the comparison.
  for (unsigned char c : head) EXPECT_LT(c, 0x80) << "raw 8-bit byte in the header block";
  Parsed p(r->raw);
  // Decoding must restore the subject exactly, so no blank may be lost or added where it was
  // split.
  EXPECT_EQ(std::string(g_mime_message_get_subject(p.msg)), in.subject);
  EXPECT_EQ(internet_address_list_length(g_mime_message_get_to(p.msg)), 60);
}

TEST(MimeBuild, AddressCheck) {
  struct Case {
    std::string email;
    bool ok;
  };
  // Outer blanks are trimmed before the check, but a blank or control character inside is refused.
  // One-label domains, address literals and non-ASCII local parts pass; quoted local parts, empty
  // labels and a label starting with a dash do not. The explicit length of 9 keeps the NUL in the
  // string, which would otherwise end at "a".
  const std::vector<Case> cases = {
      {"a@b", true},
      {"first.last+tag@sub.example.org", true},
      {"  padded@example.org \t", true},
      {"josé@exemple.fr", true},
      {"x@[127.0.0.1]", true},
      {"a\r@b.org", false},
      {"a@b\n.org", false},
      {"a\nb@c.org", false},
      {std::string("a\0b@c.org", 9), false},
      {"a b@c.org", false},
      {"<a@b.org>", false},
      {"a@b.org>", false},
      {"a@b@c.org", false},
      {"@b.org", false},
      {"a@", false},
      {"ab.org", false},
      {"", false},
      {"a..b@c.org", false},
      {".a@c.org", false},
      {"a@-c.org", false},
      {"a@c..org", false},
      {"\"quoted\"@c.org", false},
      {"a,b@c.org", false},
      {"a@c.org;x", false},
      {"a\x7f@c.org", false},
  };
  for (const auto& c : cases) {
    auto r = sc::to_smtp_mailbox(AddressEntry{"", c.email});
    EXPECT_EQ(r.ok(), c.ok) << "[" << c.email << "]";
    // Compares the text only when the refusal was expected and did happen; a wrong verdict is
    // already recorded above.
    if (!c.ok && !r.ok()) {
      std::string trimmed(util::trim(c.email));
      EXPECT_EQ(r.error(), "Adresse e-mail invalide : " + trimmed);
    }
  }
  // The length 15 takes in the NUL and the trailing blank. CR, LF and NUL are removed and the
  // outer blanks trimmed, while the blank inside the name stays.
  auto named = sc::to_smtp_mailbox(AddressEntry{std::string(" \r\nBob\0 Smith\n ", 15), "bob@x.org"});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->name, "Bob Smith");
  // strip_crlf alone removes CR, LF and NUL but keeps the outer blanks, so trimming is a separate
  // step.
  EXPECT_EQ(sc::strip_crlf(std::string(" a\r\nb\0c \n", 9)), " abc ");
}

}  // namespace
