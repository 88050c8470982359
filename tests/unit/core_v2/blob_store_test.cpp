#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_v2/blob_store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core_v2::blob_store::BlobMeta;
using core_v2::blob_store::BlobStore;
using core_v2::fs_safe::FsSafeError;

namespace {

// SHA-256 of "abc" (FIPS 180-4 example) and of the empty input.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string text_of(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<none>");
}

class BlobStoreTest : public ::testing::Test {
 protected:
  pm_test::TempDir tmp{"pm-blobs-"};
  fs::path root = fs::path(tmp.path()) / "blobs";
  BlobStore store{root};
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(BlobStoreTest, StoresOnceUnderTheDigestPrivately) {
  auto m = store.put("abc");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, (BlobMeta{kAbc, "ba/" + kAbc, 3}));
  const fs::path file = root / "ba" / kAbc;
  EXPECT_EQ(read_file(file), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Same bytes again: same answer, file untouched (same inode, same time).
  auto again = store.put("abc");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  struct stat st2 {};
  ASSERT_EQ(::stat(file.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(st2.st_mtim.tv_sec, st.st_mtim.tv_sec);

  auto empty = store.put(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (BlobMeta{kEmpty, "e3/" + kEmpty, 0}));
  EXPECT_TRUE(fs::exists(root / "e3" / kEmpty));
  EXPECT_EQ(fs::file_size(root / "e3" / kEmpty), 0u);
}

TEST_F(BlobStoreTest, GetAcceptsCaseAndSpacesAndRefusesOtherTextsAsPassed) {
  ASSERT_TRUE(store.put("abc"));
  std::string upper = kAbc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& ok : {kAbc, upper, "  " + kAbc + "\n"}) {
    auto g = store.get(ok);
    ASSERT_TRUE(g) << ok;
    EXPECT_EQ(text_of(*g), "abc");
  }

  for (const std::string& bad : {kAbc.substr(0, 63), kAbc.substr(0, 63) + "g", std::string("../x"),
                                 " ../" + kAbc.substr(3) + " ", kAbc + "0", std::string()}) {
    auto g = store.get(bad);
    ASSERT_FALSE(g) << bad;
    EXPECT_EQ(g.error().kind, FsSafeError::Kind::InvalidSha256);
    EXPECT_EQ(g.error().display(), "empreinte SHA-256 invalide : " + bad);
    auto p = store.path_for(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().detail, bad);
  }

  auto never = store.get(kEmpty);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

TEST_F(BlobStoreTest, AlteredBlobsAreReturnedAsTheyAreAndNotRepaired) {
  ASSERT_TRUE(store.put("abc"));
  std::ofstream(root / "ba" / kAbc, std::ios::binary) << "changed";
  auto g = store.get(kAbc);
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(*g), "changed");
  ASSERT_TRUE(store.put("abc"));
  EXPECT_EQ(read_file(root / "ba" / kAbc), "changed");
}

TEST_F(BlobStoreTest, MissingRootIsAnIoError) {
  fs::remove_all(root);
  auto p = store.path_for(kAbc);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, FsSafeError::Kind::Io);
  auto g = store.get(kAbc);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, FsSafeError::Kind::Io);
  auto m = store.put("abc");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, FsSafeError::Kind::Io);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(BlobStoreTest, PathForAnAbsentBlobIsUnderTheCanonicalRoot) {
  auto p = store.path_for(kAbc);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::canonical(root) / "ba" / kAbc);
}

}  // namespace

TEST_F(BlobStoreTest, DeferredWritesAreFlushedTogetherAndShortFilesWrittenAgain) {
  BlobStore batch(root, BlobStore::Durability::on_flush);
  auto m = batch.put("abc");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, (BlobMeta{kAbc, "ba/" + kAbc, 3}));
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(read_file(root / "ba" / kAbc), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((root / "ba" / kAbc).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // What a crash before the flush may leave: an empty file under the digest.
  std::ofstream(root / "ba" / kAbc, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(batch.put("abc"));
  EXPECT_EQ(read_file(root / "ba" / kAbc), "abc");

  fs::remove_all(root);
  EXPECT_FALSE(batch.flush());
}


// Deferred writes (the synchronisation's) create blobs under their own names and
// remember the fan-out folders they made; what must still hold: nothing is
// written through a link planted in the blob folders, a folder removed since is
// made again, and writers of the same bytes at once leave one whole file.
TEST_F(BlobStoreTest, DeferredWritesNeverFollowLinksAndRemakeRemovedFolders) {
  const fs::path outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(outside);
  const fs::path outside_file = outside / kAbc;
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fan-out folder is a link", [&] { fs::create_directory_symlink(outside, root / "ba"); }},
      {"blob name is a link to a longer file",
       [&] {
         fs::create_directories(root / "ba");
         std::ofstream(outside_file, std::ios::binary) << "longer than abc";
         fs::create_symlink(outside_file, root / "ba" / kAbc);
       }},
      {"blob name is a dangling link",
       [&] {
         fs::create_directories(root / "ba");
         fs::create_symlink(outside_file, root / "ba" / kAbc);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root);
    fs::create_directories(outside);
    c.plant();
    const std::string before = fs::exists(outside_file) ? read_file(outside_file) : "<none>";
    BlobStore batch(root, BlobStore::Durability::on_flush);
    auto m = batch.put("abc");
    EXPECT_FALSE(m);
    EXPECT_EQ(fs::exists(outside_file) ? read_file(outside_file) : "<none>", before);
    EXPECT_TRUE(fs::is_empty(outside) || fs::exists(outside_file));
  }

  // A fan-out folder removed after this store made it is made again.
  fs::remove_all(root);
  fs::create_directories(root);
  BlobStore batch(root, BlobStore::Durability::on_flush);
  ASSERT_TRUE(batch.put("abc"));
  fs::remove_all(root / "ba");
  auto again = batch.put("abc");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_file(root / "ba" / kAbc), "abc");
  // So is the whole tree, removed and made again under the same path: the
  // blob goes into the new tree, not into the removed one.
  fs::remove_all(root);
  fs::create_directories(root);
  auto anew = batch.put("abc");
  ASSERT_TRUE(anew) << anew.error().display();
  EXPECT_EQ(read_file(root / "ba" / kAbc), "abc");
}

TEST_F(BlobStoreTest, DeferredWritersOfTheSameBytesAtOnceLeaveOneWholeFile) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(root);
    fs::create_directories(root);
    BlobStore batch(root, BlobStore::Durability::on_flush);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        if (!batch.put(big)) ++failures;
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    auto m = batch.put(big);
    ASSERT_TRUE(m);
    EXPECT_TRUE(read_file(root / m->relpath) == big);
    for (const auto& e : fs::directory_iterator(root / m->relpath.substr(0, 2)))
      EXPECT_EQ(e.path().filename().string(), m->sha256_hex);
  }
}

// What a crash or a power cut before a flush may leave under a digest's name:
// a later deferred write of those bytes never takes it for the blob.
TEST_F(BlobStoreTest, DeferredWritesNeverKeepAFileACutLeftUnderTheName) {
  struct Case {
    const char* name;
    std::string left;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", "ab"},
      {"right size, blocks never written", std::string(3, '\0')},
      {"right size, other bytes", "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root / "ba");
    std::ofstream(root / "ba" / kAbc, std::ios::binary) << c.left;
    BlobStore batch(root, BlobStore::Durability::on_flush);
    auto m = batch.put("abc");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(read_file(root / "ba" / kAbc), "abc");
    auto g = batch.get(kAbc);
    ASSERT_TRUE(g);
    EXPECT_EQ(text_of(*g), "abc");
    for (const auto& e : fs::directory_iterator(root / "ba")) EXPECT_EQ(e.path().filename().string(), kAbc);
  }
}

// Whatever the process's file mask, a blob written either way is exactly 0600:
// masks that leave the owner's bits alone, and masks that take some of them
// (the file is created narrower, then widened to 0600).
TEST_F(BlobStoreTest, BlobsAreOwnerReadWriteOnlyUnderEveryMask) {
  struct Case {
    mode_t mask;
    BlobStore::Durability durability;
  };
  const Case cases[] = {
      {0022, BlobStore::Durability::on_flush}, {0077, BlobStore::Durability::on_flush},
      {0277, BlobStore::Durability::on_flush}, {0677, BlobStore::Durability::on_flush},
      {0000, BlobStore::Durability::on_flush}, {0277, BlobStore::Durability::each_write},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask " << std::oct << c.mask << " durability "
                                      << static_cast<int>(c.durability));
    BlobStore s(root, c.durability);
    const std::string bytes = "mask case " + std::to_string(n++);
    const mode_t before = ::umask(c.mask);
    auto m = s.put(bytes);
    ::umask(before);
    ASSERT_TRUE(m) << m.error().display();
    const fs::path file = root / m->relpath;
    EXPECT_EQ(read_file(file), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}
