#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace demo {

struct Entry {
  std::string name;
  std::string email;
};
void write_record(util::RecordWriter& w, const Entry& e) { w.field("name", e.name).field("email", e.email); }
void read_record(util::RecordReader& r, Entry& e) {
  r.expect_keys({"name", "email"});
  r.req("name", e.name);
  r.req("email", e.email);
}

struct Rec {
  std::string id;
  std::optional<std::string> note;
  std::uint16_t port = 0;
  std::int64_t at = 0;
  bool on = false;
  std::vector<Entry> to;
};
void write_record(util::RecordWriter& w, const Rec& r) {
  w.field("id", r.id).field("note", r.note).field("port", r.port).field("at", r.at).field("on", r.on).field("to", r.to);
}
void read_record(util::RecordReader& r, Rec& v) {
  r.expect_keys({"id", "note", "port", "at", "on", "to"});
  r.req("id", v.id);
  r.opt("note", v.note);
  r.req("port", v.port);
  r.req("at", v.at);
  r.req("on", v.on);
  r.req("to", v.to);
}

}  // namespace demo

TEST(JsonRecord, WritesEveryKeyInOrderCompactWithNullForNone) {
  demo::Rec r{"a1", std::nullopt, 993, -5, true, {{"Ann", "ann@x.ch"}}};
  EXPECT_EQ(util::to_json_text(r),
            R"({"id":"a1","note":null,"port":993,"at":-5,"on":true,"to":[{"name":"Ann","email":"ann@x.ch"}]})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotThrown) {
  demo::Entry e{std::string("a\xff" "b"), "x@y"};
  EXPECT_EQ(util::to_json_text(e), "{\"name\":\"a\xef\xbf\xbd" "b\",\"email\":\"x@y\"}");
}

TEST(JsonRecord, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // a piece of the error text when refused
  };
  const Case cases[] = {
      {R"({"id":"a","port":1,"at":2,"on":false,"to":[]})", true, ""},                  // optional absent
      {R"({"id":"a","note":null,"port":1,"at":2,"on":false,"to":[]})", true, ""},      // optional null
      {R"({"id":"a","port":1,"at":2,"on":false,"to":[],"extra":{"x":1}})", true, ""},  // unknown key ignored
      {R"(["a",null,1,2,false,[["N","e@x"]]])", true, ""},                             // array form
      {R"({"id":"a","id":"b","port":1,"at":2,"on":false,"to":[]})", false, "duplicate field `id`"},
      {R"({"port":1,"at":2,"on":false,"to":[]})", false, "missing field `id`"},
      {R"({"id":null,"port":1,"at":2,"on":false,"to":[]})", false, "missing field `id`"},
      {R"({"id":"a","port":"1","at":2,"on":false,"to":[]})", false, "`port`"},
      {R"({"id":"a","port":65536,"at":2,"on":false,"to":[]})", false, "out of range"},
      {R"({"id":"a","port":-1,"at":2,"on":false,"to":[]})", false, "out of range"},
      {R"({"id":"a","port":5.0,"at":2,"on":false,"to":[]})", false, "expected an integer"},
      {R"({"id":"a","port":1e2,"at":2,"on":false,"to":[]})", false, "expected an integer"},
      {R"({"id":"a","port":1,"at":2,"on":1,"to":[]})", false, "expected a boolean"},
      {R"({"id":"a","note":3,"port":1,"at":2,"on":false,"to":[]})", false, "`note`"},
      {R"({"id":"a","port":1,"at":2,"on":false,"to":[{"name":"n"}]})", false, "missing field `email`"},
      {R"("text")", false, "expected a record"},
      {R"({"id":"a",)", false, ""},
  };
  for (const auto& c : cases) {
    auto r = util::from_json_text<demo::Rec>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(JsonRecord, RoundTrip) {
  demo::Rec r{"id-é", std::string("n"), 1, 1700000000, false, {{"", "a@b"}, {"B", "b@c"}}};
  auto back = util::from_json_text<demo::Rec>(util::to_json_text(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(util::to_json_text(*back), util::to_json_text(r));
}

// Written in ASCII, a text parses back to the same value, every character
// outside ASCII as its escape (a pair beyond the first plane); a text that is
// not valid UTF-8 comes back as it was.
TEST(JsonRecord, AsciiTextParsesToTheSameValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,"x"]})", R"({"a":[1,"x"]})"},
      {"{\"été\":\"à \\\"é\\\" \\u00e9\"}", R"({"\u00e9t\u00e9":"\u00e0 \"\u00e9\" \u00e9"})"},
      {"[\"\xe2\x9c\x93 \xe2\x80\xa8 \xf0\x9f\x93\xa8 \xef\xbf\xbd\"]", R"(["\u2713 \u2028 \ud83d\udce8 \ufffd"])"},
      {"[\"a\xff\"]", "[\"a\xff\"]"},                  // not UTF-8
      {"[\"\xc3\"]", "[\"\xc3\"]"},                    // cut sequence
      {"[\"\xc0\xaf\"]", "[\"\xc0\xaf\"]"},            // overlong
      {"[\"\xed\xa0\x80\"]", "[\"\xed\xa0\x80\"]"},    // surrogate
      {"[\"\xf4\x90\x80\x80\"]", "[\"\xf4\x90\x80\x80\"]"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string ascii = util::json_ascii(c.in);
    EXPECT_EQ(ascii, c.out) << c.in;
    const auto avant = util::Json::parse(c.in, nullptr, false);
    if (!avant.is_discarded()) {
      EXPECT_EQ(util::Json::parse(ascii, nullptr, false), avant) << c.in;
    }
  }
}
