// The reader's remote images through the real proxy (the state's seam, with the
// test server's loopback address admitted) against an HTTPS image server on
// loopback with a throwaway CA: when the automatic load fetches, and how often.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace mail_v2;
using util::Json;

namespace {

// Drives the message detail and image loading commands against a local store and compares their
// JSON answers with the requests the image server counted. The fixture starts the server, opens
// the state in a temporary folder, swaps the state's loader for one that can reach that server,
// then seeds an account, a policy and a trusted sender. Tests store mail with message() and open
// it through detail() or call(), so a load runs from command to loader to server and back into the
// store. The loader and the settings are shared state which tests change midway, so the order of
// steps inside a test matters.
class RemoteImages : public testing::Test {
 protected:
  void SetUp() override {
    pm_test::CertOptions opts;
    opts.dns_names = {"images.example"};
    auto srv = pm_test::start_trusted_https_server(tmp_.path(), opts);
    ASSERT_TRUE(srv.ok()) << srv.error();
    server_ = std::move(srv->server);

    auto st = commands::MailState::open_in_dir(tmp_.path() + "/data");
    ASSERT_TRUE(st.ok()) << st.error();
    state_.emplace(*st);
    services_ = std::make_shared<commands::Services>(std::make_shared<platform::RecordingAppHandle>());
    services_->manage(*state_);
    image_proxy::ProxyOptions po;
    const util::IpAddress loopback = util::IpAddress::from_v4(0x7F000001);
    // Lifts the ban for that single address; whatever else is_forbidden_ip refuses stays refused,
    // so the proxy's address check still runs in these tests.
    po.forbidden = [loopback](const util::IpAddress& a) { return image_proxy::is_forbidden_ip(a) && a != loopback; };
    // Maps the certificate's host name to loopback without DNS. The port is part of the entry, so
    // it must be the one https_url() puts in the image address.
    po.resolve = {"images.example:" + std::to_string(server_->https_port()) + ":127.0.0.1"};
    // Captures the options by value because the loader runs long after SetUp has returned.
    state_->inner().load_remote_images = [po](std::string_view html) {
      return image_proxy::proxy_load_remote_images(html, po);
    };

    auto& db = *state_->main_db();
    pm_test::seed_account(db, "acc", "moi@example.test");
    pm_test::seed_folder(db, "inbox", "acc", "INBOX", "inbox");
    // The automatic load needs both this policy and the trust given on the next line; the tests
    // take away one condition at a time.
    ASSERT_TRUE(db.update_settings(patch("trusted_contacts")).ok());
    ASSERT_TRUE(db.trust_sender_remote_images("ami@example.test", "Ami").ok());
  }

  static db::AppSettingsPatch patch(const char* policy) {
    db::AppSettingsPatch p;
    p.remote_images_policy = policy;
    return p;
  }
  // The same string builds the image address and looks up the server's count, so both must come
  // from here: "m-1" gives "/m-1.png?type=image/png&size=12".
  std::string path(const std::string& name) { return "/" + name + ".png?type=image/png&size=12"; }
  // A message from `from` with one remote image at its own path.
  void message(db::MailDb& db, const std::string& id, std::uint32_t uid, const std::string& from, bool with_html = true) {
    db::UpsertMessageInput m;
    m.id = id;
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.imap_uid = uid;
    m.uid_validity = 1;
    m.from_email = from;
    m.received_at = 1700000000 + uid;
    if (with_html) {
      // Stores what the sanitizer returns, with its own count of remote images, since the stored
      // body is what the loader later receives.
      auto clean = sanitize::sanitize_email_html("<p>Bonjour</p><img src=\"" +
                                                 server_->https_url(path(id), "images.example") + "\" alt=\"i\">");
      m.body_html_sanitized = clean.html;
      m.remote_images_count = static_cast<std::int64_t>(clean.remote_count);
    } else {
      // Claims one remote image although there is no HTML, so a refusal to load can't be explained
      // by a zero count.
      m.remote_images_count = 1;
    }
    ASSERT_TRUE(db.upsert_message(m).ok());
  }
  // The flag tells success from failure; the Json is the answer in the first case and the error
  // object in the second.
  std::pair<bool, Json> call(const std::string& name, const Json& args) {
    return pm_test::run_command(*services_, name, args);
  }
  Json detail(const std::string& id) {
    auto [ok, v] = call("mail_get_message_detail", {{"message_id", id}});
    EXPECT_TRUE(ok) << v;
    return v;
  }

  // Declared first and so destroyed last: the server and the state go before the folder that holds
  // their files.
  pm_test::TempDir tmp_;
  std::unique_ptr<pm_test::HttpTestServer> server_;
  std::optional<commands::MailState> state_;
  std::shared_ptr<commands::Services> services_;
};

}  // namespace

TEST_F(RemoteImages, ATrustedSenderIsLoadedOnceAndStored) {
  message(*state_->main_db(), "m-1", 1, "ami@example.test");
  auto first = detail("m-1");
  EXPECT_EQ(first["remote_images_allowed"], true);
  EXPECT_NE(first["body_html_sanitized"].get<std::string>().find("src=\"data:image/png;base64,"), std::string::npos)
      << first;
  EXPECT_EQ(server_->count(path("m-1")), 1);
  auto second = detail("m-1");
  EXPECT_EQ(second["body_html_sanitized"], first["body_html_sanitized"]);
  EXPECT_EQ(server_->count(path("m-1")), 1) << "a loaded message never goes through the proxy again";
  // Reads the store directly, which shows that the permission was saved and not just set in the
  // answer.
  EXPECT_TRUE((*state_->main_db()->get_message_detail("m-1"))->remote_images_allowed);
}

TEST_F(RemoteImages, NothingIsFetchedWithoutTrustPolicyOrHtmlOrInDemoMode) {
  auto& db = *state_->main_db();
  // One condition is missing from each message: this sender isn't trusted, and the next message
  // has a trusted sender but no HTML.
  message(db, "inconnu", 1, "autre@example.test");
  message(db, "sans-html", 2, "ami@example.test", false);
  EXPECT_EQ(detail("inconnu")["remote_images_allowed"], false);
  EXPECT_EQ(detail("sans-html")["remote_images_allowed"], false);

  message(db, "bloque", 3, "ami@example.test");
  ASSERT_TRUE(db.update_settings(patch("block_all")).ok());
  EXPECT_EQ(detail("bloque")["remote_images_allowed"], false);

  // Unreadable settings count as the defaults, which block.
  ASSERT_TRUE(db.update_settings(patch("trusted_contacts")).ok());
  // Renaming the table makes the settings unreadable but keeps the row, so renaming it back
  // restores the trusted_contacts policy.
  ASSERT_TRUE(pm_test::sql_exec(db, "ALTER TABLE app_settings RENAME TO settings_gone"));
  EXPECT_EQ(detail("bloque")["remote_images_allowed"], false);
  ASSERT_TRUE(pm_test::sql_exec(db, "ALTER TABLE settings_gone RENAME TO app_settings"));

  // Demo mode: the same message in the demo store, never fetched.
  auto demo = db::MailDb::open(tmp_.path() + "/data/mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  pm_test::seed_account(**demo, "acc", "moi@example.test");
  pm_test::seed_folder(**demo, "inbox", "acc", "INBOX", "inbox");
  // The demo store gets the same policy and trust as the main one, leaving demo mode as the reason
  // for the refusal.
  ASSERT_TRUE((*demo)->update_settings(patch("trusted_contacts")).ok());
  ASSERT_TRUE((*demo)->trust_sender_remote_images("ami@example.test", "Ami").ok());
  message(**demo, "demo", 4, "ami@example.test");
  *state_->inner().demo_db.lock() = *demo;
  EXPECT_EQ(detail("demo")["remote_images_allowed"], false);
  // Leaves demo mode, so that the last detail() reads "bloque" from the main store again.
  state_->inner().demo_db.lock()->reset();

  // Must come before the last detail(), which does fetch an image.
  EXPECT_EQ(server_->total_requests(), 0);
  EXPECT_EQ(detail("bloque")["remote_images_allowed"], true) << "the same message loads once trusted again";
}

TEST_F(RemoteImages, LoadingOnRequestTrustsTheSenderAndReportsFailures) {
  auto& db = *state_->main_db();
  message(db, "anonyme", 1, "");
  // Counted beforehand because SetUp has already added contacts.
  const auto contacts_before = db.list_contacts(std::nullopt)->size();
  auto [ok, loaded] = call("mail_load_remote_images", {{"message_id", "anonyme"}, {"trust_sender", true}});
  ASSERT_TRUE(ok) << loaded;
  EXPECT_EQ(loaded["remote_images_allowed"], true);
  EXPECT_EQ(server_->count(path("anonyme")), 1);
  EXPECT_EQ(db.list_contacts(std::nullopt)->size(), contacts_before) << "an empty sender trusts nobody";

  message(db, "nouveau", 2, "nouveau@example.test");
  EXPECT_TRUE(call("mail_load_remote_images", {{"message_id", "nouveau"}, {"trust_sender", true}}).first);
  EXPECT_TRUE(*db.is_sender_trusted_for_remote_images("nouveau@example.test"));
  // No message "inconnu" is stored in this test; an unknown id answers null for both commands.
  EXPECT_EQ(call("mail_load_remote_images", {{"message_id", "inconnu"}, {"trust_sender", true}}).second, Json());
  EXPECT_EQ(call("mail_get_message_detail", {{"message_id", "inconnu"}}).second, Json());

  // A proxy that cannot start is a network failure; a failed write an internal one.
  auto real = state_->inner().load_remote_images;
  state_->inner().load_remote_images = [](std::string_view) -> util::Result<std::string, std::string> {
    return util::err(std::string("Initialisation proxy images echouee : test"));
  };
  // This message was already loaded above, yet the explicit request reaches the loader again,
  // unlike the automatic load.
  EXPECT_EQ(call("mail_load_remote_images", {{"message_id", "nouveau"}}).second,
            Json({{"code", "NETWORK"}, {"message_fr", "Initialisation proxy images echouee : test"}, {"retryable", true}}));
  // With the real loader back, the next failure can come from the write alone.
  state_->inner().load_remote_images = real;
  // The trigger aborts every UPDATE on messages while reads still work; its text comes back as
  // message_fr.
  ASSERT_TRUE(pm_test::sql_exec(db, "CREATE TRIGGER no_update BEFORE UPDATE ON messages BEGIN "
                                    "SELECT RAISE(ABORT, 'ecriture refusee'); END"));
  auto refused = call("mail_load_remote_images", {{"message_id", "nouveau"}});
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, Json({{"code", "INTERNAL"}, {"message_fr", "ecriture refusee"}, {"retryable", true}}));
}
