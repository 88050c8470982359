#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
