// A real power cut: a small ext4 image mounted on a loop device, then shut
// down with EXT4_IOC_SHUTDOWN without flushing its journal, as a machine
// losing power would leave it; the image is mounted again and read. What an
// answer promised (a file written atomically, a queued message, a saved
// draft) must be there. Needs root and loop devices; skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "core_v2/fs_safe.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/imap/connect.hpp"
#include "mail_v2/imap/sync.hpp"
#include "support/fake_server.hpp"
#include "support/mail_store.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace fs = std::filesystem;

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace {

class Ext4PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file-system image";
    image_ = (fs::path(dir_.path()) / "disque.img").string();
    mnt_ = fs::path(dir_.path()) / "mnt";
    fs::create_directories(mnt_);
    { std::ofstream(image_).close(); }
    fs::resize_file(image_, 32 << 20);
    auto mk = pm_test::run_process({"mkfs.ext4", "-q", "-F", image_});
    if (!mk.ok() || mk->exit_code != 0) GTEST_SKIP() << "mkfs.ext4 unavailable";
    if (!mount()) GTEST_SKIP() << "loop mounts unavailable here";
  }
  void TearDown() override {
    if (mounted_) (void)pm_test::run_process({"umount", mnt_.string()});
  }
  bool mount() {
    // A long journal commit interval: nothing reaches the disk by the clock
    // during a case, only what was synced.
    auto m = pm_test::run_process({"mount", "-o", "loop,commit=600", image_, mnt_.string()});
    mounted_ = m.ok() && m->exit_code == 0;
    return mounted_;
  }
  // Power off: the file system stops at once, its journal unflushed; every
  // later write fails.
  void power_off() {
    const int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    ASSERT_EQ(::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags), 0) << std::strerror(errno);
    ::close(fd);
  }
  // The image mounted again (its journal replayed, as at a reboot). Every file
  // of the old mount must be closed.
  void reboot() {
    auto u = pm_test::run_process({"umount", mnt_.string()});
    ASSERT_TRUE(u.ok() && u->exit_code == 0) << (u.ok() ? u->err : u.error());
    mounted_ = false;
    ASSERT_TRUE(mount());
  }
  pm_test::TempDir dir_;
  std::string image_;
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(Ext4PowerCut, AnAtomicWriteIsThereAfterTheCut) {
  // Baseline on disk: the empty file system.
  ::sync();
  const fs::path target = mnt_ / "blobs" / "ab" / "contenu";
  ASSERT_TRUE(core_v2::fs_safe::atomic_write(target, std::string_view("message complet"), true).ok());
  power_off();
  reboot();
  std::ifstream in(target);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "message complet");
}

TEST_F(Ext4PowerCut, AQueuedMessageAndASavedDraftAreThereAfterTheCut) {
  const std::string path = (mnt_ / "mail.sqlite3").string();
  std::string item_id;
  {
    auto db = pm_test::open_store(path);
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    ::sync();
    auto item = db->enqueue_outbox("acc-1", std::nullopt, "<m@x>", {{"", "bob@example.test"}}, {}, {}, "Objet", "",
                                   "Corps", std::nullopt, {}, {}, "ab/cd", 5);
    ASSERT_TRUE(item.ok()) << item.error();
    item_id = item->id;
    ASSERT_TRUE(db->save_draft(std::string("draft-1"), "acc-1", std::nullopt, "new", {}, {}, {}, "brouillon", "",
                               "texte", {}, std::nullopt)
                    .ok());
    power_off();
    db.reset();  // closes on a stopped file system: nothing more is written
  }
  reboot();
  auto after = pm_test::open_store(path);
  EXPECT_EQ(pm_test::sql_text(*after, "SELECT status FROM outbox WHERE id = '" + item_id + "'"), "undo_wait");
  EXPECT_EQ(pm_test::sql_text(*after, "SELECT subject FROM drafts WHERE id = 'draft-1'"), "brouillon");
}

// Deferred blob writes, as the synchronisation makes them: written in place
// with no sync each, then one flush for the batch. What was flushed is whole
// after the cut; what was not may be cut anyhow, and is then written again by
// the next store of the same bytes, never taken for the blob.
TEST_F(Ext4PowerCut, DeferredBlobsAreWholeOnceFlushedAndACutOneIsWrittenAgain) {
  ::sync();
  const fs::path root = mnt_ / "blobs";
  fs::create_directories(root);
  auto content = [](int i, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26);
    return s;
  };
  std::vector<std::string> flushed, unflushed;
  for (int i = 0; i < 20; ++i) flushed.push_back(content(i, 20000 + static_cast<std::size_t>(i)));
  for (int i = 0; i < 20; ++i) unflushed.push_back(content(100 + i, 30000 + static_cast<std::size_t>(i)));
  std::vector<core_v2::blob_store::BlobMeta> flushed_meta, unflushed_meta;
  {
    core_v2::blob_store::BlobStore batch(root, core_v2::blob_store::BlobStore::Durability::on_flush);
    for (const auto& c : flushed) {
      auto m = batch.put(c);
      ASSERT_TRUE(m) << m.error().display();
      flushed_meta.push_back(*m);
    }
    ASSERT_TRUE(batch.flush());
    for (const auto& c : unflushed) {
      auto m = batch.put(c);
      ASSERT_TRUE(m) << m.error().display();
      unflushed_meta.push_back(*m);
    }
  }
  power_off();
  reboot();
  auto read = [&](const core_v2::blob_store::BlobMeta& m) {
    std::ifstream in(root / m.relpath, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
  };
  for (std::size_t i = 0; i < flushed.size(); ++i) EXPECT_TRUE(read(flushed_meta[i]) == flushed[i]) << i;
  core_v2::blob_store::BlobStore again(root, core_v2::blob_store::BlobStore::Durability::on_flush);
  for (std::size_t i = 0; i < unflushed.size(); ++i) {
    ASSERT_TRUE(again.put(unflushed[i]));
    EXPECT_TRUE(read(unflushed_meta[i]) == unflushed[i]) << i;
  }
}

// A synchronisation stores its chunks in groups, each after one flush of the
// blobs it wrote, and the cursor last. Whatever a power cut right after the
// run keeps, every blob a row names is whole, and a cursor that survived
// has every message below it.
TEST_F(Ext4PowerCut, AfterASynchronisationEveryNamedBlobIsWholeAndTheCursorHasItsMessages) {
  using namespace std::chrono_literals;
  pm_test::ScopedEnv env{{{"SSL_CERT_FILE", pm_test::shared_test_ca().ca_cert}, {"SSL_CERT_DIR", "/nonexistent"}}};
  const std::string path = (mnt_ / "mail.sqlite3").string();
  const fs::path blob_root = mnt_ / "blobs";
  fs::create_directories(blob_root);
  std::string inbox_id;
  {
    auto db = pm_test::open_store(path);
    pm_test::seed_account(*db, "acc-1", "alice@example.test");
    auto inbox = db->upsert_folder("acc-1", "INBOX", "INBOX", "/", "inbox", "[]");
    ASSERT_TRUE(inbox.ok());
    inbox_id = inbox->id;
    ASSERT_TRUE(db->upsert_sync_cursor(inbox->id, "acc-1", 9, 42, 0, std::nullopt).ok());
    ASSERT_TRUE(db->record_sync_window(inbox->id, 0, true).ok());
    ASSERT_TRUE(pm_test::sql_exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    ::sync();

    // 25 new messages with an attachment each: three fetches, all sent ahead
    // (a1 LOGIN, a2 SELECT, a3 UID SEARCH).
    std::string search = "* SEARCH";
    std::string answers;
    for (unsigned uid = 43; uid <= 67; ++uid) {
      search += " " + std::to_string(uid);
      const std::string body =
          "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Piece " + std::to_string(uid) +
          "\r\nMessage-ID: <p" + std::to_string(uid) +
          "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
          "Content-Type: text/plain\r\n\r\nCorps\r\n--b\r\nContent-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=\"p.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          std::string(76, static_cast<char>('A' + uid % 26)) + "\r\n--b--\r\n";
      answers += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                 " FLAGS () INTERNALDATE \"05-Mar-2026 10:00:00 +0100\" BODY[] {" + std::to_string(body.size()) +
                 "}\r\n" + body + ")\r\n";
      if (uid == 52) answers += "a4 OK done\r\n";
      if (uid == 62) answers += "a5 OK done\r\n";
    }
    answers += "a6 OK done\r\n";
    pm_test::ScriptedServer server{pm_test::ScriptedServer::Mode::ImplicitTls};
    server.add_session(pm_test::Script()
                           .then(pm_test::imap::greeting())
                           .then(pm_test::imap::login_ok("\"alice\" \"pw\""))
                           .expect("{tag} SELECT \"INBOX\"")
                           .send("* OK [UIDVALIDITY 9] UIDs valid")
                           .send("{tag} OK [READ-WRITE] SELECT completed")
                           .expect("{tag} UID SEARCH UID 43:*")
                           .send(search)
                           .send("{tag} OK done")
                           .expect("a4 UID FETCH {any}")
                           .expect("a5 UID FETCH {any}")
                           .expect("a6 UID FETCH {any}")
                           .send_raw(answers));
    ASSERT_TRUE(server.start().ok());
    mail_v2::imap::ConnectOptions options;
    options.limits = mail_v2::net::NetLimits::all(5s);
    auto session = mail_v2::imap::connect_and_authenticate(
        "localhost", server.port(), mail_v2::net::TransportSecurity::ImplicitTls,
        mail_v2::net::ImapAuth::password("alice", mail_v2::credentials::SecretString("pw")), options);
    ASSERT_TRUE(session.ok()) << session.error().text;
    core_v2::blob_store::BlobStore blobs(blob_root);
    mail_v2::db::AccountDto account;
    account.id = "acc-1";
    auto r = mail_v2::imap::sync_folder_incremental(*session, *db, blobs, account, *inbox);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->latest_message_ids.size(), 25u);
    power_off();
    db.reset();
  }
  reboot();
  auto after = pm_test::open_store(path);
  auto keys = after->referenced_blob_keys();
  ASSERT_TRUE(keys.ok()) << keys.error();
  for (const auto& key : *keys) {
    const std::string name = key.substr(key.rfind('/') + 1);
    std::ifstream in(blob_root / name.substr(0, 2) / name, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(core_v2::fs_safe::bytes_to_hex(core_v2::fs_safe::sha256_bytes(got.str())), name) << key;
  }
  const auto last_uid =
      pm_test::sql_int(*after, "SELECT last_uid FROM sync_cursors WHERE folder_id = '" + inbox_id + "'");
  const auto stored =
      pm_test::sql_int(*after, "SELECT count(*) FROM messages WHERE imap_uid > 42 AND imap_uid <= " + std::to_string(last_uid));
  EXPECT_EQ(stored, last_uid - 42);
}

}  // namespace
