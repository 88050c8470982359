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
#include "support/mail_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace
