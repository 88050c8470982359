// Store timings on the generated store (generated_store.hpp).
//
// PM_BENCH_MESSAGES sets the size (10000 by default). A generated store is kept
// in /tmp/pm-store-bench-cache under its size and generator version, and every
// run works on a private copy of it (under TMPDIR), so later runs skip the
// generation; PM_BENCH_FRESH=1 generates it again, PM_BENCH_KEEP_COPY=1 keeps
// the private copy. Each benchmark times every call and reports the median and
// 95th percentile (median_ms, p95_ms). The upsert
// benchmark reports its rate (upserts_per_s); the prune, which deletes about
// half of the store, runs once, last, and reports how long it took and the
// longest wait of a store call made meanwhile from another thread (lock_wait_ms).
// `--write-answers FILE` writes the searches' answers to compare two builds;
// `--time-search CALLS QUERY...` prints the time of every call of each search.
// The searches also report the store pages read from the system a call
// (pages_read) and, like the batch upserts, the process's resident memory after
// the case (rss_mib, of which rss_anon_mib heap and rss_file_mib pages of files).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "generated_store.hpp"
#include "mail_v2/db/internal.hpp"
#include "mail_v2/db/latest_searches.hpp"
#include "mail_v2/db/mail_db.hpp"

namespace {

using namespace pm_bench;
using mail_v2::db::MailDb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Store {
  fs::path dir;
  std::shared_ptr<MailDb> db;
  std::vector<std::string> accounts;
  std::vector<std::string> inboxes;
  std::size_t messages = 0;
  bool from_cache = false;
  bool in_place = false;
  double insert_per_sec = 0;
  double build_secs = 0;

  ~Store() {
    db.reset();
    // PM_BENCH_KEEP_COPY=1 leaves the private copy, as the benchmarks left
    // it, to compare the stores two builds wrote.
    if (const char* keep = std::getenv("PM_BENCH_KEEP_COPY"); keep != nullptr && *keep == '1') {
      std::fprintf(stderr, "private copy kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};


void build(Store& st) {
  const char* env = std::getenv("PM_BENCH_MESSAGES");
  st.messages = env ? std::strtoul(env, nullptr, 10) : 10000;
  const char* fresh = std::getenv("PM_BENCH_FRESH");
  // The private copy goes under TMPDIR (/tmp when unset), so that it can sit
  // in memory beside a cache kept there.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pm-store-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  st.dir = tmpl;
  const fs::path file = st.dir / "mail.sqlite3";
  const fs::path cached = cached_store_file(st.messages, fresh && *fresh == '1', &st.build_secs);
  st.from_cache = st.build_secs == 0;
  if (!st.from_cache) st.insert_per_sec = static_cast<double>(st.messages) / st.build_secs;
  // PM_BENCH_IN_PLACE=1: the searches and lists only, on the cached store
  // itself (a store of several GB takes minutes to copy and flush); the
  // benchmarks that write are refused. Opening it still makes its log files
  // beside it: not for a cache that others share read-only.
  if (const char* in_place = std::getenv("PM_BENCH_IN_PLACE"); in_place != nullptr && *in_place == '1') {
    st.in_place = true;
    st.db = open_store(cached);
    return;
  }
  std::error_code ec;
  if (!fs::copy_file(cached, file, ec)) {
    std::fprintf(stderr, "cannot copy %s: %s\n", cached.c_str(), ec.message().c_str());
    std::abort();
  }
  // The copy sits in the page cache unwritten: flush it now, or the first
  // checkpoint (inside a timed upsert) would write the whole file.
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  st.db = open_store(file);
  // PM_BENCH_SEARCH_HELPERS: the connections a search may take beside its own
  // (the store's default when unset; 0 reads every search on one connection).
  if (const char* helpers = std::getenv("PM_BENCH_SEARCH_HELPERS"); helpers != nullptr && *helpers != '\0')
    st.db->set_search_helpers(std::strtoul(helpers, nullptr, 10));
  for (int a = 0; a < 3; ++a) {
    st.accounts.push_back(account_id(a));
    st.inboxes.push_back(account_id(a) + "-inbox");
  }
}

double status_kib(std::string_view key);

// The store lists its index's words in the background a while after it opens
// (MailDb::start_search_warmup), as it does for the program: the benchmarks
// start once that is done, as a user's first search comes some seconds after
// the start, unless PM_BENCH_NO_WARMUP_WAIT=1 (the first searches then run
// beside it, or before it starts).
void wait_for_warmup(Store& st) {
  if (const char* no = std::getenv("PM_BENCH_NO_WARMUP_WAIT"); no != nullptr && *no == '1') return;
  const auto t = Clock::now();
  const bool ended = st.db->wait_search_warmup(std::chrono::minutes(2));
  std::fprintf(stderr, "search warm-up %s %.0f ms after the wait began, resident %.0f MiB (heap %.0f)\n",
               ended ? "ended" : "still running", std::chrono::duration<double, std::milli>(Clock::now() - t).count(),
               status_kib("VmRSS") / 1024, status_kib("RssAnon") / 1024);
}

Store& store() {
  static Store s;
  static bool built = false;
  if (!built) {
    build(s);
    wait_for_warmup(s);
    built = true;
  }
  return s;
}

// A figure of /proc/self/status in KiB ("VmRSS", "RssAnon", ...), 0 when
// missing.
double status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr);
  return 0;
}

// The bytes this process has read through read calls (/proc/self/io "rchar"):
// the store pages its connections fetched from the system, whether the system
// had them cached or not. Pages read through a memory map are not counted.
double bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("rchar:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

// Reports the process's resident memory in MiB: all of it, its private heap
// (the connections' page caches among it) and the rest, pages of files and of
// shared memory (a store file mapped into memory counts there, in shared
// memory when it sits in /dev/shm), which the system can take back.
void resident_counters(benchmark::State& state) {
  const double rss = status_kib("VmRSS");
  const double anon = status_kib("RssAnon");
  state.counters["rss_mib"] = rss / 1024;
  state.counters["rss_anon_mib"] = anon / 1024;
  state.counters["rss_file_mib"] = (rss - anon) / 1024;
}

// Times every call of fn and reports median and p95 in milliseconds.
template <class Fn>
void timed(benchmark::State& state, Fn&& fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["messages"] = static_cast<double>(store().messages);
}

void BM_Generate(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.messages);
  state.SetLabel(s.from_cache ? "reused cached store" : "generated");
  if (!s.from_cache) {
    state.counters["inserts_per_s"] = s.insert_per_sec;
    state.counters["build_s"] = s.build_secs;
  }
  state.counters["messages"] = static_cast<double>(s.messages);
}
BENCHMARK(BM_Generate)->Iterations(1);

const char* const kViews[] = {"unified", "folder", "starred", "drafts"};

void BM_ListMessages(benchmark::State& state) {
  auto& s = store();
  const std::string view = kViews[state.range(0)];
  const auto limit = static_cast<std::uint32_t>(state.range(1));
  std::optional<std::string> folder;
  if (view == "folder") folder = s.inboxes[0];
  state.SetLabel(view + " limit " + std::to_string(limit));
  timed(state, [&] {
    auto r = s.db->list_messages(view, std::nullopt, folder, "all", limit, 0);
    if (!r || r->items.empty()) state.SkipWithError("list failed or empty");
    benchmark::DoNotOptimize(r);
  });
}
// A fixed number of calls per case, so that the 95th percentile is one of them
// (PM_BENCH_CALLS, 60 by default).
const int kTimedCalls = [] {
  const char* env = std::getenv("PM_BENCH_CALLS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 60;
}();

BENCHMARK(BM_ListMessages)->ArgsProduct({{0, 1, 2, 3}, {50, 200}})->Iterations(kTimedCalls)->Unit(benchmark::kMillisecond);

// Broad and narrow free terms (every term is a prefix), operators only, and
// from:/to: values carried by many senders, by one, by none, beyond ASCII, and
// by every sender (so that the plans on the sender index are not chosen).
const char* const kQueries[] = {"p", "pr", "pro", "proj", "facture", "projet rapport", "projet rapport budget",
                                "is:unread has:attachments", "from:alice", "from:alice budget",
                                "from:julien.morel", "from:nobody",   "from:victor",
                                "from:élodie",   "to:user2",          "to:user2 facture",
                                "from:test",     "from:test budget"};

void BM_SearchMessages(benchmark::State& state) {
  auto& s = store();
  const std::string query = kQueries[state.range(0)];
  state.SetLabel("\"" + query + "\"");
  const double read_before = bytes_read();
  timed(state, [&] {
    auto r = s.db->search_messages(query, std::nullopt, std::nullopt, "all", 150);
    if (!r) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  });
  // Store pages (4 KiB) read from the system a call: what the connections'
  // page caches did not hold. Resident memory after the case (the cases run in
  // turn, so the last one's is the memory after all the searches).
  if (state.iterations() > 0)
    state.counters["pages_read"] = (bytes_read() - read_before) / 4096 / static_cast<double>(state.iterations());
  resident_counters(state);
}
BENCHMARK(BM_SearchMessages)
    ->DenseRange(0, static_cast<int>(std::size(kQueries)) - 1)
    ->Iterations(kTimedCalls)
    ->Unit(benchmark::kMillisecond);

// The words typed by the typing case, one key at a time.
const char* const kWords[] = {"facture", "projet rapport", "budget", "reunion", "rapport annuel",
                              "planning", "proposition", "contrat"};

// Typing into the search field, eight keys a second: each key sends a search of
// the text so far, as the page does once its 120 ms pause has passed (a key
// every 125 ms outlasts the pause). With range(0) = 1 each search replaces the
// one under way, as the page's searches do (LatestSearches); with 0 every one
// runs to its end. Reported: for each word, the time from the search of its
// last key being sent to its answer (the page adds its 120 ms pause before
// sending), and how many searches were abandoned.
void BM_SearchTyping(benchmark::State& state) {
  auto& s = store();
  const bool replace = state.range(0) == 1;
  state.SetLabel(replace ? "a newer search abandons the older" : "every search runs to its end");
  // Every search running to its end is slow at 100k: fewer rounds of it.
  const int rounds = replace ? 4 : 1;
  constexpr auto kKey = std::chrono::milliseconds(125);
  mail_v2::db::LatestSearches latest;
  std::uint64_t arrival = 0;
  std::vector<double> ms;
  std::atomic<int> abandoned{0};
  std::atomic<int> failed{0};
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (const char* word : kWords) {
        const std::string w(word);
        std::vector<std::thread> searches;
        std::atomic<double> last_ms{0};
        auto next_key = Clock::now();
        for (std::size_t k = 1; k <= w.size(); ++k) {
          std::string text = w.substr(0, k);
          while (!text.empty() && text.back() == ' ') text.pop_back();
          std::this_thread::sleep_until(next_key);
          next_key += kKey;
          auto turn = std::make_shared<mail_v2::db::LatestSearches::Turn>(
              replace ? latest.begin("bench|list", ++arrival) : mail_v2::db::LatestSearches::Turn());
          const bool last = k == w.size();
          searches.emplace_back([&, text, turn, last, sent = Clock::now()] {
            auto r = s.db->search_messages(text, std::nullopt, std::nullopt, "all", 150, turn->abandon());
            if (!r && r.error() == mail_v2::db::kSearchAbandonedText) abandoned.fetch_add(1);
            else if (!r) failed.fetch_add(1);
            if (last) last_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          });
        }
        for (auto& t : searches) t.join();
        ms.push_back(last_ms.load());
      }
    }
  }
  if (failed.load() > 0) state.SkipWithError("a search failed");
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["abandoned"] = abandoned.load();
  state.counters["words"] = static_cast<double>(ms.size());
  state.counters["messages"] = static_cast<double>(s.messages);
}
BENCHMARK(BM_SearchTyping)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecomputeFolderCounts(benchmark::State& state) {
  auto& s = store();
  timed(state, [&] {
    auto r = s.db->recompute_folder_counts(std::nullopt);
    if (!r) state.SkipWithError("recount failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RecomputeFolderCounts)->Iterations(kTimedCalls)->Unit(benchmark::kMillisecond);

// New messages for the first account's inbox after the generated ones, as the
// synchronisation hands them over (thread resolution, full-text triggers and
// attachment rows follow); first_uid keeps each benchmark's UIDs apart.
std::vector<mail_v2::db::UpsertMessageInput> new_messages(std::size_t count, std::uint32_t first_uid,
                                                          std::uint64_t seed) {
  auto& s = store();
  std::vector<mail_v2::db::UpsertMessageInput> inputs;
  Generator gen(seed);
  const std::int64_t base = 1640995200 + static_cast<std::int64_t>(s.messages) * 700;
  for (std::size_t i = 0; i < count; ++i) {
    const Generated g = gen.next(i, count, account_email(0));
    mail_v2::db::UpsertMessageInput in;
    in.account_id = account_id(0);
    in.folder_id = s.inboxes[0];
    in.imap_uid = first_uid + static_cast<std::uint32_t>(i);
    in.uid_validity = 1;
    in.message_id_hdr = g.message_id_hdr;
    if (!g.in_reply_to.empty()) {
      in.in_reply_to = g.in_reply_to;
      in.references = {g.in_reply_to};
    }
    in.from_name = g.from_name;
    in.from_email = g.from_email;
    in.to = {mail_v2::db::AddressEntry{"", g.to_email}};
    in.subject = g.subject;
    in.snippet = g.snippet;
    in.body_text = g.body;
    in.body_fetched = true;
    in.size_bytes = static_cast<std::int64_t>(g.body.size());
    in.received_at = base + static_cast<std::int64_t>(i) * 60;
    in.is_unread = true;
    for (std::size_t k = 0; k < g.attachment_names.size(); ++k) {
      mail_v2::db::AttachmentDto a;
      a.part_id = std::to_string(k + 2);
      a.filename = g.attachment_names[k];
      a.mime_type = "application/pdf";
      a.size_bytes = 120000;
      in.attachments.push_back(std::move(a));
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

// Writes the log into the file outside the timed part, so no timed write pays
// for an earlier benchmark's checkpoint.
void checkpoint() {
  auto lock = store().db->lock_conn();
  if (!lock) std::abort();
  sqlite3_exec(lock->raw(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

// True (and the case skipped) when the store is the cached one itself, which
// the benchmarks that write must leave as it is.
bool refuse_writes(benchmark::State& state) {
  if (!store().in_place) return false;
  state.SkipWithError("writes refused on the cached store (PM_BENCH_IN_PLACE)");
  return true;
}

// One transaction per message, as upsert_message does.
void BM_UpsertMessage(benchmark::State& state) {
  auto& s = store();
  if (refuse_writes(state)) return;
  const auto inputs = new_messages(static_cast<std::size_t>(state.max_iterations), 10'000'000, 4242);
  checkpoint();
  std::size_t next = 0;
  const auto started = Clock::now();
  timed(state, [&] {
    auto r = s.db->upsert_message(inputs[next++ % inputs.size()]);
    if (!r) state.SkipWithError(r.error().c_str());
  });
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["upserts_per_s"] = static_cast<double>(next) / secs;
}
BENCHMARK(BM_UpsertMessage)->Iterations(1000)->Unit(benchmark::kMillisecond);

// CPU time (user and system) of the whole process so far, in milliseconds.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// System CPU time of the calling thread so far, in milliseconds.
double thread_sys_ms() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_stime.tv_sec) * 1e3 + static_cast<double>(u.ru_stime.tv_usec) / 1e3;
}

// The calling thread's CPU (user, system, in ms) and page faults so far.
struct ThreadUsage {
  double user_ms = 0, sys_ms = 0;
  long minor_faults = 0, major_faults = 0;
};
ThreadUsage thread_usage() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return {ms(u.ru_utime), ms(u.ru_stime), u.ru_minflt, u.ru_majflt};
}

// The calling thread's bytes read and written through system calls so far
// (/proc/thread-self/io "rchar" and "wchar").
std::pair<double, double> thread_io() {
  std::ifstream in("/proc/thread-self/io");
  std::string line;
  double r = 0, w = 0;
  while (std::getline(in, line)) {
    if (line.rfind("rchar:", 0) == 0) r = std::strtod(line.c_str() + 6, nullptr);
    if (line.rfind("wchar:", 0) == 0) w = std::strtod(line.c_str() + 6, nullptr);
  }
  return {r, w};
}

// The log's state as its shared index holds it: the frames in the log
// (mxFrame), those already copied back (nBackfill) and the log's restart
// count (the checkpoint sequence in the log file's header); -1 when unread.
struct LogState {
  long frames = -1, backfilled = -1, restarts = -1;
};
LogState log_state(const fs::path& store_file) {
  LogState out;
  auto u32 = [](const unsigned char* b, bool big) {
    return big ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]
               : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
  };
  unsigned char shm[100];
  if (std::ifstream in(store_file.string() + "-shm", std::ios::binary); in.read(reinterpret_cast<char*>(shm), 100)) {
    // The index's header is in the machine's byte order.
    out.frames = static_cast<long>(u32(shm + 16, false));
    out.backfilled = static_cast<long>(u32(shm + 96, false));
  }
  unsigned char hdr[16];
  if (std::ifstream in(store_file.string() + "-wal", std::ios::binary); in.read(reinterpret_cast<char*>(hdr), 16))
    out.restarts = static_cast<long>(u32(hdr + 12, true));
  return out;
}

// Two fixed workloads on the calling thread, in milliseconds (each the
// median of five rounds): a chain of dependent shift, xor and multiply steps
// that touches no memory (alu), and a walk of dependent reads through 64 MB
// in random order, nearly every read a miss of the processor's caches (mem).
// The same work takes longer when the processor or the memory the thread
// uses is shared with other work of the host, which on this machine changes
// from one run to the next; reported beside a run's rates, they tell a slow
// run from a slow build.
struct Calibration {
  double alu_ms = 0, mem_ms = 0;
};
// The memory walk's 64 MB: one cycle through all slots (Sattolo's shuffle),
// so the walk visits every slot before it returns.
std::vector<std::uint32_t> calibration_ring() {
  std::vector<std::uint32_t> next(std::size_t{16} << 20);
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = static_cast<std::uint32_t>(i);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = next.size() - 1; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(next[i], next[x % i]);
  }
  return next;
}

Calibration calibrate(const std::vector<std::uint32_t>& ring) {
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> alu, mem;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    std::uint64_t x = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(round);
    for (int i = 0; i < 2'000'000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      x *= 0x2545F4914F6CDD1DULL;
    }
    benchmark::DoNotOptimize(x);
    alu.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    t = Clock::now();
    std::uint32_t at = static_cast<std::uint32_t>(round);
    for (int i = 0; i < 200'000; ++i) at = ring[at];
    benchmark::DoNotOptimize(at);
    mem.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return {median(alu), median(mem)};
}

// Chunks of range(0) messages through the batch entry point, one transaction
// each, as the synchronisation stores a fetched chunk; times are per chunk.
// Also reported: the process's CPU per message (cpu_ms_per_msg), which the
// load of other cores moves less than the elapsed time, and the calling
// thread's system CPU per message (caller_sys_ms_per_msg: mostly writing the
// log), and the calling thread's calibration times (calib_alu_ms,
// calib_mem_ms: the larger of before and after the chunks; see calibrate).
// PM_BENCH_CHUNK_LOG=FILE appends a line per chunk to FILE: its time,
// the process's CPU, the caller's user and system CPU, its bytes read and
// written through system calls, its page faults, then the log's frames,
// frames copied back and restart count after the call, and the processor the
// caller ended the call on (what tells a slow chunk's merge burst, copy back,
// page reads or slower processor apart).
void BM_UpsertBatch(benchmark::State& state) {
  auto& s = store();
  if (refuse_writes(state)) return;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::size_t total = chunk * static_cast<std::size_t>(state.max_iterations);
  const auto inputs = new_messages(total, 20'000'000 + static_cast<std::uint32_t>(chunk) * 100'000, 4343 + chunk);
  checkpoint();
  // Made before the chunks and let go after them: the resident memory
  // reported does not count it.
  std::vector<std::uint32_t> ring = calibration_ring();
  const Calibration calib_before = calibrate(ring);
  std::size_t next = 0;
  const auto started = Clock::now();
  const double cpu_started = process_cpu_ms();
  const double sys_started = thread_sys_ms();
  std::FILE* chunk_log = nullptr;
  if (const char* path = std::getenv("PM_BENCH_CHUNK_LOG"); path != nullptr && *path != '\0')
    chunk_log = std::fopen(path, "a");
  if (chunk_log != nullptr)
    std::fprintf(chunk_log, "# chunks of %zu, %zu messages: chunk ms cpu_ms user_ms sys_ms rchar_kb wchar_kb minflt "
                 "majflt log_frames backfilled restarts cpu\n", chunk, s.messages);
  timed(state, [&] {
    std::vector<mail_v2::db::UpsertMessageInput> batch(inputs.begin() + static_cast<std::ptrdiff_t>(next),
                                                       inputs.begin() + static_cast<std::ptrdiff_t>(next + chunk));
    const std::size_t index = next / chunk;
    next += chunk;
    const double cpu0 = chunk_log ? process_cpu_ms() : 0;
    const ThreadUsage u0 = chunk_log ? thread_usage() : ThreadUsage{};
    const auto io0 = chunk_log ? thread_io() : std::pair<double, double>{};
    const auto t0 = Clock::now();
    auto r = s.db->upsert_messages(batch);
    if (!r) state.SkipWithError(r.error().c_str());
    if (chunk_log != nullptr) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double cpu = process_cpu_ms() - cpu0;
      const ThreadUsage u1 = thread_usage();
      const auto io1 = thread_io();
      const LogState log = log_state(s.dir / "mail.sqlite3");
      std::fprintf(chunk_log, "%zu %.2f %.2f %.2f %.2f %.0f %.0f %ld %ld %ld %ld %ld %d\n", index, ms, cpu,
                   u1.user_ms - u0.user_ms, u1.sys_ms - u0.sys_ms, (io1.first - io0.first) / 1024,
                   (io1.second - io0.second) / 1024, u1.minor_faults - u0.minor_faults,
                   u1.major_faults - u0.major_faults, log.frames, log.backfilled, log.restarts, sched_getcpu());
    }
  });
  if (chunk_log != nullptr) std::fclose(chunk_log);
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["upserts_per_s"] = static_cast<double>(next) / secs;
  if (next > 0) {
    state.counters["cpu_ms_per_msg"] = (process_cpu_ms() - cpu_started) / static_cast<double>(next);
    state.counters["caller_sys_ms_per_msg"] = (thread_sys_ms() - sys_started) / static_cast<double>(next);
  }
  const Calibration calib_after = calibrate(ring);
  ring = std::vector<std::uint32_t>();
  state.counters["calib_alu_ms"] = std::max(calib_before.alu_ms, calib_after.alu_ms);
  state.counters["calib_mem_ms"] = std::max(calib_before.mem_ms, calib_after.mem_ms);
  resident_counters(state);
}
BENCHMARK(BM_UpsertBatch)->Arg(50)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertBatch)->Arg(500)->Iterations(4)->Unit(benchmark::kMillisecond);

int count_token(void* tokens, int, const char*, int, int, int) {
  ++*static_cast<std::size_t*>(tokens);
  return SQLITE_OK;
}

// The full-text tokenizer alone on the texts of 2,000 new messages (the
// columns the index holds), as FTS5 calls it when it indexes them: SQLite's
// own unicode61 (range(0) = 0) or the store's (1), with the index's options.
// Reports the text's megabytes a second (mb_per_s) and the time a message
// (us_per_msg).
void BM_Tokenize(benchmark::State& state) {
  const auto inputs = new_messages(2000, 30'000'000, 4545);
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  fts5_api* fts5 = nullptr;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts5), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (fts5 == nullptr) std::abort();
  if (state.range(0) == 1 && !mail_v2::db::internal::register_fast_tokenizer(db, fts5)) std::abort();
  void* user = nullptr;
  fts5_tokenizer methods{};
  Fts5Tokenizer* tok = nullptr;
  const char* args[] = {"remove_diacritics", "2", "tokenchars", "-_@."};
  if (fts5->xFindTokenizer(fts5, "unicode61", &user, &methods) != SQLITE_OK ||
      methods.xCreate(user, args, 4, &tok) != SQLITE_OK)
    std::abort();
  std::vector<std::string> texts;
  double bytes = 0;
  for (const auto& in : inputs) {
    for (const std::string* t : {&in.subject, &in.from_name, &in.from_email, &in.body_text}) {
      texts.push_back(*t);
      bytes += static_cast<double>(t->size());
    }
  }
  std::size_t tokens = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    for (const auto& t : texts)
      methods.xTokenize(tok, &tokens, FTS5_TOKENIZE_DOCUMENT, t.data(), static_cast<int>(t.size()), &count_token);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["mb_per_s"] = bytes * rounds / secs / 1e6;
  state.counters["us_per_msg"] = secs * 1e6 / (rounds * static_cast<double>(inputs.size()));
  state.counters["tokens_per_msg"] = static_cast<double>(tokens) / (rounds * static_cast<double>(inputs.size()));
  methods.xDelete(tok);
  sqlite3_close(db);
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

// Another thread makes a small store call every millisecond while fn runs;
// answers the longest of those calls, i.e. how long fn kept the store from
// others.
template <class Fn>
double longest_wait_of_others(Fn&& fn) {
  auto& s = store();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  double probe_max_ms = 0;
  std::thread probe([&] {
    running = true;
    while (!stop.load()) {
      const auto t = Clock::now();
      auto r = s.db->get_attachment("none");
      benchmark::DoNotOptimize(r);
      probe_max_ms = std::max(probe_max_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!running.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fn();
  stop = true;
  probe.join();
  return probe_max_ms;
}

// Bulk commands on 5,000 messages of the second account's inbox, as the page's
// bulk bar sends them: mark read, move to the archive, then delete for good.
// Reports how long each call took and the longest wait of another store call
// made meanwhile (lock_wait_ms).
void BM_BulkChange(benchmark::State& state) {
  auto& s = store();
  if (refuse_writes(state)) return;
  static const char* const kNames[] = {"mark read", "move", "delete for good"};
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(std::string(kNames[which]) + " of 5,000");
  static std::vector<std::string> ids;
  if (ids.empty()) {
    auto lock = s.db->lock_conn();
    if (!lock) std::abort();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lock->raw(),
                       "SELECT id FROM messages WHERE folder_id = ?1 ORDER BY received_at DESC LIMIT 5000", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, s.inboxes[1].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  checkpoint();
  double call_ms = 0;
  double wait_ms = 0;
  for (auto _ : state) {
    wait_ms = longest_wait_of_others([&] {
      const auto t = Clock::now();
      bool ok = false;
      if (which == 0) ok = s.db->mark_messages_read(ids, true).ok();
      if (which == 1) ok = s.db->move_messages_local(ids, account_id(1) + "-archive").ok();
      if (which == 2) ok = s.db->delete_messages_permanent(ids).ok();
      call_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!ok) state.SkipWithError("bulk change failed");
    });
  }
  state.counters["call_ms"] = call_ms;
  state.counters["lock_wait_ms"] = wait_ms;
  state.counters["changed"] = static_cast<double>(ids.size());
  state.counters["messages"] = static_cast<double>(s.messages);
}
BENCHMARK(BM_BulkChange)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rolling-cache prune with a cut-off at the median reception date: about
// half of the store goes (pinned, starred and drafts-folder messages stay).
// Meanwhile another thread makes a small store call every millisecond; the
// longest of those calls is how long the prune kept the store from others.
void BM_PruneRollingCache(benchmark::State& state) {
  auto& s = store();
  if (refuse_writes(state)) return;
  std::int64_t median = 0;
  std::int64_t before = 0;
  {
    auto lock = s.db->lock_conn();
    if (!lock) std::abort();
    sqlite3* db = lock->raw();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) before = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT received_at FROM messages ORDER BY received_at LIMIT 1 OFFSET ?1", -1, &st,
                       nullptr);
    sqlite3_bind_int64(st, 1, before / 2);
    if (sqlite3_step(st) == SQLITE_ROW) median = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  double probe_max_ms = 0;
  std::thread probe([&] {
    while (!running.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    while (!stop.load()) {
      const auto t = Clock::now();
      auto r = s.db->get_attachment("none");
      benchmark::DoNotOptimize(r);
      probe_max_ms = std::max(probe_max_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::uint64_t deleted = 0;
  double call_ms = 0;
  for (auto _ : state) {
    running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t = Clock::now();
    auto r = s.db->prune_rolling_cache(median + 86400, 1);
    call_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (!r) state.SkipWithError(r.error().c_str());
    else deleted = *r;
  }
  stop = true;
  probe.join();
  const auto t = Clock::now();
  auto recount = s.db->recompute_folder_counts(std::nullopt);
  benchmark::DoNotOptimize(recount);
  state.counters["recount_after_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  state.counters["call_ms"] = call_ms;
  state.counters["lock_wait_ms"] = probe_max_ms;
  state.counters["deleted"] = static_cast<double>(deleted);
  state.counters["messages"] = static_cast<double>(before);
}
BENCHMARK(BM_PruneRollingCache)->Iterations(1)->Unit(benchmark::kMillisecond);

// Writes the answers of the searches the benchmarks make (each query and each
// text typed on the way to a word), over the whole store and narrowed by
// account, folder, filter and limit, one line per search: the case, then the
// ids of the messages found in their order. Two builds' files compare their
// answers on the same store line for line.
int write_answers(const char* path) {
  auto& s = store();
  std::vector<std::string> texts(std::begin(kQueries), std::end(kQueries));
  for (const char* word : kWords) {
    const std::string w(word);
    for (std::size_t k = 1; k < w.size(); ++k)
      if (w[k - 1] != ' ') texts.push_back(w.substr(0, k));
  }
  texts.push_back("projet is:unread");
  texts.push_back("rapport has:attachments");
  texts.push_back("facture after:2020-01-01");
  struct Scope {
    const char* name;
    std::optional<std::string> account, folder;
    const char* filter;
    std::uint32_t limit;
  };
  const Scope scopes[] = {{"all", std::nullopt, std::nullopt, "all", 150},
                          {"limit 1", std::nullopt, std::nullopt, "all", 1},
                          {"limit 200", std::nullopt, std::nullopt, "all", 200},
                          {"account", s.accounts[1], std::nullopt, "all", 150},
                          {"folder", std::nullopt, s.inboxes[0], "all", 150},
                          {"unread", std::nullopt, std::nullopt, "unread", 150},
                          {"starred", std::nullopt, std::nullopt, "starred", 50}};
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return 1;
  for (const auto& text : texts)
    for (const auto& scope : scopes) {
      auto r = s.db->search_messages(text, scope.account, scope.folder, scope.filter, scope.limit);
      std::fprintf(out, "%s | %s\t", text.c_str(), scope.name);
      if (!r) {
        std::fprintf(out, "error: %s\n", r.error().c_str());
        continue;
      }
      for (const auto& m : r->items) std::fprintf(out, "%s ", m.id.c_str());
      std::fprintf(out, "\n");
    }
  return std::fclose(out) == 0 ? 0 : 1;
}

// Times `calls` searches of each query over the whole store (150 results, as
// the search benchmark), one query after the other, and prints every call's
// time in milliseconds in the order made, then the median and 95th
// percentile: where the benchmark gives only those two, this shows whether
// the slow calls are the first ones or spread.
int time_searches(int calls, const std::vector<std::string>& queries) {
  auto& s = store();
  for (const auto& query : queries) {
    std::vector<double> ms;
    std::printf("\"%s\":", query.c_str());
    for (int i = 0; i < calls; ++i) {
      const auto t = Clock::now();
      auto r = s.db->search_messages(query, std::nullopt, std::nullopt, "all", 150);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!r) {
        std::printf(" error: %s\n", r.error().c_str());
        return 1;
      }
      std::printf(" %.1f", ms.back());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("\n  median %.1f p95 %.1f ms\n", ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-answers") return write_answers(argv[2]);
  // --time-search CALLS QUERY...
  if (argc >= 4 && std::string_view(argv[1]) == "--time-search") {
    const int calls = std::atoi(argv[2]);
    if (calls <= 0) return 2;
    return time_searches(calls, std::vector<std::string>(argv + 3, argv + argc));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
