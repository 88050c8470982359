// Local changes that must reach a real Dovecot however quickly they follow each
// other, with the server reachable or not, and across a stop of the program:
// pairs of quick actions (each with the server up and with it unreachable for
// a while), a stop before sending and one between a MOVE and the reading of its
// answer, a selection too large for one command line, emptying the trash, and a
// seeded run of random actions. Afterwards server and store must agree on every
// message's folder, UID and flags.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <utility>

#include "mail_v2/commands/ipc.hpp"
#include "mail_v2/db/accounts.hpp"
#include "mail_v2/engine/propagation.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/operations.hpp"
#include "platform/app_handle.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_peers.hpp"
#include "support/mail_store.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace mail_v2::commands;
using util::Json;

namespace {

constexpr const char* kAccount = "acc-a";

bool eventually(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A stop of the program at a named point of a run.
struct Killed {};

class KeptOpsPeer : public pm_test::ImapPeersTest {
 public:
  void SetUp() override {
    ImapPeersTest::SetUp();
    env_ = std::make_unique<pm_test::ScopedEnv>(std::vector<pm_test::ScopedEnv::Entry>{
        {"SSL_CERT_FILE", peers().ca_cert}, {"SSL_CERT_DIR", tmp_.path() + "/none"}});
    open_state();
    add_account();
    ASSERT_TRUE(servers().doveadm({"mailbox", "create", "-u", user(), "Projets"}).ok());
    ASSERT_TRUE(db().upsert_folder(kAccount, "Projets", "Projets", "/", "custom", "[]").ok());
  }
  void TearDown() override {
    // No run of this test may outlive it.
    EXPECT_TRUE(eventually([&] { return runs_idle(); }));
  }

  // Opens the engine's state on the data folder, as a start of the program does.
  void open_state() {
    auto st = MailState::open_in_dir(tmp_.path() + "/data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    auto hooks = std::make_shared<ServerOpHooks>();
    hooks->now = [clock = clock_] { return clock->load(); };
    hooks->at = [stops = stops_, doings = doings_](std::string_view point) {
      if (auto d = doings->find(std::string(point)); d != doings->end() && d->second) std::exchange(d->second, {})();
      auto it = stops->find(std::string(point));
      if (it != stops->end() && it->second > 0) {
        --it->second;
        throw Killed{};
      }
    };
    state_->inner().server_op_hooks = hooks;
    app_ = std::make_shared<platform::RecordingAppHandle>();
    services_ = std::make_shared<Services>(app_);
    services_->manage(*state_);
  }
  // The program stops (its runs end where they are) and starts again.
  void restart() {
    ASSERT_TRUE(eventually([&] { return runs_idle(); }));
    state_.reset();
    services_.reset();
    open_state();
  }

  const std::string& user() const { return peers().alice.address; }
  mail_v2::db::MailDb& db() { return *state_->main_db(); }

  void add_account() {
    mail_v2::db::NewAccountRecord rec;
    rec.id = kAccount;
    rec.email = user();
    rec.display_name = "Alice";
    rec.provider_id = "custom";
    rec.auth_mode = "password";
    rec.username = user();
    rec.imap_host = "localhost";
    rec.imap_port = peers().imaps_port;
    rec.imap_security = "implicit_tls";
    rec.smtp_host = "localhost";
    rec.smtp_port = 465;
    rec.smtp_security = "implicit_tls";
    rec.badge_color = "#123A63";
    rec.sync_status = "connected";
    ASSERT_TRUE(db().insert_account(rec).ok());
    ASSERT_TRUE(state_->vault()
                    .store(kAccount, mail_v2::credentials::PasswordCredential{
                                         mail_v2::credentials::SecretString(peers().alice.password)})
                    .ok());
  }
  // The server becomes unreachable (the account points at a closed port) or reachable again.
  void server_down() { set_port(pm_test::closed_port()); }
  void server_up() { set_port(peers().imaps_port); }
  void set_port(std::uint16_t port) {
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE accounts SET imap_port = " + std::to_string(port)));
  }

  std::string folder_id(const std::string& remote) {
    return pm_test::sql_text(db(), "SELECT id FROM folders WHERE account_id = 'acc-a' AND remote_name = '" + remote + "'");
  }
  std::uint32_t uid_validity(const std::string& mailbox) {
    auto out = servers().doveadm({"-f", "flow", "mailbox", "status", "-u", user(), "uidvalidity", mailbox});
    if (!out.ok()) return 0;
    auto at = out->find("uidvalidity=");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out->substr(at + 12)));
  }
  static std::string raw(const std::string& subject, bool with_message_id) {
    return "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\n" +
           (with_message_id ? "Message-ID: <" + subject + "@example.test>\r\n" : std::string()) +
           "Date: Mon, 1 Dec 2025 10:00:00 +0000\r\n\r\nCorps de " + subject + ".\r\n";
  }
  // Puts a message into a mailbox on the server and the same one, under its
  // UID, into the store; answers its local id ("m-<subject>").
  std::string add_message(const std::string& mailbox, const std::string& subject, bool with_message_id = true) {
    const std::string text = raw(subject, with_message_id);
    EXPECT_TRUE(servers().store_message(user(), mailbox, text).ok());
    auto uids = servers().uids(user(), mailbox, {"SUBJECT", subject});
    EXPECT_TRUE(uids.ok() && uids->size() == 1u);
    mail_v2::db::UpsertMessageInput in;
    in.id = "m-" + subject;
    in.account_id = kAccount;
    in.folder_id = folder_id(mailbox);
    in.imap_uid = uids.ok() && !uids->empty() ? uids->back() : 0;
    in.uid_validity = uid_validity(mailbox);
    if (with_message_id) in.message_id_hdr = "<" + subject + "@example.test>";
    in.from_name = "Carol";
    in.from_email = "carol@example.test";
    in.subject = subject;
    in.size_bytes = static_cast<std::int64_t>(text.size());
    in.received_at = static_cast<std::int64_t>(std::time(nullptr));
    in.is_unread = true;
    auto stored = db().upsert_message(in);
    EXPECT_TRUE(stored.ok()) << stored.error();
    return *in.id;
  }

  Json call(const std::string& name, const Json& args) {
    auto [ok, answer] = pm_test::run_command(*services_, name, args);
    EXPECT_TRUE(ok) << name << ": " << answer.dump();
    return answer;
  }
  bool runs_idle() {
    if (!state_) return true;
    auto guard = state_->inner().server_op_runs.lock();
    return guard->empty();
  }
  std::int64_t kept() { return pm_test::sql_int(db(), "SELECT count(*) FROM server_ops"); }
  // Lets time pass beyond every back-off and retries what is due, as the
  // outbox worker's tick does, until nothing is kept any more.
  bool retried_until_done() {
    return eventually([&] {
      if (!runs_idle()) return false;
      if (kept() == 0) return true;
      clock_->fetch_add(1000);
      run_due_server_ops(*app_, *state_);
      return kept() == 0 && runs_idle();
    });
  }

  // "mailbox:uid:flags" by subject, as Dovecot holds them (flags: S seen, F flagged).
  std::map<std::string, std::vector<std::string>> server_view() {
    std::map<std::string, std::vector<std::string>> out;
    for (const char* mailbox : {"INBOX", "Archive", "Trash", "Junk", "Projets"}) {
      auto fetched = servers().doveadm({"-f", "flow", "fetch", "-u", user(), "uid flags hdr.subject", "mailbox", mailbox});
      EXPECT_TRUE(fetched.ok()) << (fetched.ok() ? "" : fetched.error());
      if (!fetched.ok()) continue;
      std::istringstream lines(*fetched);
      for (std::string line; std::getline(lines, line);) {
        auto field = [&](const std::string& name) -> std::string {
          auto at = line.find(name + "=");
          if (at == std::string::npos) return "";
          at += name.size() + 1;
          auto end = line.find(' ', at);
          // The subject is the last field and has no space.
          return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        };
        const std::string flags = line.substr(0, line.find("hdr.subject="));
        std::string f;
        if (flags.find("\\Seen") != std::string::npos) f += "S";
        if (flags.find("\\Flagged") != std::string::npos) f += "F";
        out[field("hdr.subject")].push_back(std::string(mailbox) + ":" + field("uid") + ":" + f);
      }
    }
    return out;
  }
  // The same from the store.
  std::map<std::string, std::vector<std::string>> store_view() {
    std::map<std::string, std::vector<std::string>> out;
    auto rows = pm_test::sql_text(
        db(), "SELECT group_concat(m.subject || '|' || f.remote_name || ':' || m.imap_uid || ':' || "
              "(CASE WHEN m.is_unread = 0 THEN 'S' ELSE '' END) || (CASE WHEN m.is_starred = 1 THEN 'F' ELSE '' END), "
              "char(10)) FROM messages m JOIN folders f ON f.id = m.folder_id");
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
      auto bar = line.find('|');
      out[line.substr(0, bar)].push_back(line.substr(bar + 1));
    }
    return out;
  }
  static std::string show(const std::map<std::string, std::vector<std::string>>& v) {
    std::string s;
    for (const auto& [subject, places] : v) {
      s += subject + "=";
      for (const auto& p : places) s += p + ";";
      s += " ";
    }
    return s;
  }
  // Where each subject is on the server, without UIDs: "mailbox:flags".
  std::string server_places() {
    std::string s;
    for (const auto& [subject, places] : server_view()) {
      s += subject + "=";
      for (const auto& p : places) s += p.substr(0, p.find(':')) + ":" + p.substr(p.rfind(':') + 1) + ";";
      s += " ";
    }
    return s;
  }

  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::ScopedEnv> env_;
  std::optional<MailState> state_;
  std::shared_ptr<platform::RecordingAppHandle> app_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  std::shared_ptr<std::map<std::string, int>> stops_ = std::make_shared<std::map<std::string, int>>();
  // Done once when a run reaches the named point (another client's work).
  std::shared_ptr<std::map<std::string, std::function<void()>>> doings_ =
      std::make_shared<std::map<std::string, std::function<void()>>>();
};

struct Pair {
  const char* name;
  std::function<void(KeptOpsPeer&)> act;  // the quick actions, one after the other
  const char* server;                     // where the messages end on the server
};

}  // namespace

TEST_F(KeptOpsPeer, QuickActionPairsReachTheServerWithItUpAndAfterAnOutage) {
  const std::vector<Pair> pairs = {
      {"archive, then read and starred",
       [](KeptOpsPeer& t) {
         t.call("mail_archive_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_mark_read", {{"message_ids", {"m-a"}}, {"read", true}});
         t.call("mail_toggle_star", {{"message_ids", {"m-a"}}, {"starred", true}});
       },
       "a=Archive:SF; b=INBOX:; "},
      {"archive, then moved to Projets",
       [](KeptOpsPeer& t) {
         t.call("mail_archive_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_move_messages", {{"message_ids", {"m-a"}}, {"target_folder_id", t.folder_id("Projets")}});
       },
       "a=Projets:; b=INBOX:; "},
      {"archive, moved to Projets, archived again",
       [](KeptOpsPeer& t) {
         t.call("mail_archive_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_move_messages", {{"message_ids", {"m-a"}}, {"target_folder_id", t.folder_id("Projets")}});
         t.call("mail_archive_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_mark_read", {{"message_ids", {"m-a"}}, {"read", true}});
       },
       "a=Archive:S; b=INBOX:; "},
      {"archive, then deleted for good",
       [](KeptOpsPeer& t) {
         t.call("mail_archive_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_delete_messages", {{"message_ids", {"m-a"}}, {"permanent", true}});
       },
       "b=INBOX:; "},
      {"deleted, then not spam",
       [](KeptOpsPeer& t) {
         t.call("mail_delete_messages", {{"message_ids", {"m-a"}}});
         t.call("mail_mark_spam", {{"message_ids", {"m-a"}}, {"is_spam", false}});
       },
       "a=INBOX:; b=INBOX:; "},
      {"both deleted, one restored, trash emptied at once",
       [](KeptOpsPeer& t) {
         t.call("mail_delete_messages", {{"message_ids", {"m-a", "m-b"}}});
         t.call("mail_move_messages", {{"message_ids", {"m-a"}}, {"target_folder_id", t.folder_id("INBOX")}});
         t.call("mail_empty_folder", {{"folder_id", t.folder_id("Trash")}});
       },
       "a=INBOX:; "},
  };
  int round = 0;
  for (const auto& pair : pairs) {
    for (bool outage : {false, true}) {
      SCOPED_TRACE(std::string(pair.name) + (outage ? ", server unreachable" : ", server up"));
      // Fresh messages for each round, under subjects of their own.
      ASSERT_TRUE(pm_test::sql_exec(db(), "DELETE FROM messages"));
      for (const char* mailbox : {"INBOX", "Archive", "Trash", "Projets"})
        ASSERT_TRUE(servers().doveadm({"expunge", "-u", user(), "mailbox", mailbox, "all"}).ok());
      add_message("INBOX", "a");
      add_message("INBOX", "b");
      if (outage) server_down();
      pair.act(*this);
      ASSERT_TRUE(eventually([&] { return runs_idle(); }));
      if (outage) {
        EXPECT_GT(kept(), 0) << "nothing waits for the server";
        server_up();
      }
      ASSERT_TRUE(retried_until_done()) << "still kept: " << kept();
      EXPECT_EQ(server_places(), pair.server);
      // The store knows every message under the server's UID, once.
      EXPECT_EQ(show(store_view()), show(server_view()));
      ++round;
    }
  }
  EXPECT_EQ(round, 12);
}

TEST_F(KeptOpsPeer, AStopBeforeSendingIsFinishedByTheNextStart) {
  for (int i = 0; i < 20; ++i) add_message("INBOX", "bulk" + std::to_string(i));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("m-bulk" + std::to_string(i));
  (*stops_)["connecting"] = 1;
  call("mail_archive_messages", {{"message_ids", ids}});
  ASSERT_TRUE(eventually([&] { return runs_idle(); }));
  EXPECT_EQ(kept(), 20);
  EXPECT_EQ(servers().uids(user(), "INBOX")->size(), 20u);
  restart();
  ASSERT_TRUE(retried_until_done());
  EXPECT_EQ(servers().uids(user(), "INBOX")->size(), 0u);
  EXPECT_EQ(servers().uids(user(), "Archive")->size(), 20u);
  EXPECT_EQ(show(store_view()), show(server_view()));
}

TEST_F(KeptOpsPeer, AStopBetweenMoveAndItsAnswerLeavesNoGhostOfMessagesWithoutMessageId) {
  for (const char* s : {"x1", "x2", "x3"}) add_message("INBOX", s, /*with_message_id=*/false);
  (*stops_)["move-answered"] = 1;
  call("mail_archive_messages", {{"message_ids", {"m-x1", "m-x2", "m-x3"}}});
  ASSERT_TRUE(eventually([&] { return runs_idle(); }));
  // The server moved them; the store never learnt their new UIDs.
  EXPECT_EQ(servers().uids(user(), "Archive")->size(), 3u);
  EXPECT_EQ(kept(), 3);
  restart();
  ASSERT_TRUE(retried_until_done());
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE imap_uid < 0"), 0);
  EXPECT_EQ(show(store_view()), show(server_view()));
  // A synchronisation of the archive now finds the messages it has: no ghost.
  call("mail_sync_now", {{"account_id", kAccount}});
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 3);
  // And acting on one acts on the server's copy.
  call("mail_delete_messages", {{"message_ids", {"m-x2"}}, {"permanent", true}});
  ASSERT_TRUE(retried_until_done());
  EXPECT_EQ(servers().uids(user(), "Archive")->size(), 2u);
}

TEST_F(KeptOpsPeer, AFaultInsideARunDefersItsBatchWithTheText) {
  add_message("INBOX", "a");
  (*doings_)["connecting"] = [] { throw std::runtime_error("panne simulee"); };
  call("mail_mark_read", {{"message_ids", {"m-a"}}, {"read", true}});
  ASSERT_TRUE(eventually([&] { return runs_idle(); }));
  EXPECT_EQ(pm_test::sql_text(db(), "SELECT attempts || '|' || last_error FROM server_ops"),
            "1|Erreur interne : panne simulee");
  // Not due again before its back-off; then sent.
  run_due_server_ops(*app_, *state_);
  EXPECT_EQ(kept(), 1);
  ASSERT_TRUE(retried_until_done());
  EXPECT_EQ(server_places(), "a=INBOX:S; ");
}

TEST_F(KeptOpsPeer, ACopyThatCannotBeToldApartIsNotAdoptedButBroughtBackBySynchronisation) {
  for (const char* s : {"x1", "x2", "x3"}) add_message("INBOX", s, /*with_message_id=*/false);
  // Another client puts a message of the same size into the archive between
  // the UIDNEXT read and the MOVE; then the program stops before the answer.
  (*doings_)["move-sending"] = [this] { EXPECT_TRUE(servers().store_message(user(), "Archive", raw("x9", false)).ok()); };
  (*stops_)["move-answered"] = 1;
  call("mail_archive_messages", {{"message_ids", {"m-x1", "m-x2", "m-x3"}}});
  ASSERT_TRUE(eventually([&] { return runs_idle(); }));
  ASSERT_EQ(servers().uids(user(), "Archive")->size(), 4u);
  restart();
  ASSERT_TRUE(retried_until_done());
  // Four candidates of one size for three messages: none is taken on a guess,
  // and no row is left under a UID nobody knows.
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages WHERE imap_uid < 0"), 0);
  for (const char* id : {"m-x1", "m-x2", "m-x3"})
    EXPECT_EQ(pm_test::sql_int(db(), std::string("SELECT count(*) FROM messages WHERE id = '") + id + "'"), 0) << id;
  call("mail_sync_now", {{"account_id", kAccount}});
  EXPECT_EQ(show(store_view()), show(server_view()));
  EXPECT_EQ(pm_test::sql_int(db(), "SELECT count(*) FROM messages"), 4);
}

TEST_F(KeptOpsPeer, AFifteenThousandMessageSelectionIsReadAndArchivedOnTheServer) {
  // 16,000 messages written straight into the user's mail folder (Dovecot
  // numbers them when it next looks), then every one but each sixteenth picked:
  // the UID set of one command would be far beyond what a line may hold.
  const std::string conf = [&] {
    std::ifstream in(peers().dovecot_conf);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto uid_at = conf.find("first_valid_uid = ");
  ASSERT_NE(uid_at, std::string::npos);
  const int mail_uid = std::stoi(conf.substr(uid_at + 18));
  const std::string cur = peers().dir + "/mail/" + user() + "/Maildir/cur";
  ASSERT_TRUE(std::filesystem::is_directory(cur) || std::filesystem::create_directories(cur));
  constexpr int kAll = 16000;
  for (int i = 0; i < kAll; ++i) {
    const std::string path = cur + "/" + std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.pm:2,";
    std::ofstream(path) << raw("bulk" + std::to_string(i), true);
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(mail_uid), static_cast<gid_t>(-1)), 0);
  }
  auto on_server = servers().uids(user(), "INBOX");
  ASSERT_TRUE(on_server.ok());
  ASSERT_EQ(on_server->size(), static_cast<std::size_t>(kAll));

  std::vector<mail_v2::db::UpsertMessageInput> rows;
  std::vector<std::string> picked;
  const std::uint32_t validity = uid_validity("INBOX");
  for (std::size_t i = 0; i < on_server->size(); ++i) {
    mail_v2::db::UpsertMessageInput in;
    in.id = "m-" + std::to_string((*on_server)[i]);
    in.account_id = kAccount;
    in.folder_id = folder_id("INBOX");
    in.imap_uid = (*on_server)[i];
    in.uid_validity = validity;
    in.subject = "bulk";
    in.received_at = static_cast<std::int64_t>(std::time(nullptr));
    in.is_unread = true;
    rows.push_back(in);
    if (i % 16 != 15) picked.push_back(*in.id);
  }
  ASSERT_TRUE(db().upsert_messages(rows).ok());
  ASSERT_EQ(picked.size(), 15000u);

  call("mail_mark_read", {{"message_ids", picked}, {"read", true}});
  call("mail_archive_messages", {{"message_ids", picked}});
  ASSERT_TRUE(retried_until_done()) << "still kept: " << kept();
  EXPECT_EQ(servers().uids(user(), "Archive", {"SEEN"})->size(), 15000u);
  EXPECT_EQ(servers().uids(user(), "Archive")->size(), 15000u);
  EXPECT_EQ(servers().uids(user(), "INBOX", {"UNSEEN"})->size(), 1000u);
  // Every archived row carries the UID the server gave its copy.
  auto archived = db().folder_server_uids(folder_id("Archive"));
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(*archived, *servers().uids(user(), "Archive"));
}

TEST_F(KeptOpsPeer, ARandomRunOfQuickActionsOutagesAndRestartsEndsWithServerAndStoreAgreeing) {
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) add_message("INBOX", "r" + std::to_string(i));
  // PM_KEPT_OPS_SEED replays another run; the failure message names the seed.
  const char* seed_env = std::getenv("PM_KEPT_OPS_SEED");
  const std::uint32_t seed = seed_env != nullptr ? static_cast<std::uint32_t>(std::stoul(seed_env)) : 20261216u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::set<int> deleted;
  bool down = false;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step % 25 == 24) {
      down = !down;  // an outage starts or ends; after it, the back-offs are over
      if (down) {
        server_down();
      } else {
        server_up();
        clock_->fetch_add(1000);
      }
    }
    if (step % 60 == 59) restart();
    if (pick(40) == 0) (*stops_)[pick(2) == 0 ? "connecting" : "move-answered"] = 1;  // a kill in a run
    int m = pick(kMessages);
    if (deleted.count(m)) continue;
    const Json ids = {"m-r" + std::to_string(m)};
    switch (pick(11)) {
      case 0: call("mail_mark_read", {{"message_ids", ids}, {"read", true}}); break;
      case 1: call("mail_mark_read", {{"message_ids", ids}, {"read", false}}); break;
      case 2: call("mail_toggle_star", {{"message_ids", ids}, {"starred", true}}); break;
      case 3: call("mail_toggle_star", {{"message_ids", ids}, {"starred", false}}); break;
      case 4: call("mail_archive_messages", {{"message_ids", ids}}); break;
      case 5: call("mail_move_messages", {{"message_ids", ids}, {"target_folder_id", folder_id("Projets")}}); break;
      case 6: call("mail_delete_messages", {{"message_ids", ids}}); break;
      case 7: call("mail_mark_spam", {{"message_ids", ids}, {"is_spam", false}}); break;
      case 8: call("mail_move_messages", {{"message_ids", ids}, {"target_folder_id", folder_id("INBOX")}}); break;
      case 9:
        if (pick(4) == 0) {
          call("mail_delete_messages", {{"message_ids", ids}, {"permanent", true}});
          deleted.insert(m);
        }
        break;
      case 10:
        if (pick(6) == 0) {
          // What the trash shows goes, here and on the server.
          for (int k = 0; k < kMessages; ++k)
            if (pm_test::sql_text(db(), "SELECT folder_id FROM messages WHERE id = 'm-r" + std::to_string(k) + "'") ==
                folder_id("Trash"))
              deleted.insert(k);
          call("mail_empty_folder", {{"folder_id", folder_id("Trash")}});
        }
        break;
    }
  }
  server_up();
  stops_->clear();
  ASSERT_TRUE(retried_until_done()) << "still kept: " << kept();
  EXPECT_EQ(show(store_view()), show(server_view()));
  EXPECT_EQ(store_view().size(), static_cast<std::size_t>(kMessages) - deleted.size());
}
