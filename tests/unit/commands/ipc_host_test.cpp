/*
 * Runs the pellmora-ipc-host program and checks its protocol from the outside: one JSON object per
 * line in, one per line out. Each test gives the host a data folder inside its own TempDir, so no
 * store is shared between tests. Batches go through session(), which matches answers to requests
 * by id. Where the order or the exact text of the output matters, the tests call send() and
 * read_line() themselves. finish() then checks that the host ended with status 0.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/line_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json_record.hpp"

namespace {

std::string host_path() { return std::string(PM_BINARY_DIR) + "/tools/ipc_host/pellmora-ipc-host"; }

// Sends the lines, then collects one answer per id (any order).
std::map<int, util::Json> session(pm_test::LineProcess& host, const std::vector<std::string>& lines) {
  for (const auto& l : lines) EXPECT_TRUE(host.send(l));
  std::map<int, util::Json> answers;
  // Counts distinct ids, so ids must be unique within a batch: a repeated one would overwrite its
  // entry and leave the loop waiting for one more line.
  while (answers.size() < lines.size()) {
    auto line = host.read_line();
    // Leaving on a missing line lets the size check below report the lost answers.
    if (!line) break;
    auto j = util::Json::parse(*line);
    // Lines without an id, such as events, are skipped. The id must be an integer here; the null
    // and text ids of the last test are read without this helper.
    if (j.contains("id")) answers[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(answers.size(), lines.size());
  return answers;
}

}  // namespace

TEST(IpcHost, AnswersCommandsRefusalsAndFailuresOverJsonLines) {
  pm_test::TempDir dir;
  {
    // The block ends the first host before another one opens the same data folder.
    pm_test::LineProcess host({host_path(), "--data-dir", dir.path() + "/data"});
    auto a = session(host, {
                               R"({"id":1,"cmd":"mail_list_accounts","args":{}})",
                               R"({"id":2,"cmd":"Mail_list_accounts"})",
                               R"({"id":3,"cmd":"mail_update_settings","args":{"patch":{"undo_send_secs":45}}})",
                               R"({"id":4,"cmd":"mail_list_messages","args":{"limit":"10"}})",
                               R"({"id":5,"cmd":"mail_update_settings","args":{"patch":{"undo_send_secs":"5"}}})",
                           });
    EXPECT_EQ(a[1]["ok"], true);
    EXPECT_EQ(a[1]["value"], util::Json::array());
    // Command names are case-sensitive: the capital M alone gets id 2 refused.
    EXPECT_EQ(a[2]["ok"], false);
    EXPECT_TRUE(a[2]["error"].is_string());
    // The patch asked for 45; the answer carries the capped value that was kept, 30.
    EXPECT_EQ(a[3]["value"]["undo_send_secs"], 30);
    EXPECT_EQ(a[4]["ok"], false);
    EXPECT_TRUE(a[5]["error"].is_string());
    // The error names the top-level argument, although the wrong type sits one level down in
    // undo_send_secs.
    EXPECT_NE(a[5]["error"].get<std::string>().find("`patch`"), std::string::npos);
    EXPECT_EQ(host.finish(), 0);
  }
  // A second session on the same folder sees what the first one stored.
  pm_test::LineProcess host({host_path(), "--data-dir", dir.path() + "/data"});
  auto b = session(host, {R"({"id":1,"cmd":"mail_get_settings"})", R"({"id":2,"test":"focus_count"})"});
  // Still 30: the capped value was written to disk, and the refused patch with the text "5" did
  // not replace it.
  EXPECT_EQ(b[1]["value"]["undo_send_secs"], 30);
  EXPECT_EQ(b[2]["value"], 0);
  EXPECT_EQ(host.finish(), 0);
}

TEST(IpcHost, RecordsTheTrayAndAnswersItsMenu) {
  pm_test::TempDir dir;
  pm_test::LineProcess host({host_path(), "--data-dir", dir.path() + "/data"});
  auto a = session(host, {R"({"id":1,"test":"tray"})", R"({"id":2,"test":"notifications"})",
                          R"({"id":3,"test":"badge"})"});
  // Made at start with the unread total of the (empty) store.
  EXPECT_EQ(a[1]["value"]["id"], "pellmora-mail-tray");
  EXPECT_EQ(a[1]["value"]["tooltip"], "Pellmora Mail");
  // Stops the test on a wrong count, since index 4 is read next.
  ASSERT_EQ(a[1]["value"]["items"].size(), 7u);
  EXPECT_EQ(a[1]["value"]["items"][4]["label"], "Aucun message non lu");
  EXPECT_EQ(a[1]["value"]["items"][4]["enabled"], false);
  EXPECT_EQ(a[2]["value"], util::Json::array());
  EXPECT_EQ(a[3]["value"], 0);

  // The sync item: one event, then the answer.
  ASSERT_TRUE(host.send(R"({"id":4,"test":"tray_menu","item":"tray_sync"})"));
  // An event has no id, so session() would drop it. Reading line by line also fixes the order,
  // event before answer.
  auto event = host.read_line();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"event":"mail:tray-sync-request","payload":{"source":"tray"}})");
  auto answer = host.read_line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(util::Json::parse(*answer)["id"], 4);

  // Quit ends the host at once with status 0, its input still open.
  ASSERT_TRUE(host.send(R"({"id":5,"test":"tray_menu","item":"tray_quit"})"));
  EXPECT_FALSE(host.read_line());
  EXPECT_EQ(host.finish(), 0);
}

// Every line gets an answer: with its id when that can be read by itself, else
// with a null id; lines nested deeper than the bound are refused before anything
// walks them.
TEST(IpcHost, AnswersEveryLineEvenOnesThatCannotBeRead) {
  pm_test::TempDir dir;
  pm_test::LineProcess host({host_path(), "--data-dir", dir.path() + "/data"});
  // The brackets balance, so depth is the only thing wrong with this text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Cas {
    std::string line;
    util::Json id;
  };
  // The first six lines are broken outside the id, which therefore comes back: invalid UTF-8, a
  // raw NUL, a lone surrogate, a repeated key, a number too large for a double, deep nesting. Then
  // the id itself is unusable (too deep, given twice, 1e400), or the line is an array and not an
  // object. The last line stops in the middle, yet its id object was complete and is returned.
  const std::vector<Cas> cas = {
      {"{\"id\":1,\"cmd\":\"mail_list_accounts\",\"args\":{\"x\":\"\xff\xfe\"}}", 1},
      {std::string("{\"id\":2,\"cmd\":\"mail_list") + '\0' + "accounts\"}", 2},
      {R"({"cmd":"mail_list_accounts","args":{"s":"\ud800"},"id":"trois"})", "trois"},
      {R"({"id":4,"cmd":"mail_list_accounts","cmd":"mail_get_settings"})", 4},
      {R"({"id":5,"cmd":"mail_list_accounts","args":{"n":1e400}})", 5},
      {"{\"id\":6,\"cmd\":\"mail_list_accounts\",\"args\":" + deep + "}", 6},
      {"{\"id\":" + deep + ",\"cmd\":\"mail_list_accounts\"}", nullptr},
      {R"({"id":8,"id":9,"cmd":"mail_list_accounts"})", nullptr},
      {R"({"id":1e400,"cmd":"mail_list_accounts"})", nullptr},
      {R"([{"id":10}])", nullptr},
      {R"({"id":{"n":[11]},"cmd":)", {{"n", {11}}}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.line.substr(0, 80));
    // One line at a time: several answers carry a null id and could not be told apart in a batch.
    ASSERT_TRUE(host.send(c.line));
    auto answer = host.read_line();
    ASSERT_TRUE(answer);
    auto j = util::parse_json_strict(*answer);
    ASSERT_TRUE(j) << *answer;
    EXPECT_EQ((*j)["id"], c.id);
    EXPECT_EQ((*j)["ok"], false);
    ASSERT_TRUE((*j)["error"].is_string());
    // rfind with position 0 is a starts-with test; the detail after the prefix is left open.
    EXPECT_EQ((*j)["error"].get<std::string>().rfind("ligne illisible : ", 0), 0u);
  }
  // Still serving.
  ASSERT_TRUE(host.send(R"({"id":12,"cmd":"mail_list_accounts"})"));
  auto last = host.read_line();
  ASSERT_TRUE(last);
  // Compared as raw text, so key order and spacing are checked too.
  EXPECT_EQ(*last, R"({"id":12,"ok":true,"value":[]})");
  EXPECT_EQ(host.finish(), 0);
}
