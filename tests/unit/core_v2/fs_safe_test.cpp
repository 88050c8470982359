/*
 * Runs the core_v2::fs_safe functions against a real directory tree and checks the results, the
 * errors and what is left on disk. The file tests share one fixture that creates a temporary
 * directory and fixes the umask, so permission bits can be compared exactly. Writers are tested
 * for whole-or-nothing replacement, also when a write fails or several threads write the same
 * target. The other tests cover name cleaning, numbering of taken names, confinement of relative
 * paths to a base, and error texts. Many tests end by comparing the full listing of the tree,
 * because a write that goes wrong may leave something beside its target.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_v2/fs_safe.hpp"

namespace fs = std::filesystem;
using core_v2::fs_safe::FsSafeError;
namespace fss = core_v2::fs_safe;

namespace {

// The aliases after the class give this one fixture several suite names, so test output is grouped
// by topic while setup stays shared.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer; the string holds the
    // real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "pm-fs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // The umask belongs to the whole process, so the old value is kept for TearDown. With 022, a
    // request for 0666 gives 0644 and one for 0777 gives 0755.
    old_mask = umask(022);
  }
  void TearDown() override {
    umask(old_mask);
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    // The struct is zeroed first, so a missing file reads as mode 0, which matches no mode
    // expected here.
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Every entry of the directory tree, so a left-over temporary file shows.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no specified order; sorting makes the list comparable with a
    // literal.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
  mode_t old_mask = 0;
};

using AtomicWrite = TempDir;
using Names = TempDir;
using Resolve = TempDir;

}  // namespace

TEST_F(AtomicWrite, CreatesParentsAndSetsModes) {
  ASSERT_TRUE(fss::atomic_write(dir / "x/y/z.bin", "data", false).ok());
  EXPECT_EQ(read(dir / "x/y/z.bin"), "data");
  EXPECT_EQ(mode(dir / "x/y/z.bin"), 0644u);  // 0666 minus umask 022
  EXPECT_EQ(mode(dir / "x/y"), 0755u);

  put(dir / "secret", "old");
  // The old file is readable by all, so the 0600 found afterwards comes from the third argument
  // and is not inherited from the replaced file.
  chmod((dir / "secret").c_str(), 0644);
  ASSERT_TRUE(fss::atomic_write(dir / "secret", "new", true).ok());
  EXPECT_EQ(read(dir / "secret"), "new");
  EXPECT_EQ(mode(dir / "secret"), 0600u);

  // Replace semantics: an existing file gets the new content.
  ASSERT_TRUE(fss::atomic_write(dir / "x/y/z.bin", std::string(100000, 'q'), false).ok());
  EXPECT_EQ(read(dir / "x/y/z.bin"), std::string(100000, 'q'));
  EXPECT_EQ(entries(), (std::vector<std::string>{"secret", "x", "x/y", "x/y/z.bin"}));
}

TEST_F(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
  // Renaming a file over a non-empty directory fails after the temporary file is written.
  fs::create_directories(dir / "target/inner");
  put(dir / "target/inner/keep", "k");
  auto r = fss::atomic_write(dir / "target", "data", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FsSafeError::Kind::Io);
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test. The system's own message follows the prefix.
  EXPECT_EQ(r.error().display().rfind("erreur d'entree/sortie : ", 0), 0u) << r.error().display();
  EXPECT_NE(r.error().display().find("(os error "), std::string::npos);
  EXPECT_EQ(entries(), (std::vector<std::string>{"target", "target/inner", "target/inner/keep"}));

  // A parent that is a file.
  put(dir / "plain", "p");
  // "plain" is a regular file, so no directory can be made in its place. The write has to fail
  // without touching the file.
  EXPECT_FALSE(fss::atomic_write(dir / "plain/child", "data", false).ok());
  EXPECT_EQ(read(dir / "plain"), "p");
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "target", "target/inner", "target/inner/keep"}));
}

TEST_F(AtomicWrite, FailedWriteKeepsTheOldContent) {
  put(dir / "mail.sqlite3", "old content");
  // A file-size limit makes the write itself fail (EFBIG) half-way.
  struct rlimit old_lim {};
  getrlimit(RLIMIT_FSIZE, &old_lim);
  // SIGXFSZ would by default end the process; ignored, it lets write return EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old_lim;
  // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
  // hard limit. The 100000 bytes written below pass 4096 early on.
  lim.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &lim);
  auto r = fss::atomic_write(dir / "mail.sqlite3", std::string(100000, 'n'), true);
  // Limit and handler go back before the first assertion: a failing ASSERT returns at once and
  // would leave the limit on for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old_lim);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error, EFBIG);
  EXPECT_EQ(read(dir / "mail.sqlite3"), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"mail.sqlite3"});
}

TEST_F(AtomicWrite, VeryLongTargetNameStillGetsATemporaryName) {
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // 240 bytes: the name fits, "." + name + ".pid.n.tmp" would not
  ASSERT_TRUE(fss::atomic_write(dir / name, "x", false).ok());
  EXPECT_EQ(read(dir / name), "x");
  // One entry means that the shortened temporary name did not stay behind.
  EXPECT_EQ(entries().size(), 1u);
}

// Four threads make 25 writes each to the same path, each thread with its own letter. Temporary
// names must differ between threads of one process, or the writers would disturb each other.
TEST_F(AtomicWrite, ConcurrentWritersToOneTargetAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (!fss::atomic_write(dir / "same", std::string(1000, static_cast<char>('a' + t)), false).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = read(dir / "same");
  EXPECT_EQ(got.size(), 1000u);
  // All 1000 bytes equal the first one, so the final content comes whole from a single writer. Two
  // mixed writes would show two letters.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::string>{"same"});
}

// atomic_write_new shares the parameters of atomic_write but treats an existing entry as an error,
// reported as EEXIST.
TEST_F(AtomicWrite, NewFileNeverReplacesAnExistingEntry) {
  put(dir / "taken", "old");
  auto r = fss::atomic_write_new(dir / "taken", "new", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error, EEXIST);
  EXPECT_EQ(read(dir / "taken"), "old");
  // A dangling symbolic link is an entry too: it is not replaced or followed.
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_FALSE(fss::atomic_write_new(dir / "link", "new", false).ok());
  // Writing through the link would have created "nowhere"; the listing at the end also shows that
  // the link itself is still there.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(fss::atomic_write_new(dir / "fresh", "new", true).ok());
  EXPECT_EQ(read(dir / "fresh"), "new");
  EXPECT_EQ(mode(dir / "fresh"), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"fresh", "link", "taken"}));
}

TEST_F(AtomicWrite, WriteWithoutOverwriteNumbersNames) {
  put(dir / "rapport.pdf", "0");
  // An empty span is valid content and creates an empty file, which takes the number 1 and pushes
  // the next call to 2.
  auto a = fss::write_without_overwrite(dir, "rapport.pdf", std::span<const std::uint8_t>(), false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->filename(), "rapport (1).pdf");
  const std::string body = "b";
  auto b = fss::write_without_overwrite(dir, "rapport.pdf",
                                        {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, true);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->filename(), "rapport (2).pdf");
  EXPECT_EQ(read(*b), "b");
  EXPECT_EQ(mode(*b), 0600u);
  EXPECT_EQ(read(dir / "rapport.pdf"), "0");
  EXPECT_EQ(entries(), (std::vector<std::string>{"rapport (1).pdf", "rapport (2).pdf", "rapport.pdf"}));
}

// Each row gives a raw name and its cleaned form. An input with nothing usable left gets a fixed
// default name, so the result can always serve as a file name.
TEST(SanitizeFilename, Table) {
  std::string e200, e180, a300;
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
  for (int i = 0; i < 100; ++i) e180 += "\xC3\xA9";  // 180 scalars are 360 bytes: cut to 200 bytes
  for (int i = 0; i < 300; ++i) a300 += "a";
  struct Case { std::string in; std::string out; };
  // Reserved device names are matched without regard to case on the part before the first dot:
  // "Nul.tar.gz" gets an underscore, "com10.txt" and "console" do not. Dots are stripped before
  // that check, as ".con" gives "_con". Lengths differ by row: 300 letters come back as 180, while
  // "con." plus 300 letters gives 5 + 195 = 200 bytes. Some literals are split because a hex
  // escape swallows every hex digit after it, so "\x7Fc" would be a single escape.
  const Case cases[] = {
      {"", "telechargement"},
      {"...", "telechargement"},
      {" \xE3\x80\x80 ", "telechargement"},
      {"  a.txt . ", "a.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"\"*/:<>?\\|", "_________"},
      {"\ta.txt", "_a.txt"},
      {"a\nb\x7F" "c\xC2\x85" "d.txt", "a_b_c_d.txt"},
      {". b", " b"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"lpt9.log", "_lpt9.log"},
      {"com10.txt", "com10.txt"},
      {"console", "console"},
      {".con", "_con"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {e200, e180},
      {"con." + a300, "_con." + a300.substr(0, 195)},
      {a300, a300.substr(0, 180)},
      {"a\xFF" "b.txt", "a\xEF\xBF\xBD" "b.txt"},
      {"\xC2\xA0rapport final.pdf\xE2\x80\xA8", "rapport final.pdf"},
  };
  for (const auto& c : cases) {
    const std::string got = fss::sanitize_filename(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // The bound counts bytes, not characters: 100 two-byte letters already fill it.
    EXPECT_LE(got.size(), 200u);
  }
}

// nom_sans_ecrasement only proposes a path. It cleans the name, then counts up until no entry of
// that name exists.
TEST_F(Names, NomSansEcrasement) {
  // The file is "bashrc" without its dot because cleaning strips a leading dot: asking for
  // ".bashrc" therefore collides with it.
  for (const char* f : {"rapport.pdf", "archive.tar.gz", "README", "bashrc"}) put(dir / f, "x");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "rapport.pdf"), dir / "rapport (1).pdf");
  put(dir / "rapport (1).pdf", "x");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "rapport.pdf"), dir / "rapport (2).pdf");
  // The number goes before the last dot only, so a double extension is split.
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "README"), dir / "README (1)");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, ".bashrc"), dir / "bashrc (1)");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "libre.txt"), dir / "libre.txt");
  // A directory occupies a name just as a file does.
  fs::create_directory(dir / "dossier");
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "dossier"), dir / "dossier (1)");
  // The slash becomes an underscore, so the proposal stays directly inside the directory.
  EXPECT_EQ(fss::nom_sans_ecrasement(dir, "a/b"), dir / "a_b");
  // Four files from the loop, "rapport (1).pdf" and the directory make six.
  EXPECT_EQ(entries().size(), 6u);  // nothing created
}

// Accepted paths come back joined to the canonical base, whether or not they exist yet. Any ".."
// component is refused, even in "ab/../cd", which would end up inside the base.
TEST_F(Resolve, ConfinesToBase) {
  const fs::path base = dir / "base";
  fs::create_directories(base / "ab/cd");
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "base2");
  // Results are compared with the canonical form because the temporary directory may itself be
  // reached through a link.
  const fs::path cbase = fs::canonical(base);

  struct Case { std::string rel; bool ok; std::string out; };  // out: the path under base, or the error text
  const Case cases[] = {
      {"ab/cd", true, "ab/cd"},
      {"./ab/cd", true, "ab/cd"},
      {"ab/new/file.txt", true, "ab/new/file.txt"},
      {"ab/../cd", false, "traversee de repertoire interdite : ab/../cd"},
      {"..", false, "traversee de repertoire interdite : .."},
      {"../base2/x", false, "traversee de repertoire interdite : ../base2/x"},
      {"/etc", false, "traversee de repertoire interdite : /etc"},
      {"", false, "traversee de repertoire interdite : chemin vide"},
      {".", false, "traversee de repertoire interdite : chemin vide"},
      {"./.", false, "traversee de repertoire interdite : chemin vide"},
  };
  for (const auto& c : cases) {
    auto r = fss::resolve_inside_base(base, c.rel);
    ASSERT_EQ(r.ok(), c.ok) << c.rel;
    if (c.ok) EXPECT_EQ(*r, cbase / c.out) << c.rel;
    else EXPECT_EQ(r.error().display(), c.out) << c.rel;
  }
  // A base that cannot be resolved is an input/output error and not a traversal, so callers can
  // tell the two apart.
  auto missing = fss::resolve_inside_base(dir / "nope", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, FsSafeError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "erreur d'entree/sortie : No such file or directory (os error 2)");
}

// The textual check cannot see where a link leads, so these paths contain no ".." and still have
// to be refused once links are followed.
TEST_F(Resolve, SymbolicLinksThatLeaveTheBaseAreRefused) {
  const fs::path base = dir / "b";
  fs::create_directories(base / "in");
  fs::create_directories(dir / "bc");  // shares a text prefix with the base
  fs::create_directories(dir / "out");
  fs::create_symlink(dir / "out", base / "esc");        // link to a directory outside
  fs::create_symlink(dir / "bc", base / "prefix");      // "/…/bc" is not inside "/…/b"
  fs::create_symlink(dir / "out/missing", base / "dangling");
  fs::create_symlink("in", base / "rel_in");            // link that stays inside
  fs::create_symlink("in/missing", base / "dangling_in");
  const fs::path cbase = fs::canonical(base);

  // Existing targets, missing children and dangling links are mixed: a path that does not exist
  // yet is refused too when a link on its way leads out.
  for (const char* rel : {"esc", "esc/new.txt", "esc/a/b", "prefix/x", "dangling", "dangling/x"}) {
    auto r = fss::resolve_inside_base(base, rel);
    ASSERT_FALSE(r.ok()) << rel << " -> " << r->string();
    // The message repeats the path as requested and does not reveal where the link points.
    EXPECT_EQ(r.error().display(), std::string("traversee de repertoire interdite : ") + rel);
  }
  auto in = fss::resolve_inside_base(base, "rel_in");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(*in, cbase / "in");  // an existing target is answered canonical
  auto in_new = fss::resolve_inside_base(base, "rel_in/new.txt");
  ASSERT_TRUE(in_new.ok());
  // For a file still to be created the link name stays in the answer: "rel_in/new.txt", not
  // "in/new.txt".
  EXPECT_EQ(*in_new, cbase / "rel_in/new.txt");
  EXPECT_TRUE(fss::resolve_inside_base(base, "dangling_in").ok());
}

TEST(FsSafeError, DisplayTexts) {
  EXPECT_EQ(FsSafeError::io(ENOENT).display(), "erreur d'entree/sortie : No such file or directory (os error 2)");
  EXPECT_EQ(FsSafeError::traversal("x/../y").display(), "traversee de repertoire interdite : x/../y");
  EXPECT_EQ(FsSafeError::invalid_sha256("zz").display(), "empreinte SHA-256 invalide : zz");
  EXPECT_EQ(FsSafeError::invalid_filename("a/b").display(), "nom de fichier invalide : a/b");
}
