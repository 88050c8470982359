/*
 * Parses raw e-mail messages into the record stored for each message and checks both that record
 * and the files left in the blob store. The fixture gives each test its own temporary store, a
 * parse call with fixed folder data, and a check of the stored files. Messages come from sample
 * files or are assembled by small builders, which allow sizes exactly at a limit and one byte
 * above it. The first tests cover identifiers, addresses and charsets on their own, since whole
 * messages depend on them. The last ones cover limits and odd input.
 */
#include "mail_v2/mime/message_parse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "core_v2/fs_safe.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
namespace mm = mail_v2::mime;
using mail_v2::db::AddressEntry;
using mail_v2::db::AttachmentDto;
using mail_v2::db::UpsertMessageInput;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a missing sample shows up as a message the parser refuses.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& name) {
  return read_file(fs::path(PM_SOURCE_DIR) / "tests/unit/mail_v2/mime/eml" / name);
}

// Base64 in lines of 76 characters.
std::string base64(std::string_view bytes) {
  const std::string flat = util::base64_encode(bytes);
  std::string out;
  // 76 is a multiple of four, so no group of characters is split between lines. Empty input gives
  // no line at all, which is how file_part makes an empty attachment.
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

class MessageParseTest : public ::testing::Test {
 protected:
  // The order of these members matters: root is built from tmp, and blobs from root. They are
  // destroyed in reverse, so the directory outlives the store.
  pm_test::TempDir tmp{"pm-parse-"};
  fs::path root = fs::path(tmp.path()) / "blobs";
  core_v2::blob_store::BlobStore blobs{root};
  // Tests look into root even when nothing was stored, and that would fail if the directory did
  // not exist.
  void SetUp() override { fs::create_directories(root); }

  // The fixed values are UID 42, UIDVALIDITY 7 and modseq 99, with the message unread, not starred
  // and answered. A failure is recorded and an empty record returned, because the ASSERT macros
  // cannot be used in a function that returns a value.
  UpsertMessageInput parse(const std::string& raw) {
    auto r = mm::parse_raw_rfc5322_message(raw, "acc-1", "fold-1", 42, 7, 99, 1'700'000'000, true, false, true, blobs);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(r->input) : UpsertMessageInput{};
  }

  // Every file of the blob store: named by the digest of its bytes, mode 0600.
  std::vector<fs::path> check_blob_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // The walk also meets the two-character directories, which are not blobs.
      if (!e.is_regular_file()) continue;
      files.push_back(e.path());
      const std::string bytes = read_file(e.path());
      const std::string digest = core_v2::fs_safe::bytes_to_hex(core_v2::fs_safe::sha256_bytes(bytes));
      EXPECT_EQ(e.path().filename(), digest);
      // The directory is named by the first two hex digits of the digest.
      EXPECT_EQ(e.path().parent_path().filename(), digest.substr(0, 2));
      struct stat st {};
      EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
      // The mask drops the file type but keeps the set-ID and sticky bits, so those must be clear
      // as well.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    return files;
  }
};

// ---------------------------------------------------------------------------
// Identifiers and addresses.

TEST(NormalizeMsgId, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Outer white space is trimmed, then a bracket is added only on a side that lacks one. So "<"
  // has its opening bracket and becomes "<>", and <<id1>> is unchanged. A blank value stays empty
  // and does not become "<>".
  const std::vector<Case> cases = {
      {"id1", "<id1>"},          {"  <id1>  ", "<id1>"}, {"<<id1>>", "<<id1>>"}, {"<id1", "<id1>"},
      {"id1>", "<id1>"},         {"   ", ""},             {"", ""},               {"\t<a@b>\r\n", "<a@b>"},
      {"<>", "<>"},              {"<", "<>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::normalize_msg_id(c.in), c.out) << "[" << c.in << "]";
}

TEST(HeaderValueToMsgIds, Cases) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  // Identifiers in comments and quoted strings do not count, and an empty <> is skipped. Without
  // any bracket the value is accepted only when it is a single word: bare@x is, "two words" is
  // not. An opening bracket that is never closed gives nothing.
  const std::vector<Case> cases = {
      {"<a@x>", {"<a@x>"}},
      {"<a@x> <b@x>", {"<a@x>", "<b@x>"}},
      {"<a@x>\r\n\t<b@x>", {"<a@x>", "<b@x>"}},
      {"<r1@x> <> <r2@x>", {"<r1@x>", "<r2@x>"}},
      {"< a@x >", {"<a@x>"}},
      {"<a@x> (comment <c@x>) \"quoted <q@x>\" <b@x>", {"<a@x>", "<b@x>"}},
      {"Your message of Tuesday <m@x>", {"<m@x>"}},
      {"bare@x", {"<bare@x>"}},
      {"two words", {}},
      {"   ", {}},
      {"<unclosed@x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::header_value_to_msg_ids(c.in), c.out) << c.in;
}

TEST(ExtractAddresses, Cases) {
  struct Case {
    const char* in;
    std::vector<AddressEntry> out;
  };
  // Groups are flattened into their members, and an entry without an address is dropped together
  // with its name. Addresses are lowered for ASCII letters only, so the accented capital in the
  // sixth row stays while X.test becomes x.test.
  const std::vector<Case> cases = {
      {"\"Alice M.\" <Alice@Example.TEST>", {{"Alice M.", "alice@example.test"}}},
      {"a@x.test, B <B@X.TEST>", {{"", "a@x.test"}, {"B", "b@x.test"}}},
      {"Team: one@x.test, \"Two\" <two@x.test>;, after@x.test",
       {{"", "one@x.test"}, {"Two", "two@x.test"}, {"", "after@x.test"}}},
      {"Empty group:;", {}},
      {"Nobody <>, ok@x.test", {{"", "ok@x.test"}}},
      {"=?UTF-8?Q?=C3=89lise?= <\xC3\x89lise@X.test>", {{"\xC3\x89lise", "\xC3\x89lise@x.test"}}},
      {"  Spaced Name   <  sp@x.test  >", {{"Spaced Name", "sp@x.test"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto got = mm::extract_addresses(c.in);
    // The loop below indexes both lists, so their sizes must agree first.
    ASSERT_EQ(got.size(), c.out.size()) << c.in;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.out[i].name) << c.in;
      EXPECT_EQ(got[i].email, c.out[i].email) << c.in;
    }
  }
}

TEST(ConvertToUtf8, CharsetsAndInvalidBytes) {
  EXPECT_EQ(mm::convert_to_utf8("caf\xe9", "ISO-8859-1"), "caf\u00e9");
  EXPECT_EQ(mm::convert_to_utf8("caf\xe9", "latin1"), "caf\u00e9");
  EXPECT_EQ(mm::convert_to_utf8("\x80", "windows-1252"), "\u20ac");
  EXPECT_EQ(mm::convert_to_utf8("ok\xff", "utf-8"), "ok\uFFFD");
  EXPECT_EQ(mm::convert_to_utf8("a\x81z", "windows-1252"), "a\uFFFDz");  // 0x81 is unassigned
  // A character of three bytes cut after two gives one replacement character, not one for each
  // byte.
  EXPECT_EQ(mm::convert_to_utf8("\xe3\x81", "UTF-8"), "\uFFFD");
  EXPECT_EQ(mm::convert_to_utf8("\x82\xa0", "shift_jis"), "\u3042");
  EXPECT_EQ(mm::convert_to_utf8("\x82", "shift_jis"), "\uFFFD");  // cut short
  // Without a usable charset, text that is valid UTF-8 is kept as it is. Otherwise the bytes are
  // read one by one, so 0xE9 gives the accented letter under both an empty and an unknown name.
  EXPECT_EQ(mm::convert_to_utf8("\xc3\xa9t\xc3\xa9", ""), "\u00e9t\u00e9");
  EXPECT_EQ(mm::convert_to_utf8("\xe9t\xe9", ""), "\u00e9t\u00e9");
  EXPECT_EQ(mm::convert_to_utf8("\xe9t\xe9", "x-no-such-charset"), "\u00e9t\u00e9");
  EXPECT_EQ(mm::convert_to_utf8("+AOk-", "utf-7"), "\u00e9");
}

// ---------------------------------------------------------------------------
// Whole messages.

TEST_F(MessageParseTest, AlternativeWithCidImageIsInlinedAndListed) {
  const std::string raw = fixture("alternative_cid.eml");
  const auto m = parse(raw);
  EXPECT_EQ(m.account_id, "acc-1");
  EXPECT_EQ(m.folder_id, "fold-1");
  EXPECT_EQ(m.imap_uid, 42u);
  EXPECT_EQ(m.uid_validity, 7u);
  EXPECT_EQ(m.modseq, 99u);
  EXPECT_EQ(m.received_at, 1'700'000'000);
  EXPECT_TRUE(m.is_unread);
  EXPECT_FALSE(m.is_starred);
  EXPECT_TRUE(m.is_answered);
  EXPECT_FALSE(m.is_pinned);
  // The parser assigns no id to the message itself, while each attachment below gets one.
  EXPECT_FALSE(m.id);
  EXPECT_TRUE(m.body_fetched);
  EXPECT_FALSE(m.remote_images_allowed);
  EXPECT_EQ(m.kesto_status, "none");
  // The size is that of the raw message, not of the decoded bodies.
  EXPECT_EQ(m.size_bytes, static_cast<std::int64_t>(raw.size()));

  EXPECT_EQ(m.from_name, "Alice Martin");
  EXPECT_EQ(m.from_email, "alice@example.test");
  ASSERT_EQ(m.to.size(), 1u);
  EXPECT_EQ(m.to[0].email, "bob@example.test");
  EXPECT_EQ(m.subject, "Photo du chantier");
  EXPECT_EQ(m.message_id_hdr, "<alt-cid@example.test>");
  EXPECT_EQ(m.sent_at, 1772529300);  // 10:15 at +01:00
  EXPECT_EQ(m.body_text, "Voici la photo.");
  EXPECT_EQ(m.snippet, "Voici la photo.");

  ASSERT_TRUE(m.body_html_sanitized);
  // The cid: reference is replaced by the image's own data, so the body shows it without another
  // lookup.
  EXPECT_NE(m.body_html_sanitized->find("<img src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos)
      << *m.body_html_sanitized;
  EXPECT_EQ(m.body_html_sanitized->find("cid:"), std::string::npos);
  // The remote address is moved out of src into another attribute, so displaying the body does not
  // fetch it. Only such images are counted, not the inlined one.
  EXPECT_NE(m.body_html_sanitized->find("data-pm-remote-src=\"https://tracker.example.test/p.gif\""),
            std::string::npos);
  EXPECT_EQ(m.remote_images_count, 1);

  // Being shown in the body does not take the image off the attachment list.
  ASSERT_EQ(m.attachments.size(), 1u);
  const AttachmentDto& a = m.attachments[0];
  EXPECT_EQ(a.part_id, "1");
  EXPECT_EQ(a.content_id, "photo1@example.test");
  EXPECT_TRUE(a.is_inline);
  EXPECT_EQ(a.filename, "photo.png");
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.size_bytes, 70u);
  EXPECT_TRUE(a.is_downloaded);
  // Both optionals are read on the next line, so the test has to stop here if either is empty.
  ASSERT_TRUE(a.sha256_hex && a.local_blob_relpath);
  EXPECT_EQ(*a.local_blob_relpath, a.sha256_hex->substr(0, 2) + "/" + *a.sha256_hex);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '7');  // time-ordered
  EXPECT_TRUE(a.message_id.empty());
  EXPECT_FALSE(a.local_path);

  ASSERT_TRUE(m.raw_eml_relpath);
  // The stored copy is byte for byte the input.
  EXPECT_EQ(read_file(root / *m.raw_eml_relpath), raw);
  // The image and the raw message.
  EXPECT_EQ(check_blob_files().size(), 2u);
}

TEST_F(MessageParseTest, PlainTextGetsAnEscapedHtmlBody) {
  const auto m = parse(fixture("plain_only.eml"));
  EXPECT_EQ(m.body_text, "Tom & Jerry: &lt; means <, &copy; stays.\nSecond line > first.\n");
  ASSERT_TRUE(m.body_html_sanitized);
  // The sanitised form has <br> where plain_text_to_html writes <br/>, and no html or body element
  // around it. The &lt; typed in the text keeps its ampersand escaped, so a reader sees it as
  // typed.
  EXPECT_EQ(*m.body_html_sanitized,
            "Tom &amp; Jerry: &amp;lt; means &lt;, &amp;copy; stays.<br>Second line &gt; first.<br>");
  EXPECT_EQ(m.remote_images_count, 0);
  EXPECT_EQ(m.snippet, "Tom & Jerry: &lt; means <, &copy; stays. Second line > first.");
  EXPECT_EQ(m.sent_at, 1772629200);  // 08:00 at -05:00
  EXPECT_TRUE(m.attachments.empty());
}

TEST_F(MessageParseTest, HtmlOnlyGetsItsTextFromTheHtml) {
  const auto m = parse(fixture("html_only.eml"));
  // The no-break space is kept in the body text, but the snippet turns it into an ordinary space
  // along with the line feeds.
  EXPECT_EQ(m.body_text, "Titre\n\nPremier\u00a0paragraphe & suite.\n\nLigne\nsuivante");
  EXPECT_EQ(m.snippet, "Titre Premier paragraphe & suite. Ligne suivante");
  ASSERT_TRUE(m.body_html_sanitized);
  EXPECT_EQ(m.body_html_sanitized->find("script"), std::string::npos);
  // A missing date or Message-ID gives no value, not zero or an empty string.
  EXPECT_FALSE(m.sent_at);
  EXPECT_FALSE(m.message_id_hdr);
  EXPECT_EQ(m.from_name, "");
  EXPECT_EQ(m.from_email, "news@example.test");
}

TEST_F(MessageParseTest, BlankTextBodyTakesTheSanitisedHtmlWithReferencesDecoded) {
  const auto m = parse(fixture("blank_text_html.eml"));
  // Here the text comes from stripping tags, each of which leaves a space, so the runs of spaces
  // are expected. The snippet is where they collapse.
  EXPECT_EQ(m.body_text, " Tom & Jerry  A<B     fin ");
  EXPECT_EQ(m.snippet, "Tom & Jerry A<B fin");
}

TEST_F(MessageParseTest, AttachmentNamesTypesAndInlineFlags) {
  const auto m = parse(fixture("attachments.eml"));
  EXPECT_EQ(m.body_text, "Corps.");
  struct Want {
    const char* filename;
    const char* mime;
    bool is_inline;
    bool stored;
    std::uint64_t size;
  };
  // Expected values in the order of the parts. An empty attachment is still listed with its name
  // and type, but has no digest and no path.
  const std::vector<Want> want = {
      {"piece-jointe", "application/pdf", false, true, 9},            // blank filename, name ignored
      {"rapport.PDF", "application/pdf", false, true, 16},            // no Content-Type: from the extension
      {"notes", "application/octet-stream", false, true, 12},         // no extension
      {"logo.gif", "image/gif", true, true, 14},                      // Content-ID wins over "attachment"
      {"vide.txt", "text/plain", true, false, 0},                     // empty: no blob
  };
  ASSERT_EQ(m.attachments.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const AttachmentDto& a = m.attachments[i];
    SCOPED_TRACE(a.filename);
    // Part ids are positions in the list, counted from 1.
    EXPECT_EQ(a.part_id, std::to_string(i + 1));
    EXPECT_EQ(a.filename, want[i].filename);
    EXPECT_EQ(a.mime_type, want[i].mime);
    EXPECT_EQ(a.is_inline, want[i].is_inline);
    EXPECT_EQ(a.is_downloaded, want[i].stored);
    EXPECT_EQ(a.sha256_hex.has_value(), want[i].stored);
    EXPECT_EQ(a.local_blob_relpath.has_value(), want[i].stored);
    EXPECT_EQ(a.size_bytes, want[i].size);
  }
  // The angle brackets of the Content-ID header are removed, so the value can be matched with a
  // cid: address.
  EXPECT_EQ(m.attachments[3].content_id, "logo@example.test");
  EXPECT_FALSE(m.attachments[0].content_id);
  // Four attachment blobs and the raw message.
  EXPECT_EQ(check_blob_files().size(), 5u);
}

TEST_F(MessageParseTest, Latin1BodyEncodedSubjectAndIdentifierLists) {
  const auto m = parse(fixture("latin1.eml"));
  // The results are UTF-8, whatever charset the message used.
  EXPECT_EQ(m.subject, "R\u00e9sum\u00e9 de la r\u00e9union");
  EXPECT_EQ(m.from_name, "Andr\u00e9");
  EXPECT_EQ(m.body_text, "Caf\u00e9 cr\u00e8me \u00e0 volont\u00e9.\n");
  EXPECT_EQ(m.in_reply_to, "<first@example.test>");
  EXPECT_EQ(m.references, (std::vector<std::string>{"<r1@example.test>", "<r2@example.test>"}));
  EXPECT_FALSE(m.message_id_hdr);
}

TEST_F(MessageParseTest, AddressHeadersAndBlankIdentifiers) {
  const auto m = parse(fixture("addresses.eml"));
  EXPECT_EQ(m.from_name, "Dana Roe");
  EXPECT_EQ(m.from_email, "dana.roe@example.test");
  // Joins name and address into one string so that a whole list is compared at once; an entry
  // without a name starts with "|".
  const auto emails = [](const std::vector<AddressEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name + "|" + e.email);
    return out;
  };
  EXPECT_EQ(emails(m.to), (std::vector<std::string>{"|one@example.test", "Two|two@example.test",
                                                    "\u00c9lise|elise@example.test"}));
  EXPECT_EQ(emails(m.cc), (std::vector<std::string>{"|cc@example.test"}));
  EXPECT_EQ(emails(m.bcc), (std::vector<std::string>{"|hidden@example.test"}));
  EXPECT_EQ(emails(m.reply_to), (std::vector<std::string>{"Replies|replies@example.test"}));
  EXPECT_EQ(m.subject, "spaced subject");
  // This comparison needs a value to be present: an absent header would give none and fail here.
  EXPECT_EQ(m.message_id_hdr, "");  // present but blank
  EXPECT_FALSE(m.sent_at);          // unparseable date
  EXPECT_FALSE(m.in_reply_to);
  EXPECT_TRUE(m.references.empty());
}

TEST_F(MessageParseTest, EmbeddedMessageIsOneAttachmentAndLaterTextPartsToo) {
  const auto m = parse(fixture("forwarded.eml"));
  EXPECT_EQ(m.message_id_hdr, "<bare-id@example.test>");
  EXPECT_EQ(m.body_text, "Voir ci-dessous.");
  ASSERT_TRUE(m.body_html_sanitized);
  // The HTML inside the forwarded message must not be taken for the body of the outer one.
  EXPECT_EQ(m.body_html_sanitized->find("inner html"), std::string::npos);
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].mime_type, "message/rfc822");
  EXPECT_EQ(m.attachments[0].filename, "piece-jointe");
  EXPECT_TRUE(m.attachments[0].is_inline);
  // The embedded message is stored whole, so its inner parts are found in its blob and not as rows
  // of their own.
  const std::string inner = read_file(root / *m.attachments[0].local_blob_relpath);
  EXPECT_NE(inner.find("inner html is not the body"), std::string::npos);
  EXPECT_EQ(m.attachments[1].mime_type, "text/plain");
  // Once there is a text body, a further text part is kept as an attachment and not appended.
  EXPECT_EQ(read_file(root / *m.attachments[1].local_blob_relpath), "second text part");
}

TEST_F(MessageParseTest, UnreadableBytesGiveTheErrorAndWriteNoBlob) {
  // No bytes, a line that is no header, and control characters.
  for (const std::string& raw : {std::string(), std::string("garbage"), std::string("\x01\x02\x03")}) {
    auto r = mm::parse_raw_rfc5322_message(raw, "a", "f", 1, 1, std::nullopt, 0, false, false, false, blobs);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error(), "Impossible de parser le message MIME.");
  }
  // The store is shared by the three attempts, so this also shows that a refused message leaves no
  // raw copy behind.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(MessageParseTest, HeadersOnlyMessageHasEmptyBodiesButAHtmlDocument) {
  const auto m = parse("Subject: only\r\n\r\n");
  EXPECT_EQ(m.subject, "only");
  EXPECT_EQ(m.body_text, "");
  EXPECT_EQ(m.snippet, "");
  EXPECT_TRUE(m.to.empty());
  EXPECT_EQ(m.from_email, "");
}

TEST_F(MessageParseTest, DeeplyNestedMultipartsDoNotExhaustTheStack) {
  // GMime stops building below 1,024 levels (the part there is an empty
  // multipart); above that nothing must crash.
  for (const int depth : {1000, 20000}) {
    std::string raw = "From: a@x.test\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < depth; ++i) {
      // Each level opens a boundary that is never closed, so the parts nest instead of following
      // each other.
      raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    }
    raw += "Content-Type: text/plain\r\n\r\nfond\r\n";
    const auto m = parse(raw);
    // At 20,000 levels the parse must still succeed, but the text at the bottom is not expected to
    // be found.
    if (depth == 1000) {
      EXPECT_EQ(m.body_text, "fond\n");
    }
  }
}

// ---------------------------------------------------------------------------
// Limits at their edges.

std::string message_with_parts(const std::string& html, const std::vector<std::string>& parts) {
  // Each part must bring its own headers and end with a line end, because the next boundary is
  // added directly behind it. No line of a part may start with --L; Base64 lines cannot, as their
  // alphabet has no hyphen.
  std::string raw = "From: a@x.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"L\"\r\n\r\n";
  raw += "--L\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  for (const auto& p : parts) raw += "--L\r\n" + p;
  raw += "--L--\r\n";
  return raw;
}

std::string image_part(const std::string& cid, std::size_t size) {
  std::string bytes(size, '\0');
  // Writes the eight-byte PNG signature over the zeros. The size must be at least 8, or the
  // replacement would make the data longer than asked.
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  return "Content-Type: image/png\r\nContent-ID: <" + cid + ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(bytes) + "\r\n";
}

// The size counts decoded bytes. Two parts of equal size have equal content, hence the same digest
// and a single blob, whatever their names.
std::string file_part(const std::string& name, std::size_t size) {
  return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(std::string(size, 'z')) + "\r\n";
}

TEST_F(MessageParseTest, InlineImagesUpToFiveMebibytesAreOffered) {
  // 5 x 1,048,576 is 5,242,880, so the first image is exactly at the limit and the second one byte
  // above it.
  const auto m = parse(message_with_parts("<img src=\"cid:at-limit\"><img src=\"cid:over-limit\">",
                                          {image_part("at-limit", 5'242'880), image_part("over-limit", 5'242'881)}));
  ASSERT_TRUE(m.body_html_sanitized);
  const std::string& html = *m.body_html_sanitized;
  const auto first = html.find("<img");
  const auto second = html.find("<img", first + 1);
  ASSERT_NE(second, std::string::npos);
  // The compared prefix is 32 characters long. Comparing only that much keeps megabytes of image
  // data out of the comparison.
  EXPECT_EQ(html.compare(first, 32, "<img src=\"data:image/png;base64,"), 0);
  EXPECT_EQ(html.find("data:", second), std::string::npos) << html.substr(second, 80);
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_TRUE(m.attachments[0].is_downloaded);
  EXPECT_TRUE(m.attachments[1].is_downloaded);  // described and stored, only not inlined
}

TEST_F(MessageParseTest, AttachmentBlobsFromOneByteToFifteenMebibytes) {
  // An empty file, one of exactly 15 x 1,048,576 bytes, and one a single byte larger.
  const std::string raw = message_with_parts(
      "<p>x</p>", {file_part("empty.bin", 0), file_part("max.bin", 15'728'640), file_part("over.bin", 15'728'641)});
  const auto m = parse(raw);
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_FALSE(m.attachments[0].is_downloaded);
  EXPECT_TRUE(m.attachments[1].is_downloaded);
  EXPECT_EQ(m.attachments[1].size_bytes, 15'728'640u);
  EXPECT_FALSE(m.attachments[2].is_downloaded);
  EXPECT_FALSE(m.attachments[2].sha256_hex);
  // The true size is reported even when the content is not stored.
  EXPECT_EQ(m.attachments[2].size_bytes, 15'728'641u);
  EXPECT_FALSE(m.raw_eml_relpath);  // the whole message is far above the limit
  EXPECT_EQ(check_blob_files().size(), 1u);
}

TEST_F(MessageParseTest, RawMessageStoredUpToFifteenMebibytes) {
  const std::string head = "From: a@x.test\r\nSubject: big\r\n\r\n";
  for (const std::size_t total : {std::size_t{15'728'640}, std::size_t{15'728'641}}) {
    // The headers count towards the total, so the body is shorter by their length.
    std::string raw = head + std::string(total - head.size(), 'a');
    const auto m = parse(raw);
    EXPECT_EQ(m.size_bytes, static_cast<std::int64_t>(total));
    EXPECT_EQ(m.raw_eml_relpath.has_value(), total == 15'728'640) << total;
    EXPECT_EQ(m.snippet.size(), 180u);
  }
  // Both messages used the same store, and only the one at the limit left a file.
  EXPECT_EQ(check_blob_files().size(), 1u);
}

TEST_F(MessageParseTest, PartsPastTheLimitAreNeitherListedNorStored) {
  // Fifteen hundred small distinct files: the first thousand are kept, the
  // rest leave no row and no file, and the body says so.
  std::vector<std::string> parts;
  for (int i = 0; i < 1500; ++i) {
    // The number in the content makes each file different. Equal contents would share one blob and
    // spoil the count below.
    parts.push_back("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
                    std::to_string(i) + ".bin\"\r\n\r\ncontent " + std::to_string(i) + "\r\n");
  }
  const auto m = parse(message_with_parts("<p>corps</p>", parts));
  // The HTML body does not use up one of the thousand places, so 1500 files leave 500 for the
  // note.
  ASSERT_EQ(m.attachments.size(), 1000u);
  EXPECT_EQ(m.attachments.back().filename, "f999.bin");
  EXPECT_EQ(m.attachments.back().part_id, "1000");
  EXPECT_EQ(check_blob_files().size(), 1001u);  // the thousand files and the raw message
  const std::string note =
      "Message tronqu\u00e9 : 500 partie(s) au-del\u00e0 des 1000 premi\u00e8res n'ont pas \u00e9t\u00e9 "
      "conserv\u00e9es.";
  ASSERT_TRUE(m.body_html_sanitized);
  // The note is a paragraph of its own after the HTML and follows a blank line in the text. The
  // snippet leaves it out, so a message list shows what the sender wrote.
  EXPECT_EQ(*m.body_html_sanitized, "<p>corps</p><p>" + note + "</p>");
  EXPECT_EQ(m.body_text, "corps\n\n" + note);
  EXPECT_EQ(m.snippet, "corps");
}

TEST_F(MessageParseTest, WhatOneMessageStoresIsBounded) {
  // Each file is one byte larger than the one before, so contents and digests differ: files(3,
  // 100) has 100, 101 and 102 bytes.
  auto files = [](int n, std::size_t size) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(file_part("f" + std::to_string(i), size + static_cast<std::size_t>(i)));
    return out;
  };
  // The limits are parts first, then bytes. With 250 bytes, 100 and 101 make 201, and another 102
  // would make 303, so the third is listed but not stored. A refused file does not use up the
  // budget: after 100, the 200 is refused and the 50 still fits, for 150. Parts above the first
  // limit are not listed at all, and when both limits are hit the two notes stand in that order.
  const struct {
    std::string name;
    mm::MessageStoreLimits limits;
    std::vector<std::string> parts;
    std::size_t listed;
    std::vector<bool> stored;  // per listed part
    std::string note;          // empty: none
  } cases[] = {
      {"within both limits", {5, 1000}, files(3, 100), 3, {true, true, true}, ""},
      {"bytes run out", {5, 250}, files(3, 100), 3, {true, true, false},
       "1 pi\u00e8ce(s) jointe(s) non enregistr\u00e9e(s) : la limite de 250 octets par message est atteinte."},
      {"a later smaller file still fits", {5, 250}, {file_part("a", 100), file_part("b", 200), file_part("c", 50)}, 3,
       {true, false, true},
       "1 pi\u00e8ce(s) jointe(s) non enregistr\u00e9e(s) : la limite de 250 octets par message est atteinte."},
      {"parts run out", {2, 1000}, files(4, 10), 2, {true, true},
       "Message tronqu\u00e9 : 2 partie(s) au-del\u00e0 des 2 premi\u00e8res n'ont pas \u00e9t\u00e9 "
       "conserv\u00e9es."},
      {"both run out", {2, 150}, files(4, 100), 2, {true, false},
       "Message tronqu\u00e9 : 2 partie(s) au-del\u00e0 des 2 premi\u00e8res n'ont pas \u00e9t\u00e9 "
       "conserv\u00e9es. 1 pi\u00e8ce(s) jointe(s) non enregistr\u00e9e(s) : la limite de 150 octets par message "
       "est atteinte."},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps blobs of one case out of the next.
    pm_test::TempDir dir{"pm-parse-limits-"};
    core_v2::blob_store::BlobStore store{fs::path(dir.path())};
    auto r = mm::parse_raw_rfc5322_message(message_with_parts("<p>x</p>", c.parts), "acc-1", "fold-1", 42, 7, 99,
                                           1'700'000'000, true, false, true, store, c.limits);
    ASSERT_TRUE(r) << c.name;
    const auto& m = r->input;
    ASSERT_EQ(m.attachments.size(), c.listed) << c.name;
    for (std::size_t i = 0; i < c.listed; ++i) {
      // is_downloaded tells a stored file from one that is only listed.
      EXPECT_EQ(m.attachments[i].is_downloaded, c.stored[i]) << c.name << " part " << i;
    }
    ASSERT_TRUE(m.body_html_sanitized) << c.name;
    if (c.note.empty()) {
      EXPECT_EQ(*m.body_html_sanitized, "<p>x</p>") << c.name;
      EXPECT_EQ(m.body_text.find("limite"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(*m.body_html_sanitized, "<p>x</p><p>" + c.note + "</p>") << c.name;
      EXPECT_TRUE(m.body_text.ends_with("\n\n" + c.note)) << c.name << ": " << m.body_text;
      EXPECT_EQ(m.snippet, "x") << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Python's collection of odd and broken messages: every one parses or is
// refused with the error; nothing crashes (run it in the sanitiser build too).

TEST_F(MessageParseTest, PythonEmailTestMessagesAllParse) {
  const fs::path dir = "/usr/lib/python3.11/test/test_email/data";
  // The messages come from an installed system package; without it this test fails instead of
  // being skipped.
  ASSERT_TRUE(fs::is_directory(dir)) << "install Debian libpython3.11-testsuite";
  int parsed = 0;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 tests for the prefix, so other files in the directory are passed over.
    if (!e.is_regular_file() || e.path().filename().string().rfind("msg_", 0) != 0) continue;
    ++files;
    SCOPED_TRACE(e.path().filename().string());
    auto r = mm::parse_raw_rfc5322_message(read_file(e.path()), "a", "f", 1, 1, std::nullopt, 0, false, false, false,
                                           blobs);
    if (!r) {
      // A refusal is allowed, but only with this one error.
      EXPECT_EQ(r.error(), "Impossible de parser le message MIME.");
      continue;
    }
    ++parsed;
    const UpsertMessageInput& m = r->input;
    // Whatever charset a message claims or breaks, these fields must come out as valid UTF-8.
    for (const std::string* s : {&m.subject, &m.body_text, &m.snippet, &m.from_name, &m.from_email}) {
      EXPECT_TRUE(util::is_valid_utf8(*s));
    }
    EXPECT_LE(util::count_scalars(m.snippet), 180u);
    for (std::size_t i = 0; i < m.attachments.size(); ++i) EXPECT_EQ(m.attachments[i].part_id, std::to_string(i + 1));
  }
  // Without a minimum, a directory with no matching files would pass with nothing tested.
  EXPECT_GE(files, 40);
  // At most two of the messages may be refused.
  EXPECT_GE(parsed, files - 2);
  // Called for its checks on names, directories and modes; the number of files is not fixed here.
  check_blob_files();
}

}  // namespace
