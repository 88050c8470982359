#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace {

std::string bytes_str(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<refused>");
}

}  // namespace

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  struct Case { const char* plain; const char* std; const char* url; };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},          {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::base64_encode(c.plain), c.std);
    EXPECT_EQ(util::base64url_encode(c.plain), c.url);
    EXPECT_EQ(bytes_str(util::base64_decode(c.std)), c.plain) << c.std;
    EXPECT_EQ(bytes_str(util::base64url_decode(c.url)), c.plain) << c.url;
  }
}

TEST(Base64, RefusesNonCanonicalInput) {
  const char* std_bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zh==",      // leftover bits set (canonical: Zg==)
      "Zm9=",      // leftover bits set (canonical: Zm8=)
      "Zm9v\n",    // white space
      "Zm 9v",     // white space inside
      "Zm9v====",  // padding block alone
      "Z===",      // one character of data
      "=Zm9",      // padding first
      "Zg==Zg==",  // padding in the middle
      "-_-_",      // URL-safe alphabet
      "Zm9v!A==",  // outside the alphabet
  };
  for (const char* s : std_bad) EXPECT_FALSE(util::base64_decode(s).has_value()) << s;
  const char* url_bad[] = {"Zg==", "Zm8=", "Zh", "Zm9", "+/+/", "Z", "Zm9vY", "Zm9v\r\n"};
  for (const char* s : url_bad) EXPECT_FALSE(util::base64url_decode(s).has_value()) << s;
}

TEST(Uuid, V4AndV7Layout) {
  auto check = [](const std::string& id, char version) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (int i : {8, 13, 18, 23}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id[14], version) << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10xx
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  };
  for (int i = 0; i < 50; ++i) {
    check(util::uuid_v4(), '4');
    check(util::uuid_v7(), '7');
  }
  // Fixed time and random bits: the time fills the first 48 bits, big-endian;
  // the version and variant replace the top bits of the random bytes.
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(util::uuid_v7_from(0x017F22E279B0ull, ones), "017f22e2-79b0-7fff-bfff-ffffffffffff");
  EXPECT_EQ(util::uuid_v7_from(0, std::array<std::uint8_t, 10>{}), "00000000-0000-7000-8000-000000000000");
}

TEST(Uuid, V7SortsInCreationOrderEvenWithinOneMillisecond) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(util::uuid_v7());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The time field is the current Unix time in milliseconds.
  const auto ms = std::stoull(ids.back().substr(0, 8) + ids.back().substr(9, 4), nullptr, 16);
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(ms, now + 5);
  EXPECT_GT(ms + 60000, now);
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case { std::string in; bool valid; std::string repaired; };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                      // overlong "/"
      {"\xE0\x80\xAF", false, R + R + R},              // overlong, 3 bytes
      {"\xED\xA0\x80", false, R + R + R},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R},      // above U+10FFFF
      {"\xE2\x82", false, R},                          // truncated: one maximal subpart
      {"\xE2\x82" "x", false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {"\x80\x80", false, R + R},                      // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_valid_utf8(c.in), c.valid) << c.repaired;
    EXPECT_EQ(util::to_valid_utf8(c.in), c.repaired);
    EXPECT_EQ(util::decode_utf8(c.in).has_value(), c.valid);
    EXPECT_TRUE(util::is_valid_utf8(util::to_valid_utf8(c.in)));
    // Within ASCII text of every length around the eight bytes read at once,
    // on either side, the answer stays the same.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string padded = std::string(before, 'a') + c.in + std::string(after, 'z');
        EXPECT_EQ(util::is_valid_utf8(padded), c.valid) << c.repaired << " " << before << "+" << after;
      }
    }
  }
  EXPECT_EQ(util::decode_utf8("\xC3\xA9\xF0\x9F\x98\x80").value(), U"\u00E9\U0001F600");
  EXPECT_EQ(util::encode_utf8(U"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  std::string out;
  util::append_utf8(out, 0xD800);
  util::append_utf8(out, 0x110000);
  EXPECT_EQ(out, R + R);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {" \t\r\n a b \x0B\x0C", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                          // U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                  // U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                  // U+2028, U+2029
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                  // nor is U+FEFF
      {"x\xA0", "x\xA0"},                                  // a stray byte is never white space
      {"\xA0 x", "\xA0 x"},
      {"   ", ""},
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << c.in;
  EXPECT_EQ(util::trim_start("  a "), "a ");
  EXPECT_EQ(util::trim_end("  a "), "  a");
  EXPECT_TRUE(util::is_blank("\xE3\x80\x80 \t"));
  EXPECT_FALSE(util::is_blank("\xE2\x80\x8B"));
}

TEST(Utf8, CountsAndCutsInScalarsAndAtBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 5 scalars, 11 bytes
  EXPECT_EQ(util::count_scalars(s), 5u);
  EXPECT_EQ(util::take_scalars(s, 0), "");
  EXPECT_EQ(util::take_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(util::take_scalars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(util::take_scalars(s, 99), s);
  const std::size_t cuts[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {50, 11}};
  for (const auto& c : cuts) EXPECT_EQ(util::cut_at_boundary(s, c[0]).size(), c[1]) << c[0];
}

TEST(Utf8, AsciiCaseAndControls) {
  EXPECT_EQ(util::ascii_lower("MAILTO:É\xC3\x89Z"), "mailto:É\xC3\x89z");
  EXPECT_EQ(util::ascii_upper("con.txt é"), "CON.TXT é");
  EXPECT_TRUE(util::eq_ignore_ascii_case("MailTo", "mAILtO"));
  EXPECT_FALSE(util::eq_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // é vs É: not ASCII
  EXPECT_TRUE(util::starts_with_ignore_ascii_case("HTTPS://x", "https:"));
  EXPECT_FALSE(util::starts_with_ignore_ascii_case("htt", "https:"));
  EXPECT_TRUE(util::is_c0(0x00) && util::is_c0(0x1F) && !util::is_c0(0x20));
  EXPECT_TRUE(util::is_c1(0x80) && util::is_c1(0x9F) && !util::is_c1(0xA0) && !util::is_c1(0x7F));
  EXPECT_TRUE(util::is_control(0x7F) && util::is_control(0x85) && !util::is_control(0xA0));
}
