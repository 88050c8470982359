// The IMAP response parser and command writer, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "mail_v2/imap/response.hpp"
#include "mail_v2/imap/session.hpp"

using namespace mail_v2::imap;

namespace {

// These builders give the values the parser should return. Equality covers the type as well as the
// text, so an atom and a string with the same characters differ, as do NIL and an empty string.
Value atom(std::string t) { return Value{Value::Type::Atom, std::move(t), {}}; }
Value str(std::string t) { return Value{Value::Type::String, std::move(t), {}}; }
Value nil() { return Value{Value::Type::Nil, "", {}}; }
Value list(std::vector<Value> items) { return Value{Value::Type::List, "", std::move(items)}; }

// Joins the text and literal of each piece in sending order. The result shows the bytes only, not
// the pause for the server's "+" that a literal of the form {n} calls for.
std::string wire(const Command& c, const std::string& tag = "a1") {
  std::string out;
  for (const auto& p : c.render(tag)) {
    out.append(p.text.data(), p.text.size());
    out.append(p.literal.data(), p.literal.size());
  }
  return out;
}

}  // namespace

TEST(ImapResponse, ParsesStatusDataAndContinuations) {
  auto r = parse_response("* OK [UIDVALIDITY 3857529045] UIDs valid");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->kind, Response::Kind::Untagged);
  EXPECT_TRUE(r->is_status(Status::Ok));
  EXPECT_EQ(r->code, "UIDVALIDITY");
  // This number is above 2147483647, so it would not fit a signed 32-bit integer.
  EXPECT_EQ(r->code_args.at(0).as_number(), 3857529045u);
  EXPECT_EQ(r->text, "UIDs valid");

  r = parse_response("a7 NO [AUTHENTICATIONFAILED] Authentication failed.");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tag, "a7");
  // text_as_sent puts the bracketed code back in front of the text, while code and text hold them
  // apart.
  EXPECT_EQ(r->text_as_sent(), "[AUTHENTICATIONFAILED] Authentication failed.");
  // Status words are matched whatever their case.
  r = parse_response("a7 bad Command unknown");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_status(Status::Bad));
  EXPECT_EQ(r->text_as_sent(), "Command unknown");

  r = parse_response("a2 OK [COPYUID 38505 304,319:320 3956:3958] Done");
  ASSERT_TRUE(r.ok());
  // UID sets stay plain atoms here; parse_copyuid expands them later.
  EXPECT_EQ(r->code_args, (std::vector<Value>{atom("38505"), atom("304,319:320"), atom("3956:3958")}));
  r = parse_response("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited");
  ASSERT_TRUE(r.ok());
  // A parenthesised list is one argument, not three.
  EXPECT_EQ(r->code_args, (std::vector<Value>{list({atom("\\Deleted"), atom("\\Seen"), atom("\\*")})}));
  r = parse_response("* OK [CAPABILITY IMAP4rev1 IDLE MOVE] ready");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code_args.size(), 3u);
  // A code with free text in it keeps its raw form; brackets in the text stay.
  r = parse_response("* NO [CLIENTBUG odd) text] see [here]");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The stray ")" makes the arguments unparseable, so they are dropped, but the code's name is
  // kept and the response as a whole still succeeds.
  EXPECT_EQ(r->code, "CLIENTBUG");
  EXPECT_TRUE(r->code_args.empty());
  EXPECT_EQ(r->text_as_sent(), "[CLIENTBUG odd) text] see [here]");
  r = parse_response("* BYE");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_status(Status::Bye));
  EXPECT_EQ(r->text_as_sent(), "");

  r = parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"x\\\" \\\\ y\"");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_data("LIST"));
  EXPECT_EQ(r->data, (std::vector<Value>{atom("LIST"), list({atom("\\HasNoChildren"), atom("\\Sent")}), str("/"),
                                         str("Sent \"x\" \\ y")}));
  r = parse_response("* LIST () NIL INBOX");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, (std::vector<Value>{atom("LIST"), list({}), nil(), atom("INBOX")}));

  // Literals anywhere, section names with spaces inside brackets.
  r = parse_response("* 12 FETCH (UID 7 BODY[HEADER.FIELDS (FROM TO)]<0> {7}\r\nA\r\n)(\"x FLAGS (\\Seen) X {0}\r\n)");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The keyword is recognised although the message number precedes it on the wire.
  EXPECT_TRUE(r->is_data("FETCH"));
  ASSERT_EQ(r->data.size(), 3u);
  // The literal's seven bytes are A, CR, LF, ")", "(", a quote and x. They are taken by count, so
  // the bracket and quote in them end nothing.
  EXPECT_EQ(r->data[2], list({atom("UID"), atom("7"), atom("BODY[HEADER.FIELDS (FROM TO)]<0>"), str("A\r\n)(\"x"),
                              atom("FLAGS"), list({atom("\\Seen")}), atom("X"), str("")}));

  // The trailing space must not add an empty value.
  r = parse_response("* SEARCH 2 5 ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, (std::vector<Value>{atom("SEARCH"), atom("2"), atom("5")}));

  r = parse_response("+ UmVhZHk=");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, Response::Kind::Continuation);
  // The continuation text is handed over as received, without Base64 decoding.
  EXPECT_EQ(r->text, "UmVhZHk=");
  r = parse_response("+");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
}

// Offsets count bytes from zero. A missing ")" or closing quote is reported at the end of the
// input: "* 1 FETCH (UID 7" has 16 bytes, hence 16. An unclosed response code is reported at its
// opening bracket, and an overlong literal at its first content byte.
TEST(ImapResponse, ParseErrorsNameTheByteOffset) {
  const struct {
    std::string wire;
    std::size_t offset;
    std::string message;
  } cases[] = {
      {"", 0, "empty response"},
      {"*3 EXISTS", 1, "expected a space"},
      {"* 1 FETCH (UID 7", 16, "expected ')'"},
      {"* LIST () \"/\" \"open", 19, "quoted string without its closing '\"'"},
      {"* 1 FETCH (BODY[] {10}\r\nshort)", 24, "literal longer than the response"},
      {"* 1 FETCH (BODY[] {x}", 19, "expected the literal's size"},
      {"a1 FETCH done", 3, "expected OK, NO or BAD after the tag"},
      {"* OK [UIDVALIDITY 3", 5, "response code without ']'"},
      {"* 1 FETCH (BODY[HEADER", 22, "expected ']'"},
      {"(x", 0, "expected a tag, '*' or '+'"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.wire);
    ASSERT_FALSE(r.ok()) << c.wire;
    EXPECT_EQ(r.error().offset, c.offset) << c.wire;
    EXPECT_EQ(r.error().message, c.message) << c.wire;
  }
  // Nesting has a limit, so a line of 100,000 brackets gives an error instead of one level of work
  // for each bracket.
  auto deep = parse_response("* X " + std::string(100000, '('));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "lists nested too deeply");
  EXPECT_EQ(parse_response("* 1 FETCH (").error().text(), "IMAP parse error at byte 11: expected ')'");
}

// Tells a reader how many bytes follow the line. {0} gives the value zero, which differs from no
// literal at all. A trailing + inside the braces is accepted, and a size that overflows 64 bits
// gives no value.
TEST(ImapResponse, LiteralAnnouncedAtLineEnd) {
  EXPECT_EQ(literal_at_line_end("* 1 FETCH (BODY[] {42}"), 42u);
  EXPECT_EQ(literal_at_line_end("a1 LOGIN {5+}"), 5u);
  EXPECT_EQ(literal_at_line_end("{0}"), 0u);
  for (const char* no : {"* OK done", "{}", "{x}", "{-1}", "{99999999999999999999}", "\"{5}\"", ""})
    EXPECT_FALSE(literal_at_line_end(no).has_value()) << no;
}

TEST(ImapCommand, WritesQuotedStringsAndLiteralsThatInputCannotSteer) {
  EXPECT_EQ(wire(Command("LOGIN").string("alice").string("p\"w\\d x")), "a1 LOGIN \"alice\" \"p\\\"w\\\\d x\"\r\n");
  // An empty name must still be written as a pair of quotes, or the command would lose its
  // argument.
  EXPECT_EQ(wire(Command("SELECT").mailbox("")), "a1 SELECT \"\"\r\n");
  EXPECT_EQ(wire(Command("SELECT").mailbox("INBOX")), "a1 SELECT \"INBOX\"\r\n");
  // Text outside ASCII goes out as a literal, whose size counts bytes: the two accented letters
  // take two each, so six letters make 8.
  EXPECT_EQ(wire(Command("LOGIN").string("j\xC3\xA9r\xC3\xB4me").string("pw")),
            "a1 LOGIN {8}\r\nj\xC3\xA9r\xC3\xB4me \"pw\"\r\n");
  // raw text gets neither quotes nor escapes.
  EXPECT_EQ(wire(Command("UID STORE").raw("7,3,7").raw("+FLAGS.SILENT (\\Seen)"), "a9"),
            "a9 UID STORE 7,3,7 +FLAGS.SILENT (\\Seen)\r\n");
  auto append = Command("APPEND").mailbox("Sent").raw("(\\Seen)").literal("Subject: x\r\n\r\nhi\r\n");
  auto pieces = append.render("a3");
  // The command is cut after the literal: the first piece carries the size and the 18 bytes, the
  // second only the line end. The count is 10 for the subject line, 4 for two line ends, 2 for
  // "hi" and 2 for the last line end.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(std::string(pieces[0].text.data(), pieces[0].text.size()), "a3 APPEND \"Sent\" (\\Seen) {18}\r\n");
  EXPECT_TRUE(pieces[0].has_literal);
  EXPECT_EQ(std::string(pieces[1].text.data(), pieces[1].text.size()), "\r\n");

  // CR or LF would end the command line and let the rest be read as a new command. The NUL case
  // needs an explicit length, because a C string would stop at it.
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(Command("LOGIN").string("alice").string(bad).invalid().empty());
    EXPECT_FALSE(Command("SELECT").mailbox(bad).invalid().empty());
    EXPECT_FALSE(Command("UID FETCH").raw(bad).invalid().empty());
  }
  // An empty invalid() means the command can be sent; otherwise it holds text.
  EXPECT_TRUE(Command("LOGIN").string("alice").string("ok").invalid().empty());
}
