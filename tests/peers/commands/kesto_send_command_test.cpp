// The hand-off command: which destination each mode takes, and the cloud upload
// against an HTTPS server on loopback that stands in for the cloud's host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Drives the mail_send_to_kesto command on a fresh store holding one message, then checks the JSON
// answer and what the send left behind: files, HTTP requests or the message's status. SetUp builds
// its parts in order of need: the HTTPS server, the state whose cloud connections are redirected
// to that server's port, the services that run commands, then the account, folder and message.
// Cases steer the command with a token, a folder setting or scripted HTTP answers. These add up
// within a case, so the order of its sends matters.
class KestoSend : public testing::Test {
 protected:
  // The variable is cleared first because the process environment outlives a case: a value
  // inherited from the shell would change where auto mode hands files over.
  void SetUp() override {
    ::unsetenv("PELLMORA_KESTO_INTAKE_DIR");
    // The certificate names the cloud's host, not loopback. The client still believes it talks to
    // that host, so its TLS name check would fail with another name.
    pm_test::CertOptions opts;
    opts.dns_names = {"cloud.pellmora.ch"};
    auto srv = pm_test::start_trusted_https_server(tmp_.path(), opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);
    auto st = commands::MailState::open_in_dir(data());
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    // The entry reads host, port, replacement host, replacement port: a connection meant for port
    // 443 of the cloud lands on the local server's port, while the URL and the TLS name stay
    // unchanged.
    state_->inner().kesto_cloud_network.connect_to = {"cloud.pellmora.ch:443:127.0.0.1:" +
                                                      std::to_string(server_->https_port())};
    services_ = std::make_shared<commands::Services>(std::make_shared<platform::RecordingAppHandle>());
    services_->manage(*state_);

    auto& db = *state_->main_db();
    pm_test::seed_account(db, "acc", "moi@example.test");
    pm_test::seed_folder(db, "inbox", "acc", "INBOX", "inbox");
    db::UpsertMessageInput m;
    m.id = "m-1";
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.imap_uid = 1;
    m.uid_validity = 1;
    m.subject = "Devis";
    m.from_email = "client@example.test";
    m.received_at = 1700000000;
    // Three ordinary files and one inline image. Cases rely on this split: with no selection, only
    // the three ordinary ones are handed over.
    m.attachments = {blob("a-1", "a.pdf", std::string(10, 'a')), blob("a-2", "b.pdf", "bb"),
                     blob("a-3", "c.pdf", "cc"), blob("a-img", "logo.png", "png", true)};
    ASSERT_TRUE(db.upsert_message(m).ok());
  }
  std::string data() const { return tmp_.path() + "/data"; }
  // Stores the bytes under data(), where the state also works, and returns a row that points to
  // them by SHA-256 alone. The type is application/pdf whatever the name, which the multipart
  // check below depends on.
  db::AttachmentDto blob(const std::string& id, const std::string& name, const std::string& bytes,
                         bool inline_part = false) {
    fs::create_directories(data() + "/blobs");
    core_v2::blob_store::BlobStore store(data() + "/blobs");
    auto meta = store.put(bytes);
    EXPECT_TRUE(meta.ok());
    db::AttachmentDto a;
    a.id = id;
    a.filename = name;
    a.mime_type = "application/pdf";
    a.is_inline = inline_part;
    a.sha256_hex = meta->sha256_hex;
    return a;
  }
  void set_token() { ASSERT_TRUE(state_->vault().set_kesto_cloud_token(credentials::SecretString("jeton")).ok()); }
  // The path is saved as given and not created, so a case can configure a folder that does not
  // exist.
  void set_folder(const std::string& dir) {
    db::AppSettingsPatch p;
    p.kesto_local_dir = dir;
    ASSERT_TRUE(state_->main_db()->update_settings(p).ok());
  }
  // The flag tells success from failure. The Json is the answer in the first case and the error
  // object, with code, message_fr and retryable, in the second.
  std::pair<bool, Json> send(const Json& args) { return pm_test::run_command(*services_, "mail_send_to_kesto", args); }
  // Reads m-1 from the main store, so it says nothing about a message in the demo store.
  std::string status() { return (*state_->main_db()->get_message_detail("m-1"))->kesto_status; }
  // With once set, the route answers a single request; later ones fall to whatever other route
  // matches.
  void answer_upload(int status, const std::string& body, bool once = false) {
    Json r = {{"path", "/api/kesto/upload"}, {"status", status}, {"type", "application/json"}, {"body", body}};
    if (once) r["once"] = true;
    server_->route(r);
  }

  // Declared first so that it is destroyed last, after the server, state and services that use
  // files below it.
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::HttpTestServer> server_;
  std::optional<commands::MailState> state_;
  std::shared_ptr<commands::Services> services_;
};

}  // namespace

// The local choices are used up one after another, and the token comes last: until then auto must
// end in a folder and "cloud" must be refused.
TEST_F(KestoSend, ModesChooseTheDestination) {
  const fs::path intake = fs::path(data()) / "kesto-cabinet-intake";
  // Auto with neither folder nor token: the default intake folder, created.
  auto [ok, r] = send({{"message_id", "m-1"}, {"attachment_ids", Json::array()}});
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r["destination"], "local");
  EXPECT_TRUE(fs::exists(intake / "mail-Devis.txt")) << "an empty selection hands over the text";
  EXPECT_EQ(status(), "classified");
  // Neither a capital nor a leading space may turn the mode into an error.
  for (const char* mode : {"Local", " local"}) {
    auto [ok2, r2] = send({{"message_id", "m-1"}, {"attachment_ids", Json::array({"a-img"})}, {"mode", mode}});
    EXPECT_EQ(r2["destination"], "local") << mode;
  }
  // The first send already took mail-Devis.txt, so a later text gets a numbered name instead of
  // overwriting it.
  EXPECT_TRUE(fs::exists(intake / "mail-Devis (2).txt")) << "an inline part alone hands over the text";

  // "cloud" without a token is refused, even with a folder.
  set_folder(tmp_.path());
  // The whole object is compared, so an extra or absent field fails too. It is not retryable:
  // repeating the call changes nothing until a token is stored.
  EXPECT_EQ(send({{"message_id", "m-1"}, {"mode", "cloud"}}).second,
            Json({{"code", "VALIDATION"},
                  {"message_fr",
                   "Jeton Kesto Cloud absent dans le trousseau OS. Activez Kesto Cabinet local ou connectez Kesto Cloud."},
                  {"retryable", false}}));

  // Auto with the configured folder gone: the environment's folder, else the cloud with a token.
  set_folder(tmp_.path() + "/disparu");
  const fs::path env_dir = fs::path(tmp_.path()) / "env";
  fs::create_directories(env_dir);
  ::setenv("PELLMORA_KESTO_INTAKE_DIR", env_dir.c_str(), 1);
  EXPECT_EQ(send({{"message_id", "m-1"}, {"mode", "auto"}}).second["destination"], "local");
  // Leaving attachment_ids out differs from an empty array: it selects the ordinary attachments,
  // while the empty array above selected none and sent the text.
  EXPECT_TRUE(fs::exists(env_dir / "a.pdf"));
  EXPECT_FALSE(fs::exists(env_dir / "logo.png"));
  ::unsetenv("PELLMORA_KESTO_INTAKE_DIR");
  set_token();
  answer_upload(200, R"({"document_id":"doc-9"})");
  // A null mode counts as auto. The unknown id is passed over without an error, so two ids give "1
  // document(s)" in the answer.
  auto cloud = send({{"message_id", "m-1"}, {"mode", nullptr}, {"attachment_ids", Json::array({"a-2", "inconnu"})}});
  EXPECT_EQ(cloud.second, Json({{"ok", true}, {"kesto_status", "classified"}, {"document_id", "doc-9"},
                                {"destination", "cloud"}, {"message_fr", "1 document(s) classe(s) dans Pellmora Kesto Cloud."}}));
  auto headers = server_->stats()["headers"]["/api/kesto/upload"];
  EXPECT_EQ(headers["authorization"], "Bearer jeton");
  const std::string posted = server_->posted("/api/kesto/upload");
  // The raw body is searched so that the part's name, file name, type and bytes are checked
  // together; "bb" is the content of a-2.
  EXPECT_NE(posted.find("name=\"file\"; filename=\"b.pdf\"\r\nContent-Type: application/pdf\r\n\r\nbb\r\n"),
            std::string::npos) << posted;
  EXPECT_NE(posted.find("name=\"source\"\r\n\r\npellmora-mail-v2\r\n"), std::string::npos);
  EXPECT_NE(posted.find("name=\"from_email\"\r\n\r\nclient@example.test\r\n"), std::string::npos);

  // A blank id gets the same answer as a message that does not exist.
  EXPECT_EQ(send({{"message_id", " "}}).second["message_fr"], "Message introuvable.");
}

// Each server reset clears both the routes and the request count, so the totals below count only
// from the last reset.
TEST_F(KestoSend, CloudUploadsStopAtTheFirstRefusalAndCheckSizesFirst) {
  set_token();
  answer_upload(500, "{}");
  auto failed = send({{"message_id", "m-1"}, {"mode", "cloud"}});
  EXPECT_EQ(failed.second, Json({{"code", "NETWORK"},
                                 {"message_fr", "Erreur serveur Pellmora Kesto Cloud (HTTP 500). Reessayez ulterieurement."},
                                 {"retryable", true}}));
  EXPECT_EQ(status(), "none") << "the status changes only after a success";

  // Three files, the second refused: exactly two requests.
  server_->reset();
  // The wildcard refuses every request the one-time upload route does not take: the first file
  // gets 200, the second 401, and the third is never sent.
  server_->route({{"path", "*"}, {"status", 401}, {"body", "{}"}});
  answer_upload(200, R"({"id":"premier"})", true);
  auto refused = send({{"message_id", "m-1"}, {"mode", "cloud"}});
  EXPECT_EQ(refused.second["message_fr"],
            "Session Kesto Cloud expiree ou invalide. Reconnectez votre compte Pellmora Kesto.");
  EXPECT_EQ(server_->total_requests(), 2);

  // 10 MiB pass; one byte more is refused before any request.
  server_->reset();
  answer_upload(200, "{}");
  auto& db = *state_->main_db();
  db::UpsertMessageInput big;
  big.id = "gros";
  big.account_id = "acc";
  big.folder_id = "inbox";
  big.imap_uid = 2;
  big.uid_validity = 1;
  big.received_at = 1700000001;
  // The limit is 10 * 1024 * 1024 = 10'485'760 bytes, so g-1 sits exactly on it and g-2 is one
  // byte over.
  big.attachments = {blob("g-1", "limite.bin", std::string(10'485'760, 'x')),
                     blob("g-2", "trop.bin", std::string(10'485'761, 'y'))};
  ASSERT_TRUE(db.upsert_message(big).ok());
  EXPECT_TRUE(send({{"message_id", "gros"}, {"mode", "cloud"}, {"attachment_ids", Json::array({"g-1"})}}).first);
  EXPECT_EQ(server_->total_requests(), 1);
  // With no selection both files are due. g-1 alone would pass, yet the count stays at 1: sizes
  // are checked for the whole set before the first upload.
  auto too_big = send({{"message_id", "gros"}, {"mode", "cloud"}});
  EXPECT_EQ(too_big.second["message_fr"], "Le fichier \u00ab trop.bin \u00bb depasse la limite Kesto Cloud de 10 Mo.");
  EXPECT_EQ(server_->total_requests(), 1);
}

// Once the demo store is set, commands read and write there. Mode "cloud" without a token, refused
// earlier, now succeeds.
TEST_F(KestoSend, DemoModeMarksTheMessageWithoutHandingAnythingOver) {
  auto demo = db::MailDb::open(data() + "/mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  pm_test::seed_account(**demo, "acc", "moi@example.test");
  pm_test::seed_folder(**demo, "inbox", "acc", "INBOX", "inbox");
  pm_test::seed_message(**demo, "d-1", "acc", "inbox", 1, "Demo");
  *state_->inner().demo_db.lock() = *demo;
  auto [ok, r] = send({{"message_id", "d-1"}, {"mode", "cloud"}});
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r["destination"], "demo");
  EXPECT_EQ(r["document_id"].get<std::string>().size(), 11u + 36u);
  EXPECT_EQ(r["message_fr"], "Classe dans Kesto (mode demonstration hors-ligne).");
  // Read through the demo handle, since status() asks the main store.
  EXPECT_EQ((*(*demo)->get_message_detail("d-1"))->kesto_status, "classified");
  // m-1 exists only in the main store, which the command no longer consults.
  EXPECT_EQ(send({{"message_id", "m-1"}}).second["message_fr"], "Message introuvable.");
  EXPECT_EQ(server_->total_requests(), 0);
}
