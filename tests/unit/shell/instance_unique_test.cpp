/*
 * Tests how launches agree on a single running instance through a Unix socket and a lock file
 * beside it, and how mailto links are picked from a batch of arguments. acquire ends in one of
 * three roles: primary, which listens and owns a guard; secondary, which has handed its arguments
 * and folder to the primary; or hand_over_failed. Relances gathers what the primary's callback
 * receives. Some tests play both sides in one process, while the race and the foreign user need
 * forked children.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "lib/liens_profonds.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace {

using platform::UnixSingleInstance;

// Collects the launches handed over. The callback runs on the listener's thread while the test
// runs on its own, hence the mutex. fn captures this, so the object must outlive the guard that
// holds the callback; the tests declare it first.
struct Relances {
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> recues;
  UnixSingleInstance::SecondLaunch fn() {
    return [this](const std::vector<std::string>& a, const std::string& cwd) {
      std::lock_guard<std::mutex> g(mu);
      recues.emplace_back(a, cwd);
    };
  }
  std::size_t n() {
    std::lock_guard<std::mutex> g(mu);
    return recues.size();
  }
};

// A socket file nobody listens on, as a crashed run leaves it.
void socket_abandonne(const std::string& path) {
  // Bound but not listening. Closing the descriptor does not remove the file, so a later connect
  // finds the path and is refused.
  int fd = pm_test::bind_unix_socket(path, false);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

TEST(InstanceUnique, SocketPathInRuntimeFolderElseTmpWithUid) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string sauve = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  // Dots and hyphens in the identifier both become underscores in the file name.
  EXPECT_EQ(platform::single_instance_socket_path("ch.pellmora.mail-x"), "/run/user/1000/ch_pellmora_mail_x_si.sock");
  unsetenv("XDG_RUNTIME_DIR");
  // /tmp is shared between users, so the name carries the uid to keep their sockets apart.
  EXPECT_EQ(platform::single_instance_socket_path("ch.pellmora.mail"),
            "/tmp/ch_pellmora_mail_" + std::to_string(::getuid()) + "_si.sock");
  if (old) setenv("XDG_RUNTIME_DIR", sauve.c_str(), 1);
}

TEST(InstanceUnique, HandOverRoundTrip) {
  // The empty argument and the newline would be lost or split by a format that separates arguments
  // with blanks or line ends.
  std::vector<std::string> args = {"MAILTO:a@b.ch", "", "with space\nand newline"}, a2;
  std::string cwd;
  ASSERT_TRUE(platform::decode_hand_over(platform::encode_hand_over(args, "/home/x"), a2, cwd));
  EXPECT_EQ(a2, args);
  EXPECT_EQ(cwd, "/home/x");
  // a2 still holds the three arguments of the first round, so decoding an empty list has to clear
  // it.
  ASSERT_TRUE(platform::decode_hand_over(platform::encode_hand_over({}, ""), a2, cwd));
  EXPECT_TRUE(a2.empty());
  EXPECT_FALSE(platform::decode_hand_over("garbage", a2, cwd));
  // The length is passed because the literal contains a NUL; without it the string would end after
  // "PMSI1".
  EXPECT_FALSE(platform::decode_hand_over(std::string("PMSI1\0x", 7), a2, cwd));
}

TEST(InstanceUnique, SecondLaunchHandsOverOnceThenFirstKeepsListening) {
  pm_test::TempDir dir;
  const std::string path = dir.path() + "/si.sock";
  Relances r;
  auto premier = UnixSingleInstance::acquire(path, {"--x"}, "/", r.fn());
  ASSERT_TRUE(premier) << premier.error();
  ASSERT_EQ(premier->role, UnixSingleInstance::Role::primary);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two rounds show that the listener goes on after its first hand-over. The primary's own "--x"
  // is not reported, so the count below is exactly two.
  for (int i = 0; i < 2; ++i) {
    auto second = UnixSingleInstance::acquire(path, {"MAILTO:a@b.ch", std::to_string(i)}, "/work", r.fn());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, UnixSingleInstance::Role::secondary);
    EXPECT_FALSE(second->guard);
  }
  // The callback runs before the later launch is told it was taken.
  ASSERT_EQ(r.n(), 2u);
  EXPECT_EQ(r.recues[0].first, (std::vector<std::string>{"MAILTO:a@b.ch", "0"}));
  EXPECT_EQ(r.recues[0].second, "/work");
  // stop removes the socket file as well as ending the listener.
  premier->guard->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(InstanceUnique, ACallbackThatThrowsLeavesTheListenerRunning) {
  pm_test::TempDir dir;
  const std::string path = dir.path() + "/si.sock";
  Relances r;
  std::atomic<int> appels{0};
  auto rappel = [&r, fn = r.fn(), &appels](const std::vector<std::string>& a, const std::string& cwd) {
    // Thrown on the listener's thread, where an exception that escaped would end the whole process
    // through std::terminate.
    if (appels++ == 0) throw std::bad_alloc();
    fn(a, cwd);
  };
  auto premier = UnixSingleInstance::acquire(path, {"--x"}, "/", rappel);
  ASSERT_TRUE(premier) << premier.error();
  ASSERT_EQ(premier->role, UnixSingleInstance::Role::primary);
  // The first hand-over goes unanswered; the next one is taken as usual.
  auto refusee = UnixSingleInstance::acquire(path, {"un"}, "/work", r.fn());
  ASSERT_TRUE(refusee) << refusee.error();
  // An unanswered hand-over is a role and not an error, so the result still holds a value. The
  // launch does not become primary, because the lock is still held.
  EXPECT_EQ(refusee->role, UnixSingleInstance::Role::hand_over_failed);
  auto second = UnixSingleInstance::acquire(path, {"deux"}, "/work", r.fn());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, UnixSingleInstance::Role::secondary);
  // One and not two: the first call threw before it reached fn.
  ASSERT_EQ(r.n(), 1u);
  EXPECT_EQ(r.recues[0].first, (std::vector<std::string>{"deux"}));
  premier->guard->stop();
}

TEST(InstanceUnique, StaleSocketReplacedOnlyAfterRefusedConnection) {
  pm_test::TempDir dir;
  const std::string path = dir.path() + "/si.sock";
  socket_abandonne(path);
  Relances r;
  auto g = UnixSingleInstance::acquire(path, {}, "/", r.fn());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->role, UnixSingleInstance::Role::primary);
  EXPECT_EQ(r.n(), 0u);
}

// Launches racing over a socket left by a crash: the lock beside the socket lets
// exactly one of them become the first instance; the others hand over to it.
TEST(InstanceUnique, SimultaneousLaunchesOverAStaleSocketMakeOnePrimary) {
  pm_test::TempDir dir;
  const std::string path = dir.path() + "/si.sock";
  for (int trial = 0; trial < 40; ++trial) {
    socket_abandonne(path);
    // The pipe is a starting gate. Each child blocks in read until every write end is closed,
    // which is why a child first closes its own copy and the parent closes its copy only after the
    // last fork.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int k = 0; k < 4; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together once the pipe closes
        std::atomic<int> relances{0};
        auto r = UnixSingleInstance::acquire(path, {}, "/", [&](const auto&, const auto&) { ++relances; });
        // The exit code carries the outcome to the parent: 0 primary, 1 secondary, 2 failed
        // hand-over, 3 error. _exit skips the exit handlers and buffered output inherited from the
        // test program.
        if (!r) _exit(3);
        // Leaving at once would free the lock, and a slower launch could then rightly become
        // primary too, giving two zeros in one trial.
        if (r->role == UnixSingleInstance::Role::primary) {
          // Stays up until the three others have handed over (or 10 s went by).
          for (int i = 0; i < 500 && relances.load() < 3; ++i) ::usleep(20000);
          r->guard->stop();
          _exit(0);
        }
        _exit(r->role == UnixSingleInstance::Role::secondary ? 1 : 2);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int primaries = 0, secondaries = 0;
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st));
      primaries += WEXITSTATUS(st) == 0;
      secondaries += WEXITSTATUS(st) == 1;
    }
    // One and three add up to the four children, so no child ended with a failed hand-over or an
    // error.
    ASSERT_EQ(primaries, 1) << "trial " << trial;
    ASSERT_EQ(secondaries, 3) << "trial " << trial;
  }
}

// A launch that cannot hand over to the process holding the lock never becomes a
// second first instance, and leaves that process's socket alone.
TEST(InstanceUnique, FailedHandOverLeavesTheLaunchWithoutTheGuard) {
  pm_test::TempDir dir;
  const std::string path = dir.path() + "/si.sock";
  // The test itself plays the holder. A flock belongs to the open file description and not to the
  // process, so a second open of the same file is kept out even from within this process.
  int lock = ::open(platform::single_instance_lock_path(path).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // The holder has no socket yet, and never gets one within the wait.
  auto a = UnixSingleInstance::acquire(path, {"mailto:a@b.ch"}, "/", nullptr, std::chrono::milliseconds(200));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->role, UnixSingleInstance::Role::hand_over_failed);
  EXPECT_FALSE(a->guard);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The holder listens but closes every connection without taking the launch.
  int fd = pm_test::bind_unix_socket(path, true);
  ASSERT_GE(fd, 0);
  // acquire waits for an answer on the thread that calls it, so the connection has to be accepted
  // and dropped on another one.
  std::thread refuse([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  auto b = UnixSingleInstance::acquire(path, {"mailto:a@b.ch"}, "/", nullptr);
  // accept blocks until someone connects, so this join returns only once the launch has tried to
  // hand over.
  refuse.join();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->role, UnixSingleInstance::Role::hand_over_failed);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // still the holder's
  ::close(fd);

  // Once the holder is gone, the next launch is the first instance.
  ::close(lock);
  // Closing the descriptor released the flock. The socket file is still there but nobody listens
  // on it, so it counts as stale and is replaced.
  auto c = UnixSingleInstance::acquire(path, {}, "/", nullptr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->role, UnixSingleInstance::Role::primary);
}

TEST(InstanceUnique, ForeignOrNonSocketPathIsNeverTouched) {
  pm_test::TempDir dir;
  const std::string fichier = dir.path() + "/si.sock";
  std::ofstream(fichier) << "x";
  // Something other than a socket at the path gives an error instead of a role, and the file is
  // kept.
  auto a = UnixSingleInstance::acquire(fichier, {}, "/", nullptr);
  EXPECT_FALSE(a);
  EXPECT_TRUE(std::filesystem::is_regular_file(fichier));

  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  const std::string autre = dir.path() + "/autre.sock";
  socket_abandonne(autre);
  // Apart from its owner this is the same abandoned socket that an earlier test sees replaced, so
  // the owner alone makes the difference.
  ASSERT_EQ(::chown(autre.c_str(), 65534, 65534), 0);
  auto b = UnixSingleInstance::acquire(autre, {}, "/", nullptr);
  EXPECT_FALSE(b);
  EXPECT_TRUE(std::filesystem::exists(autre));  // neither connected to nor replaced
}

TEST(InstanceUnique, PeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  pm_test::TempDir dir;
  // The folder and, below, the socket are opened to other users so that the connection succeeds.
  // The refusal must then come from the guard's check of its peer and not from file permissions.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.path() + "/si.sock";
  Relances r;
  auto g = UnixSingleInstance::acquire(path, {}, "/", r.fn());
  ASSERT_TRUE(g && g->role == UnixSingleInstance::Role::primary);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
    // A well-formed message, so that it cannot be turned down for its content. MSG_NOSIGNAL keeps
    // an early close by the guard from killing the child with SIGPIPE.
    std::string m = platform::encode_hand_over({"mailto:x@y.ch"}, "/");
    (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL);  // the guard may have closed already
    ::shutdown(fd, SHUT_WR);
    // Closed without an answer: an end of stream, or a reset when the guard
    // closed before reading what was sent.
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(r.n(), 0u);
}

TEST(LiensProfonds, BatchTable) {
  struct Cas {
    std::vector<std::string> lot;
    std::vector<std::string> attendus;
  };
  // The scheme is matched without regard to case and handed on in lower case; the rest of the link
  // is unchanged. Other schemes are dropped one by one, but a single entry that is no URL discards
  // the whole batch, even the valid mailto beside it.
  const Cas cas[] = {
      {{"MAILTO:alice@example.org"}, {"mailto:alice@example.org"}},
      {{"mailto:a@b.ch?subject=Hi", "MaIlTo:c@d.ch"}, {"mailto:a@b.ch?subject=Hi", "mailto:c@d.ch"}},
      {{"pellmora-mail://open"}, {}},
      {{"pellmora-mail://open", "mailto:a@b.ch"}, {"mailto:a@b.ch"}},
      {{"not a url", "mailto:a@b.ch"}, {}},  // not a list of URLs: ignored whole
      {{"--flag"}, {}},
      {{"mailtox:a@b.ch", "https://example.org/"}, {}},
      {{}, {}},
  };
  for (const auto& c : cas) {
    std::vector<std::string> vus;
    auto n = app::traiter_lot_liens(c.lot, [&](const std::string& u) { vus.push_back(u); });
    // The message reads lot[0] only when there is one, since the last case is an empty batch.
    EXPECT_EQ(vus, c.attendus) << (c.lot.empty() ? "" : c.lot[0]);
    EXPECT_EQ(n, c.attendus.size());
  }
  EXPECT_TRUE(app::est_lien_mailto("MAILTO:x@y.ch"));
  EXPECT_FALSE(app::est_lien_mailto("pellmora-mail:x"));
}

}  // namespace
