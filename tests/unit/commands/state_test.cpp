/*
 * Checks how a mail state opens on a data folder and what it holds while open, with real files and
 * SQLite stores in a temporary folder. Each test calls MailState::open_in_dir, then reads the
 * error of a failed opening or works on the opened state. The demo store and the stop signals are
 * set directly through inner() and its locks, and their effect is read through the state's own
 * methods. The last test opens one folder twice in turn, because the clean-up it looks at happens
 * on opening.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mail_v2/engine/state.hpp"
#include "support/temp_dir.hpp"

using mail_v2::commands::MailState;
namespace fs = std::filesystem;

TEST(MailState, OpenFailuresCarryTheirFrenchPrefix) {
  pm_test::TempDir tmp;
  // A data folder below a regular file cannot be created.
  std::ofstream(fs::path(tmp.path()) / "file") << "x";
  auto a = MailState::open_in_dir(fs::path(tmp.path()) / "file" / "data");
  ASSERT_FALSE(a.ok());
  // rfind with start 0 is a prefix test. The rest of the text depends on the cause and is left
  // open.
  EXPECT_EQ(a.error().rfind("Creation du dossier de donnees Mail impossible : ", 0), 0u) << a.error();

  // A store whose schema is newer than this program knows.
  fs::create_directories(fs::path(tmp.path()) / "new");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((fs::path(tmp.path()) / "new" / "mail.sqlite3").c_str(), &raw), SQLITE_OK);
  sqlite3_exec(raw, "PRAGMA user_version = 99;", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  auto b = MailState::open_in_dir(fs::path(tmp.path()) / "new");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("Ouverture base SQLite Mail impossible : ", 0), 0u) << b.error();

  // A data folder owned by another user is refused before anything is opened.
  if (::geteuid() == 0) {
    fs::create_directories(fs::path(tmp.path()) / "other");
    // Giving a folder to another user needs root, so this part is skipped in an ordinary run.
    ASSERT_EQ(::chown((fs::path(tmp.path()) / "other").c_str(), 65534, 65534), 0);
    auto c = MailState::open_in_dir(fs::path(tmp.path()) / "other");
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("autre utilisateur"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "other" / "mail.sqlite3"));
  }
}

TEST(MailState, DemoSlotPickedPathsAndIdleStops) {
  pm_test::TempDir tmp;
  auto st = MailState::open_in_dir(fs::path(tmp.path()) / "data");
  ASSERT_TRUE(st.ok()) << st.error();
  const MailState& s = *st;
  struct stat info {};
  ASSERT_EQ(::stat((fs::path(tmp.path()) / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(s.is_demo_mode());
  EXPECT_EQ(s.active_db(), s.main_db());

  auto demo = mail_v2::db::MailDb::open(fs::path(tmp.path()) / "data" / "mail-demo.sqlite3");
  ASSERT_TRUE(demo.ok());
  *s.inner().demo_db.lock() = *demo;
  // active_db() follows the slot at each call: the demo store while it is filled, the main store
  // again after the reset, with no reopening.
  EXPECT_TRUE(s.is_demo_mode());
  EXPECT_EQ(s.active_db(), *demo);
  s.inner().demo_db.lock()->reset();
  EXPECT_EQ(s.active_db(), s.main_db());

  // Picked paths: found by canonical form and by the link path; a file inside a
  // picked folder is not picked; doubled separators do not matter.
  fs::create_directories(fs::path(tmp.path()) / "real");
  std::ofstream(fs::path(tmp.path()) / "real" / "a.pdf") << "x";
  fs::create_symlink(fs::path(tmp.path()) / "real", fs::path(tmp.path()) / "link");
  s.allow_picked_path(fs::canonical(fs::path(tmp.path()) / "real" / "a.pdf"));
  s.allow_picked_path(fs::path(tmp.path()) / "real");
  EXPECT_TRUE(s.is_path_picked(fs::path(tmp.path()) / "link" / "a.pdf"));
  EXPECT_TRUE(s.is_path_picked(fs::path(fs::path(tmp.path()).string() + "//real///a.pdf")));
  std::ofstream(fs::path(tmp.path()) / "real" / "b.pdf") << "x";
  EXPECT_FALSE(s.is_path_picked(fs::path(tmp.path()) / "real" / "b.pdf"));
  // This file never exists, so it has no canonical form and the path as given has to be enough. A
  // picked file deleted before sending thus still counts as picked.
  s.allow_picked_path(fs::path(tmp.path()) / "gone.txt");
  EXPECT_TRUE(s.is_path_picked(fs::path(tmp.path()) / "gone.txt"));

  // Stopping a watcher that does not exist, or twice, does nothing.
  auto sig = std::make_shared<mail_v2::commands::StopSignal>();
  (*s.inner().idle_stops.lock())["acc"] = sig;
  s.stop_idle_for_account("acc");
  // The first stop signals the watcher and removes its entry. The test holds its own shared
  // pointer, so it can still read the signal afterwards.
  EXPECT_TRUE(sig->stopped());
  s.stop_idle_for_account("acc");
  s.stop_idle_for_account("other");
  EXPECT_TRUE(s.inner().idle_stops.lock()->empty());
}

TEST(MailState, AttachmentBytesComeFromDigestThenRelativePath) {
  pm_test::TempDir tmp;
  auto st = MailState::open_in_dir(fs::path(tmp.path()) / "data");
  ASSERT_TRUE(st.ok()) << st.error();
  auto meta = st->blobs().put(std::string_view("contenu"));
  ASSERT_TRUE(meta.ok());
  const std::string missing(64, 'a');
  mail_v2::db::AttachmentDto a;
  a.sha256_hex = missing;
  // The digest set above names no blob, so the loader has to fall back to this path. The trailing
  // space must not defeat the lookup.
  a.local_blob_relpath = meta->relpath.substr(0, 3) + meta->sha256_hex + " ";  // "ab/<digest> "
  auto got = mail_v2::commands::load_attachment_bytes(*st, a);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), "contenu");

  mail_v2::db::AttachmentDto none;
  EXPECT_EQ(mail_v2::commands::load_attachment_bytes(*st, none).error(),
            "Contenu de la piece jointe absent du cache local. Synchronisez le dossier puis reessayez.");
  auto gone = mail_v2::commands::read_blob_by_relpath(st->blobs(), "ab/" + missing);
  EXPECT_EQ(gone.error(), "Contenu local du message introuvable dans le cache.");
}

// A write a power cut interrupted leaves its hidden temporary file in blobs/;
// the next start removes those, and nothing else.
TEST(MailState, StartRemovesTemporaryFilesCutWritesLeftInTheBlobs) {
  pm_test::TempDir tmp;
  const fs::path data = fs::path(tmp.path()) / "data";
  {
    auto first = MailState::open_in_dir(data);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->blobs().put(std::string_view("contenu")).ok());
  }
  const fs::path blobs = data / "blobs";
  struct Entry {
    fs::path path;
    bool stays;
  };
  // A process id other than this one's, so the names look like those an earlier run left.
  const std::string other_pid = std::to_string(::getpid() + 100000);
  const std::vector<Entry> entries = {
      {blobs / "ab" / (".abab." + other_pid + ".7.tmp"), false},
      {blobs / (".racine." + other_pid + ".1.tmp"), false},
      {blobs / "ab" / "notes.tmp", true},             // not a hidden temporary name
      {blobs / "zz" / (".x." + other_pid + ".2.tmp"), true},  // not a blob folder
  };
  for (const auto& e : entries) {
    fs::create_directories(e.path.parent_path());
    std::ofstream(e.path) << "moitie";
  }
  auto next = MailState::open_in_dir(data);
  ASSERT_TRUE(next.ok()) << next.error();
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
  size_t files = 0;
  // Blobs are named by their 64-character digest, so the length keeps the planted files out of the
  // count. The one left is the blob the first state stored.
  for (const auto& e : fs::recursive_directory_iterator(blobs))
    if (e.is_regular_file() && e.path().filename().string().size() == 64) ++files;
  EXPECT_EQ(files, 1u);
}
