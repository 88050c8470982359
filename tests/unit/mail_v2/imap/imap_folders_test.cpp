// Folder classification, display names, stored attributes, UID sets and the
// COPYUID mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_v2/imap/folders.hpp"
#include "mail_v2/imap/operations.hpp"

using namespace mail_v2::imap;

// The rows fix an order of precedence. The name INBOX, in either letter case, beats an attribute,
// so \Sent on INBOX still gives "inbox". An attribute beats the name, so Drafts with \Trash is
// "trash". Failing both, the last part of the name decides. An attribute also counts when it
// merely contains a known word, as \X-Deleted-Stuff does; \All gives no use, and Everything stays
// "custom".
TEST(ImapFolders, SpecialUseAndDisplayName) {
  // Encoded names such as Envoy&AOk-s are decoded for display only: the classifier sees the raw
  // name, so that row is "custom" although it reads like a sent folder. A malformed run is shown
  // as written. In AOk the two bits left after U+00E9 are zero; in AOl they are 01, and 2D0
  // decodes to half a surrogate pair, so both are refused.
  const struct {
    std::string name;
    std::vector<std::string> attributes;
    std::string use;
    std::string display;
  } cases[] = {
      {"INBOX", {"\\Sent"}, "inbox", "Boîte de réception"},
      {"inbox", {}, "inbox", "Boîte de réception"},
      {"INBOX.Sent Items", {}, "sent", "Envoyés"},
      {"Backup/All Mail", {}, "archive", "Archives"},
      {"Backup/All Mail", {"\\All"}, "archive", "Archives"},
      {"Everything", {"\\All"}, "custom", "Everything"},
      {"Junk", {"\\HasNoChildren", "\\Junk"}, "junk", "Indésirables"},
      {"Box", {"\\HasNoChildren", "\\SentArchive"}, "sent", "Envoyés"},
      {"Box", {"\\Noinferiors", "\\Marked", "\\Flagged", "\\XSpamBox"}, "junk", "Indésirables"},
      {"Box", {"\\X-Deleted-Stuff"}, "trash", "Corbeille"},
      {"Drafts", {"\\Trash"}, "trash", "Corbeille"},
      {"Projects.2024", {}, "custom", "2024"},
      {"a.b/c", {}, "custom", "c"},
      {"Archive/", {}, "custom", ""},
      {" Corbeille ", {}, "trash", "Corbeille"},
      {"Envoy&AOk-s", {}, "custom", "Envoyés"},
      {"INBOX/Re&AOc-us", {}, "custom", "Reçus"},
      {"A&-B", {}, "custom", "A&B"},
      {"&2D3eAQ-", {}, "custom", "\xF0\x9F\x98\x81"},
      {"Ouvert&AOk", {}, "custom", "Ouvert&AOk"},
      {"Bits&AOl-", {}, "custom", "Bits&AOl-"},
      {"Seul&2D0-", {}, "custom", "Seul&2D0-"},
      {"Faux&AO!-", {}, "custom", "Faux&AO!-"},
      {"ENVOYÉS", {}, "custom", "ENVOYÉS"},
      {"Envoyés", {}, "sent", "Envoyés"},
      {"Indésirables", {}, "junk", "Indésirables"},
      {"Work/Deleted Messages", {}, "trash", "Corbeille"},
      {"Junk E-mail", {}, "junk", "Indésirables"},
      {"BROUILLONS", {}, "drafts", "Brouillons"},
      {"Sent Mail Old", {}, "custom", "Sent Mail Old"},
  };
  for (const auto& c : cases) {
    // The display name is worked out from the expected use, not from the classifier's answer, so
    // one wrong classification does not fail both checks.
    EXPECT_EQ(classify_special_use(c.name, c.attributes), c.use) << c.name;
    EXPECT_EQ(display_name_for_folder(c.name, c.use), c.display) << c.name;
  }
  // A use the function does not know is treated like "custom": the last part of the name is shown.
  EXPECT_EQ(display_name_for_folder("A/B.c", "unknown"), "c");
}

// A known attribute loses its backslash and takes one fixed spelling whatever its case. Another
// one is wrapped as Extension("..."), and its backslash is escaped twice, once for the inner
// quotes and once for JSON, so one becomes four.
TEST(ImapFolders, AttributesAreStoredInTheirNamedForm) {
  EXPECT_EQ(attributes_json({}), "[]");
  EXPECT_EQ(attributes_json({"\\HasNoChildren", "\\Junk"}), R"js(["Extension(\"\\\\HasNoChildren\")","Junk"])js");
  EXPECT_EQ(attributes_json({"\\NoSelect", "\\noinferiors", "\\All", "\\Archive", "\\Drafts", "\\Flagged",
                             "\\Marked", "\\Unmarked", "\\Sent", "\\Trash"}),
            R"(["NoSelect","NoInferiors","All","Archive","Drafts","Flagged","Marked","Unmarked","Sent","Trash"])");
  EXPECT_EQ(attributes_json({"\\X\"y"}), R"js(["Extension(\"\\\\X\\\"y\")"])js");
  // An attribute that is not valid UTF-8 is left out, and the result is still a JSON array.
  EXPECT_EQ(attributes_json({"\\Bad\xFF"}), "[]");
}

TEST(ImapFolders, ListResponsesBecomeFolders) {
  std::vector<Response> responses;
  // All five lines parse, but the EXISTS line and the malformed LIST must yield no folder. The
  // literal's five bytes are A, a quote, b, a space and c; the quote needs no escape there.
  for (const char* line : {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\Noselect) NIL \"Shared\"",
                           "* LIST () \".\" {5}\r\nA\"b c", "* 3 EXISTS", "* LIST garbage"}) {
    auto r = parse_response(line);
    ASSERT_TRUE(r.ok()) << line;
    responses.push_back(*r);
  }
  auto folders = listed_folders(responses);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].name, "INBOX");
  EXPECT_EQ(folders[0].delimiter, "/");
  EXPECT_EQ(folders[0].attributes, std::vector<std::string>{"\\HasNoChildren"});
  EXPECT_EQ(folders[1].name, "Shared");
  // A NIL delimiter gives no value, which differs from an empty string.
  EXPECT_FALSE(folders[1].delimiter.has_value());
  EXPECT_EQ(folders[2].name, "A\"b c");
}

TEST(ImapOperations, UidSetsKeepOrderAndCopyUidExpandsPositionByPosition) {
  EXPECT_EQ(uid_set({7, 3, 7}), "7,3,7");
  EXPECT_EQ(uid_set({}), "");
  auto args = [](std::vector<std::string> words) {
    std::vector<Value> v;
    for (auto& w : words) v.push_back(Value{Value::Type::Atom, w, {}});
    return v;
  };
  // The sets expand to 304, 319, 320 and 3956, 3957, 3958, then pair up by position.
  auto m = parse_copyuid(args({"38505", "304,319:320", "3956:3958"}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->uid_validity, 38505u);
  EXPECT_EQ(m->moved, (std::vector<std::pair<Uid, Uid>>{{304, 3956}, {319, 3957}, {320, 3958}}));
  // A range written backwards counts upwards: 5:3 means 3, 4, 5, so 3 is paired with 10.
  m = parse_copyuid(args({"1", "5:3", "10,11,12"}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->moved, (std::vector<std::pair<Uid, Uid>>{{3, 10}, {4, 11}, {5, 12}}));
  // In turn: sets of unequal length, ranges too large to expand although their lengths agree, a
  // UIDVALIDITY that is no number, a zero UID, an empty element and a missing set. Each refuses
  // the whole mapping, so no partial one comes back.
  for (auto bad : {args({"1", "1,2", "5"}), args({"1", "1:4294967295", "1:4294967295"}), args({"x", "1", "2"}),
                   args({"1", "0", "2"}), args({"1", "1,,2", "3:4"}), args({"1", "2"})})
    EXPECT_FALSE(parse_copyuid(bad).has_value());
}

TEST(ImapOperations, UidSetsWriteRunsAsRangesAndLargeSelectionsAreCutIntoBoundedPieces) {
  struct Case {
    std::vector<Uid> uids;
    std::string set;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, "1:3"},
      {{1, 2, 3, 5, 6, 9}, "1:3,5:6,9"},
      {{5, 4, 3}, "5,4,3"},  // order kept: only ascending runs fold
      {{4294967294u, 4294967295u}, "4294967294:4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_set(c.uids), c.set);

  // 15,000 scattered UIDs (every other one): one comma list would be ~90 KB.
  std::vector<Uid> scattered;
  // Steps of two leave no neighbours, so no range can shorten the set.
  for (Uid u = 100001; scattered.size() < 15000; u += 2) scattered.push_back(u);
  // Reversed input with a repeat shows that uid_chunks sorts and drops duplicates, whereas uid_set
  // keeps the order and repeats it is given.
  std::vector<Uid> shuffled(scattered.rbegin(), scattered.rend());
  shuffled.push_back(scattered[7]);  // a repeat
  auto pieces = uid_chunks(shuffled);
  ASSERT_GT(pieces.size(), 10u);
  std::vector<Uid> back;
  for (const auto& p : pieces) {
    EXPECT_LE(uid_set(p).size(), kMaxUidSetBytes);
    back.insert(back.end(), p.begin(), p.end());
  }
  EXPECT_EQ(back, scattered);  // ascending, each once, nothing lost
  // Consecutive UIDs cost one range whatever their number.
  std::vector<Uid> run(15000);
  for (Uid i = 0; i < 15000; ++i) run[i] = i + 1;
  // Pieces are bounded by their written length, not by how many UIDs they hold, so this run stays
  // whole.
  ASSERT_EQ(uid_chunks(run).size(), 1u);
  EXPECT_EQ(uid_set(uid_chunks(run)[0]), "1:15000");
  EXPECT_TRUE(uid_chunks({}).empty());
}
