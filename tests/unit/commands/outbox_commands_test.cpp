// Queue-send and the outbox commands, run in the command frame on a real state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/command_state.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2::commands;
namespace fs = std::filesystem;
using util::Json;

namespace {

using Answer = pm_test::CommandAnswer;

// 35 * 1024 * 1024 = 36,700,160 bytes, the limit behind the "35 Mo" error. AttachmentSources
// builds one file at the limit plus 1 and one at the limit less 5.
constexpr std::uint64_t kLimit = 36'700'160;

// Fixture with one account and its drafts folder. A test sends commands through call() or the
// queue helpers, then checks the answer together with the stored rows, the blobs, the event list
// and the outbox notifier.
class OutboxCommands : public pm_test::CommandStateTest {
 protected:
  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    pm_test::seed_account(db(), "acc-1", "alice@example.test");
    pm_test::seed_folder(db(), "f-drafts", "acc-1", "Drafts", "drafts");
  }
  // Looks the command up in the registry and runs it in the frame with its arguments as JSON text.
  // The callback writes into the local a, so this works only for commands that answer before
  // run_in_frame returns.
  Answer call(const std::string& name, const Json& args) {
    const CommandEntry* e = mail_registry().find(name);
    EXPECT_NE(e, nullptr) << name;
    Answer a;
    Invocation inv{name, args.dump(), false, [&](bool ok, const std::string& j) { a = {ok, j}; }};
    run_in_frame(*e, *services_, inv);
    return a;
  }
  // Queues a valid message and returns the stored item. Keys in extra replace the defaults whole,
  // without merging: a "to" of [] leaves no recipient. A refused call is recorded as a test
  // failure and gives a null Json.
  Json queue(Json extra = Json::object()) {
    Json args = {{"account_id", "acc-1"},
                 {"to", Json::array({{{"name", "Bob"}, {"email", "bob@example.test"}}})},
                 {"subject", "Hello"},
                 {"body_text", "Hi Bob"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto a = call("mail_queue_send", args);
    EXPECT_TRUE(a.resolved) << a.json;
    return a.resolved ? a.value() : Json();
  }
  // The error envelope of a failing queue-send.
  Json queue_error(Json extra) {
    Json args = {{"account_id", "acc-1"},
                 {"to", Json::array({{{"email", "bob@example.test"}}})},
                 {"subject", "Hello"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto a = call("mail_queue_send", args);
    EXPECT_FALSE(a.resolved) << a.json;
    return a.value();
  }
  std::size_t blob_count() {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(fs::path(tmp_.path()) / "data" / "blobs"))
      if (e.is_regular_file()) ++n;
    return n;
  }
  std::string raw_of(const Json& item) {
    auto bytes = read_blob_by_relpath(state_->blobs(), item["raw_rfc5322_relpath"].get<std::string>());
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
  }
  // Makes a file of the given size with at most 64 bytes written; truncate() extends the rest with
  // zeros. For size 100 that is 64 'x' and 36 zeros. The unnamed stream closes at the end of its
  // statement, so its bytes are in the file before truncate() runs.
  std::string file(const std::string& name, std::uint64_t size) {
    const std::string p = tmp_.path() + "/" + name;
    std::ofstream(p) << std::string(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64)), 'x');
    if (size > 64) {
      EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    }
    return p;
  }
  // A wait of zero milliseconds: tells at once whether a wake-up is pending, and takes it. A
  // second call gives false unless a new one came, so the tests also use it to clear old wake-ups.
  bool drain_notifier() { return state_->inner().outbox_notify->wait_for(std::chrono::milliseconds(0)); }

};

TEST_F(OutboxCommands, UndoDelayStatusEventsAndWakeUp) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t setting;
    std::string status;
    std::int64_t delay;
  };
  // An explicit delay wins over the setting and is capped, so 45 becomes 30. Without one the
  // setting applies, here 12. A delay of 0 from either source skips undo_wait and makes the item
  // pending at once.
  const std::vector<Case> cases = {
      {5, 12, "undo_wait", 5}, {45, 12, "undo_wait", 30}, {0, 12, "pending", 0}, {std::nullopt, 12, "undo_wait", 12},
      {std::nullopt, 0, "pending", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("mail_update_settings", {{"patch", {{"undo_send_secs", c.setting}}}}).resolved);
    app_->events();
    // The event list is cumulative. The baseline is taken after the settings call, so whatever
    // that call emitted is not counted against the queue-send.
    const auto before = app_->events().size();
    drain_notifier();
    Json extra = Json::object();
    if (c.given) extra["undo_delay_secs"] = *c.given;
    Json item = queue(extra);
    EXPECT_EQ(item["status"], c.status);
    EXPECT_EQ(item["next_retry_at"].get<std::int64_t>() - item["created_at"].get<std::int64_t>(), c.delay);
    EXPECT_EQ(item["attempts"], 0);
    EXPECT_EQ(item["max_attempts"], 5);
    // Exactly one outbox event carrying the item, no counts event, one wake-up.
    auto events = app_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "mail:outbox-updated");
    auto payload = Json::parse(events.back().second);
    EXPECT_EQ(payload["item"]["id"], item["id"]);
    EXPECT_TRUE(drain_notifier());
    EXPECT_FALSE(drain_notifier());
  }
  // The stored message is the built one.
  Json item = queue();
  const std::string raw = raw_of(item);
  EXPECT_NE(raw.find("Message-ID: " + item["message_id_hdr"].get<std::string>() + "\r\n"), std::string::npos);
  EXPECT_NE(raw.find("From: Test <alice@example.test>\r\n"), std::string::npos);
  // The blob folder is the first two characters of the file name: for "ab/abcd…", substr(3, 2)
  // skips "ab/" and gives "ab".
  EXPECT_TRUE(item["raw_rfc5322_relpath"].get<std::string>().starts_with(
      item["raw_rfc5322_relpath"].get<std::string>().substr(3, 2) + "/"));
}

TEST_F(OutboxCommands, AttachmentSources) {
  auto blob = state_->blobs().put(std::string_view("blob bytes"));
  ASSERT_TRUE(blob.ok());
  const std::string sha = blob->sha256_hex;
  const std::string never = file("never.txt", 10);
  const std::string gone = file("gone.txt", 10);
  const std::string fifo = tmp_.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a
  // command that simply opened it would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = tmp_.path() + "/folder";
  fs::create_directory(folder);
  const std::string grown = file("grown.bin", 100);
  // The paths are allowed first and changed after: gone.txt is deleted, and grown.bin goes from
  // 100 bytes to 36,700,161. The command must therefore judge each file as it is at send time, not
  // as it was when picked.
  for (const auto& p : {gone, fifo, folder, grown}) state_->allow_picked_path(p);
  fs::remove(gone);
  ASSERT_EQ(::truncate(grown.c_str(), static_cast<off_t>(kLimit + 1)), 0);
  // Fits alone, with 5 bytes to spare. With the 10 bytes of "blob bytes" the total is 36,700,165,
  // so its case is refused only if the blob's size is added to the file's.
  const std::string near = file("near.bin", kLimit - 5);
  state_->allow_picked_path(near);

  struct Case {
    const char* what;
    Json attachments;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"never picked, even with a valid digest",
       Json::array({{{"filename", "a"}, {"local_path", never}, {"sha256_hex", sha}}}), "VALIDATION",
       "Piece jointe non autorisee : selectionnez le fichier via le bouton Joindre."},
      {"picked then deleted", Json::array({{{"filename", "a"}, {"local_path", gone}}}), "INTERNAL",
       "Lecture piece jointe echouee : No such file or directory"},
      {"a FIFO is not read", Json::array({{{"filename", "a"}, {"local_path", fifo}}}), "INTERNAL",
       "Lecture piece jointe echouee : not a regular file"},
      {"a directory is not read", Json::array({{{"filename", "a"}, {"local_path", folder}}}), "INTERNAL",
       "Lecture piece jointe echouee : Is a directory"},
      {"grown past the limit since the pick", Json::array({{{"filename", "a"}, {"local_path", grown}}}),
       "VALIDATION", "La taille totale des pieces jointes depasse 35 Mo."},
      {"the running total counts blobs too",
       Json::array({{{"filename", "a"}, {"local_path", near}}, {{"filename", "b"}, {"sha256_hex", sha}}}),
       "VALIDATION", "La taille totale des pieces jointes depasse 35 Mo."},
      {"malformed digest", Json::array({{{"filename", "a"}, {"sha256_hex", "zz"}}}), "INTERNAL", "…"},
      {"well-formed missing digest", Json::array({{{"filename", "a"}, {"sha256_hex", std::string(64, 'a')}}}),
       "VALIDATION", "Blob piece jointe introuvable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blobs_before = blob_count();
    Json e = queue_error({{"attachments", c.attachments}});
    EXPECT_EQ(e["code"], c.code);
    if (c.message != "…") EXPECT_EQ(e["message_fr"], c.message);
    else EXPECT_FALSE(e["message_fr"].get<std::string>().empty());
    // In the running-total case the first file is acceptable by itself and only the second element
    // breaks the limit. The count shows that the refusal leaves no blob of the first one behind.
    EXPECT_EQ(blob_count(), blobs_before);
  }
  EXPECT_EQ(db().list_outbox()->size(), 0u);

  // A picked file, a blob, and an element with neither: two parts in the
  // message, three records in the item.
  const std::string doc = file("rapport.txt", 10);
  state_->allow_picked_path(doc);
  // The element with neither path nor digest has no bytes to attach, so it stays in the item's
  // records but gets no part. The blob's filename carries folders on purpose: they must not reach
  // the message.
  Json item = queue({{"attachments", Json::array({{{"filename", "rapport.txt"}, {"mime_type", "text/plain"}, {"local_path", doc}},
                                                  {{"filename", "../../etc/x.bin"}, {"sha256_hex", sha}},
                                                  {{"filename", "ghost.pdf"}}})}});
  ASSERT_EQ(item["attachments"].size(), 3u);
  EXPECT_EQ(item["attachments"][2]["filename"], "ghost.pdf");
  const std::string raw = raw_of(item);
  EXPECT_NE(raw.find("filename=rapport.txt"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("ghost.pdf"), std::string::npos);
  EXPECT_EQ(raw.find("../"), std::string::npos);
}

TEST_F(OutboxCommands, AccountFirstThenBuilderRefusals) {
  // Both the account and the attachment path are unacceptable here. The answer names the account,
  // which shows that it is checked before the attachments.
  Json e = queue_error({{"account_id", "nobody"},
                        {"attachments", Json::array({{{"filename", "a"}, {"local_path", "/etc/passwd"}}})}});
  EXPECT_EQ(e.dump(), R"({"code":"VALIDATION","message_fr":"Compte expediteur introuvable.","retryable":false})");
  const auto blobs_before = blob_count();
  e = queue_error({{"to", Json::array()}});
  EXPECT_EQ(e["message_fr"], "Indiquez au moins un destinataire avant l'envoi.");
  EXPECT_EQ(e["code"], "VALIDATION");
  // Written as it is, the CR LF would end the Cc line and start a Bcc header of its own. The
  // address is refused and repeated unchanged in the error.
  e = queue_error({{"cc", Json::array({{{"email", "bad\r\nBcc: x@y.test"}}})}});
  EXPECT_EQ(e["message_fr"], "Adresse e-mail invalide : bad\r\nBcc: x@y.test");
  EXPECT_EQ(blob_count(), blobs_before);
  EXPECT_EQ(db().list_outbox()->size(), 0u);
  EXPECT_TRUE(event_names().empty());
  // Missing required keys are refused by the frame.
  EXPECT_FALSE(call("mail_queue_send", {{"account_id", "acc-1"}, {"subject", "x"}}).resolved);
}

TEST_F(OutboxCommands, CancelRestoresTheDraftRetryAndList) {
  // The draft's subject, "Brouillon", differs from the "Hello" that queue() sends. After the
  // cancel the same draft id carries "Hello", so it is restored from the queued message and not
  // from its earlier text.
  auto draft = db().save_draft(std::nullopt, "acc-1", std::nullopt, "new", {{"Bob", "bob@example.test"}}, {}, {},
                               "Brouillon", "", "texte", {}, std::nullopt);
  ASSERT_TRUE(draft.ok()) << draft.error();
  // Stays pending while the other item is cancelled, and so is the one counted in pending_count
  // below.
  Json kept = queue({{"undo_delay_secs", 0}});
  Json item = queue({{"draft_id", draft->id}, {"undo_delay_secs", 5}});
  app_->events();
  auto before = app_->events().size();

  auto a = call("mail_cancel_outbox", {{"outbox_id", item["id"]}});
  ASSERT_TRUE(a.resolved) << a.json;
  Json r = a.value();
  EXPECT_EQ(r.begin().key(), "ok");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["restored_draft"]["id"], draft->id);
  EXPECT_EQ(r["restored_draft"]["subject"], "Hello");
  auto events = app_->events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].first, "mail:outbox-updated");
  EXPECT_EQ(Json::parse(events[before].second)["pending_count"], 1);
  EXPECT_TRUE(Json::parse(events[before].second)["item"].is_null());
  EXPECT_EQ(events[before + 1].first, "mail:folder-counts");

  struct Refusal {
    std::string cmd, id, message;
  };
  // The cancelled item still exists in another status, so cancelling it again gets a different
  // message from an unknown id. Retry answers both with the same one.
  const std::vector<Refusal> refusals = {
      {"mail_cancel_outbox", item["id"], "Impossible d'annuler cet envoi (deja transmis)."},
      {"mail_cancel_outbox", "no-such-id", "Envoi introuvable dans la boite d'envoi."},
      {"mail_retry_outbox", item["id"], "Message non relancable dans la file d'envoi."},
      {"mail_retry_outbox", "no-such-id", "Message non relancable dans la file d'envoi."},
  };
  // The queue-sends above left a wake-up pending; without this the first refusal would seem to
  // have caused it.
  drain_notifier();
  for (const auto& f : refusals) {
    before = app_->events().size();
    auto x = call(f.cmd, {{"outbox_id", f.id}});
    ASSERT_FALSE(x.resolved);
    EXPECT_EQ(x.value(), Json({{"code", "VALIDATION"}, {"message_fr", f.message}, {"retryable", false}}));
    EXPECT_EQ(app_->events().size(), before) << f.cmd;
    EXPECT_FALSE(drain_notifier());
  }

  // Retry of an item in its undo window: pending, due now, one event, one wake-up.
  Json waiting = queue({{"undo_delay_secs", 30}});
  drain_notifier();
  before = app_->events().size();
  auto x = call("mail_retry_outbox", {{"outbox_id", waiting["id"]}});
  ASSERT_TRUE(x.resolved) << x.json;
  EXPECT_EQ(x.json, R"({"ok":true})");
  auto after = db().get_outbox_item(waiting["id"].get<std::string>());
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->status, "pending");
  // The item was due 30 seconds after its creation. Retry moves that to now, and the extra second
  // allows for the clock ticking over between the two commands.
  EXPECT_LE((*after)->next_retry_at, waiting["created_at"].get<std::int64_t>() + 1);
  EXPECT_EQ(app_->events().size(), before + 1);
  EXPECT_TRUE(drain_notifier());

  // The list: every account, newest first, cancelled left out.
  pm_test::seed_account(db(), "acc-2", "carol@example.test");
  Json other = queue({{"account_id", "acc-2"}});
  // Queued within one second: give them distinct creation times.
  int t = 100;
  // kept gets 200, waiting 300 and other 400, so the list must begin with other and end with kept.
  for (const Json* it : {&kept, &waiting, &other})
    ASSERT_TRUE(pm_test::sql_exec(db(), "UPDATE outbox SET created_at = " + std::to_string(t += 100) +
                                            " WHERE id = '" + (*it)["id"].get<std::string>() + "'"));
  auto list = call("mail_list_outbox", Json::object());
  ASSERT_TRUE(list.resolved);
  Json l = list.value();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["id"], other["id"]);
  EXPECT_EQ(l[2]["id"], kept["id"]);
}

}  // namespace

// Through the IPC host: a file picked in the attach dialog is attachable in that
// run only; after a restart the same path is refused, whatever digest comes with it.
TEST(OutboxCommandsHost, PickedPathsLastOneRun) {
  pm_test::TempDir dir;
  const std::string data = dir.path() + "/data";
  std::string sha;
  {
    // The seeding state has its own block so that it is gone before the host opens the same
    // folder. The blob's content differs from that of note.txt; only its digest is needed, for the
    // last request.
    auto st = MailState::open_in_dir(data);
    ASSERT_TRUE(st.ok()) << st.error();
    pm_test::seed_account(*st->main_db(), "acc-1", "alice@example.test");
    sha = st->blobs().put(std::string_view("deja en cache"))->sha256_hex;
  }
  const std::string doc = dir.path() + "/note.txt";
  std::ofstream(doc) << "note";
  Json args = {{"account_id", "acc-1"},
               {"to", Json::array({{{"email", "bob@example.test"}}})},
               {"subject", "Note"},
               {"undo_delay_secs", 30}};
  Json picked;
  {
    pm_test::IpcHostSession host(data);
    host.test_line({{"test", "dialog_answer"}, {"entries", Json::array({doc})}});
    picked = host.value("mail_pick_attachment_files");
    ASSERT_EQ(picked.size(), 1u);
    args["attachments"] = picked;
    Json item = host.value("mail_queue_send", args);
    EXPECT_EQ(item["attachments"][0]["local_path"], picked[0]["local_path"]);
    EXPECT_EQ(host.finish(), 0);
  }
  // A second session on the same data folder acts as the restart: the account and the blob are
  // still on disk, while the picks lasted only as long as the first session.
  pm_test::IpcHostSession host(data);
  // The digest names a blob that does exist, so its bytes could be found in the store. The request
  // is still refused, because a local path that was not picked is enough to reject the element.
  picked[0]["sha256_hex"] = sha;
  args["attachments"] = picked;
  EXPECT_EQ(host.error("mail_queue_send", args),
            Json({{"code", "VALIDATION"},
                  {"message_fr", "Piece jointe non autorisee : selectionnez le fichier via le bouton Joindre."},
                  {"retryable", false}}));
  EXPECT_EQ(host.finish(), 0);
}
