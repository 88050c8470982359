/*
 * Feeds mailto links to the parser and compares the outcome with a complete draft or with the
 * exact French error text. Most cases sit in one table, where each row holds either kind of result
 * and the loop picks its checks from that. Further tests call the smaller helpers directly, look
 * at the error's kind and field, and fix the JSON form of a draft. The rows also pin the order of
 * work: trim, check the size, check the scheme, split into pieces, and only then decode.
 */
#include "mail_v2/safety/mailto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "util/json_record.hpp"

namespace mt = mail_v2::mailto;

namespace {

using Expected = std::variant<mt::MailtoDraft, std::string>;  // a draft, or the error's display text

// The type held in expected says whether the link must parse or fail.
struct Case {
  std::string name;
  std::string uri;
  Expected expected;
};

mt::MailtoDraft draft(std::string to, std::string cc = "", std::string bcc = "", std::string subject = "",
                      std::string body = "") {
  return {std::move(to), std::move(cc), std::move(bcc), std::move(subject), std::move(body)};
}

const std::string kTooLarge = "Lien mailto trop volumineux.";
const std::string kScheme = "Lien mailto invalide (schema attendu : mailto:).";
const std::string kEncoding = "Encodage URL invalide dans le lien mailto.";
// The name is that of the draft's field, so a line feed in the address part is reported under
// "to".
std::string control(const char* field) {
  return std::string("Caracteres de controle interdits detectes dans le champ ") + field + ".";
}

// Builds a link of exactly n bytes. The prefix takes 19 of them, so n must be at least 19 or the
// unsigned subtraction wraps; with 16384 the body has 16365 letters.
std::string of_length(std::size_t n) {
  std::string s = "mailto:a@b.ch?body=";
  s.append(n - s.size(), 'x');
  return s;
}

// Rules that are easy to break: pieces for to and cc add up, while a later subject replaces an
// earlier one. Splitting comes before decoding, so %26 and %3D stay inside their value. A bad
// escape fails the link even under a key that is otherwise ignored. Header fields refuse control
// characters except TAB, whereas the body refuses only NUL.
TEST(ParseMailtoUri, Cases) {
  const std::vector<Case> cases = {
      {"exactly the limit", of_length(16384), draft("a@b.ch", "", "", "", std::string(16384 - 19, 'x'))},
      {"one byte over, even with a wrong scheme", "  " + std::string(16385, 'x') + "  ", kTooLarge},
      {"limit counted after trimming", "\t " + of_length(16384) + " \n", draft("a@b.ch", "", "", "", std::string(16384 - 19, 'x'))},
      {"scheme in capitals, white space around", "  MAILTO:a@b.ch \n", draft("a@b.ch")},
      {"bare scheme", "mailto:", draft("")},
      {"other scheme", "http://a", kScheme},
      {"too short", "mailto", kScheme},
      {"address, to and cc pieces",
       "mailto:a@b.ch?cc=c1@x.ch&to=t@x.ch&cc=c2@x.ch&bcc=%20b@x.ch%20",
       draft("a@b.ch, t@x.ch", "c1@x.ch, c2@x.ch", "b@x.ch")},
      {"commas in the address part are one entry", "mailto:a@b.ch,c@d.ch", draft("a@b.ch,c@d.ch")},
      {"empty to and blank cc add nothing", "mailto:a@b.ch?to=&cc=%20", draft("a@b.ch")},
      {"plus stays, UTF-8 decodes", "mailto:?subject=1+1%20%C3%A9t%C3%A9", draft("", "", "", "1+1 été")},
      {"lone non-UTF-8 byte", "mailto:?subject=%E9", kEncoding},
      {"one hex digit at the end", "mailto:?subject=%4", kEncoding},
      {"non-hex digits", "mailto:?subject=%zz", kEncoding},
      {"trailing percent", "mailto:a@b.ch%", kEncoding},
      {"bad encoding under an ignored key", "mailto:a@b.ch?x-other=%G0", kEncoding},
      {"bad encoding in a key", "mailto:a@b.ch?%ZZ=1", kEncoding},
      {"keys decoded, trimmed and lowered", "mailto:?SUBJECT=a&%73ubject=b&%20Cc%20=c@x", draft("", "c@x", "", "b")},
      {"subject without = sets it empty", "mailto:?subject=x&subject", draft("")},
      {"escaped & and = do not split", "mailto:?subject=a%26b%3Dc", draft("", "", "", "a&b=c")},
      {"CR in the subject", "mailto:?subject=a%0Db", control("subject")},
      {"LF in the address part", "mailto:a%0A@b", control("to")},
      {"DEL in cc", "mailto:?cc=a%7F", control("cc")},
      {"C1 in cc", "mailto:?cc=a%C2%85", control("cc")},
      {"NUL in bcc", "mailto:?bcc=%00", control("bcc")},
      {"TAB inside the subject stays, at its ends goes", "mailto:?subject=%09a%09b%09", draft("", "", "", "a\tb")},
      {"body line ends become LF, spaces stay", "mailto:?body=%20a%0D%0Ab%0Dc%0A%0A%20",
       draft("", "", "", "", " a\nb\nc\n\n ")},
      {"body keeps other controls", "mailto:?body=%01%09%7F%C2%85", draft("", "", "", "", "\x01\t\x7F\xC2\x85")},
      {"NUL in the body", "mailto:?body=a%00", control("body")},
      {"empty pieces skipped, unknown keys ignored", "mailto:x@y?&&subject=s&&foo=bar&", draft("x@y", "", "", "s")},
      {"question mark in a value", "mailto:?subject=why?", draft("", "", "", "why?")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mt::parse_mailto_uri(c.uri);
    if (const auto* d = std::get_if<mt::MailtoDraft>(&c.expected)) {
      ASSERT_TRUE(r.ok()) << r.error().message_fr();
      // The whole draft is compared, so a value that lands in the wrong field fails too.
      EXPECT_EQ(*r, *d);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message_fr(), std::get<std::string>(c.expected));
    }
  }
}

TEST(ParseMailtoUri, ErrorVariantsCarryTheField) {
  auto r = mt::parse_mailto_uri("mailto:?to=ok&bcc=a%0Ab");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, mt::MailtoErrorKind::ControlCharacters);
  // The valid "to" before it does not matter: the error names the field that failed.
  EXPECT_EQ(r.error().field, "bcc");
  EXPECT_EQ(mt::parse_mailto_uri("news:x").error().kind, mt::MailtoErrorKind::InvalidScheme);
}

TEST(MailtoHelpers, AppendCsvAndValidators) {
  std::string list;
  // A blank entry adds neither text nor a separator, so the list does not start with a comma.
  mt::append_csv(list, "  ");
  mt::append_csv(list, " a ");
  mt::append_csv(list, "b");
  EXPECT_EQ(list, "a, b");
  EXPECT_EQ(*mt::validate_header_value("subject", " \xC2\xA0x y\xE2\x80\x83"), "x y");  // Unicode white space trimmed
  // The first CR stands alone and becomes one LF; the CR LF after it becomes another, which gives
  // two.
  EXPECT_EQ(*mt::validate_body_value("a\r\r\nb"), "a\n\nb");
  // A plus sign is not turned into a space, unlike in form encoding.
  EXPECT_EQ(*mt::percent_decode("%41%62+"), "Ab+");
}

// Empty fields are written as empty strings, so a reader finds all five keys in each object.
TEST(MailtoDraftJson, WritesTheFiveKeysInOrder) {
  EXPECT_EQ(util::to_json_text(draft("a@b.ch", "", "", "Sujet \"x\"", "l1\nl2")),
            R"({"to":"a@b.ch","cc":"","bcc":"","subject":"Sujet \"x\"","body":"l1\nl2"})");
  EXPECT_EQ(util::to_json_text(mt::MailtoDraft{}), R"({"to":"","cc":"","bcc":"","subject":"","body":""})");
}

}  // namespace
