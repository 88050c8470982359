// Store timings on a generated store: 3 accounts with the usual folders,
// realistic subjects, senders and bodies (2-50 KB), threads and attachments.
// PM_BENCH_MESSAGES sets the size (10000 by default). Each benchmark times every
// call and reports the median and 95th percentile (median_ms, p95_ms); the
// generation itself reports the insert rate through the full-text triggers.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"

namespace {

using mail_v2::db::MailDb;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "projet",   "rapport", "budget",  "réunion", "équipe",  "client",   "facture", "contrat", "livraison",
    "planning", "semaine", "revue",   "design",  "serveur", "version",  "test",    "mise",    "jour",
    "compte",   "rendu",   "dossier", "offre",   "commande", "voyage",  "agenda",  "note",    "question",
    "réponse",  "urgent",  "demain",  "lundi",   "vendredi", "trimestre", "résultat", "analyse", "document",
    "présentation", "budget", "marché", "partenaire", "produit", "support", "incident", "sauvegarde",
    "migration", "formation", "recrutement", "congés", "bilan", "objectif", "stratégie", "lancement"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
const char* const kFirst[] = {"Alice", "Bruno", "Chloé", "David", "Emma", "Farid", "Gaëlle", "Hugo",
                              "Inès",  "Jules", "Karim", "Léa",   "Marc", "Nina",  "Omar",   "Pauline"};
const char* const kLast[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard",
                             "Petit",  "Durand",  "Leroy",  "Moreau", "Simon",  "Laurent"};
const char* const kDomains[] = {"corp.test", "client.test", "mail.test", "partenaire.test", "asso.test"};

struct Store {
  std::filesystem::path dir;
  std::shared_ptr<MailDb> db;
  std::vector<std::string> accounts;
  std::vector<std::string> inboxes;
  std::size_t messages = 0;
  double insert_per_sec = 0;
  double build_secs = 0;

  ~Store() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void must(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

std::string words(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWordCount];
  }
  return out;
}

void build(Store& st) {
  {
    const char* env = std::getenv("PM_BENCH_MESSAGES");
    st.messages = env ? std::strtoul(env, nullptr, 10) : 10000;
    char tmpl[] = "/tmp/pm-store-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    st.dir = tmpl;
    auto opened = MailDb::open(st.dir / "mail.sqlite3");
    if (!opened) std::abort();
    st.db = *opened;

    auto lock = st.db->lock_conn();
    if (!lock) std::abort();
    sqlite3* db = lock->raw();
    std::mt19937_64 rng(42);
    const char* const uses[] = {"inbox", "sent", "drafts", "trash", "junk", "archive"};
    std::vector<std::vector<std::string>> folders(3);
    for (int a = 0; a < 3; ++a) {
      std::string acc = "acc-" + std::to_string(a);
      st.accounts.push_back(acc);
      const std::string email = "user" + std::to_string(a) + "@corp.test";
      std::string sql =
          "INSERT INTO accounts(id, email, display_name, provider_id, auth_mode, username, imap_host, imap_port, "
          "imap_security, smtp_host, smtp_port, smtp_security, created_at, updated_at) VALUES ('" + acc + "', '" +
          email + "', 'User', 'custom', 'password', '" + email +
          "', 'imap.test', 993, 'implicit_tls', 'smtp.test', 465, 'implicit_tls', 1, 1)";
      must(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "account insert");
      for (const char* use : uses) {
        std::string id = acc + "-" + use;
        folders[a].push_back(id);
        if (std::string(use) == "inbox") st.inboxes.push_back(id);
        sql = "INSERT INTO folders(id, account_id, remote_name, display_name, special_use, created_at, updated_at) "
              "VALUES ('" + id + "', '" + acc + "', '" + use + "', '" + use + "', '" + use + "', 1, 1)";
        must(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "folder insert");
      }
    }

    sqlite3_stmt* ins = nullptr;
    must(db,
         sqlite3_prepare_v2(db,
                            "INSERT INTO messages(id, account_id, folder_id, imap_uid, uid_validity, thread_id, "
                            "message_id_hdr, from_name, from_email, to_json, to_text, subject, snippet, body_text, "
                            "has_attachments, attachment_names_cache, size_bytes, received_at, sent_at, is_unread, "
                            "is_starred, is_pinned, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, "
                            "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17, ?18, ?19, ?20, 1, 1)",
                            -1, &ins, nullptr),
         "prepare");
    sqlite3_stmt* att = nullptr;
    must(db,
         sqlite3_prepare_v2(db,
                            "INSERT INTO attachments(id, message_id, part_id, filename, mime_type, size_bytes, "
                            "created_at) VALUES (?1, ?2, '2', ?3, 'application/pdf', ?4, 1)",
                            -1, &att, nullptr),
         "prepare attachments");

    const auto started = Clock::now();
    must(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    const std::size_t threads = std::max<std::size_t>(1, st.messages / 3);
    const std::int64_t t0 = 1640995200;  // 2022-01-01
    for (std::size_t i = 0; i < st.messages; ++i) {
      const int a = static_cast<int>(rng() % 3);
      const unsigned r = static_cast<unsigned>(rng() % 100);
      const std::size_t f = r < 60 ? 0 : r < 75 ? 1 : r < 80 ? 2 : r < 85 ? 3 : r < 88 ? 4 : 5;
      const std::string id = "msg-" + std::to_string(i);
      const std::string first = kFirst[rng() % 16], last = kLast[rng() % 12];
      const std::string email = [&] {
        std::string e = std::string(first) + "." + last + "@" + kDomains[rng() % 5];
        for (auto& c : e)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return e;
      }();
      const std::string to = "user" + std::to_string(a) + "@corp.test";
      const std::string subject = (rng() % 3 == 0 ? "Re: " : "") + words(rng, 3 + rng() % 5);
      const std::size_t body_bytes = 2048 + rng() % (48 * 1024);
      std::string body;
      while (body.size() < body_bytes) body += words(rng, 12) + ".\n";
      const bool has_att = rng() % 100 < 15;
      const std::string att_name = has_att ? words(rng, 2) + ".pdf" : "";
      const std::string thread = "th-" + std::to_string(rng() % threads);
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, st.accounts[a].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, folders[a][f].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, static_cast<std::int64_t>(i) + 1);
      sqlite3_bind_text(ins, 5, thread.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, ("<" + id + "@corp.test>").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 7, (first + " " + last).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 8, email.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 9, ("[{\"name\":\"\",\"email\":\"" + to + "\"}]").c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 10, to.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 11, subject.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 12, body.substr(0, 140).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 13, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 14, has_att ? 1 : 0);
      sqlite3_bind_text(ins, 15, att_name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 16, static_cast<std::int64_t>(body.size()));
      sqlite3_bind_int64(ins, 17, t0 + static_cast<std::int64_t>(i) * 6000 + static_cast<std::int64_t>(rng() % 600));
      sqlite3_bind_int(ins, 18, rng() % 100 < 30 ? 1 : 0);
      sqlite3_bind_int(ins, 19, rng() % 100 < 5 ? 1 : 0);
      sqlite3_bind_int(ins, 20, rng() % 100 < 1 ? 1 : 0);
      must(db, sqlite3_step(ins), "insert message");
      sqlite3_reset(ins);
      if (has_att) {
        sqlite3_bind_text(att, 1, ("att-" + id).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(att, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(att, 3, att_name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(att, 4, 10000 + static_cast<std::int64_t>(rng() % 2000000));
        must(db, sqlite3_step(att), "insert attachment");
        sqlite3_reset(att);
      }
    }
    must(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_finalize(ins);
    sqlite3_finalize(att);
    must(db, sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr), "analyze");
    st.build_secs = std::chrono::duration<double>(Clock::now() - started).count();
    st.insert_per_sec = static_cast<double>(st.messages) / st.build_secs;
  }
}

Store& store() {
  static Store s;
  static bool built = false;
  if (!built) {
    build(s);
    built = true;
  }
  return s;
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
  state.counters["inserts_per_s"] = s.insert_per_sec;
  state.counters["build_s"] = s.build_secs;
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
BENCHMARK(BM_ListMessages)->ArgsProduct({{0, 1, 2, 3}, {50, 200}})->Unit(benchmark::kMillisecond);

const char* const kQueries[] = {"proj", "projet rapport", "projet rapport budget", "is:unread has:attachments",
                                "from:alice", "from:alice budget"};

void BM_SearchMessages(benchmark::State& state) {
  auto& s = store();
  const std::string query = kQueries[state.range(0)];
  state.SetLabel("\"" + query + "\"");
  timed(state, [&] {
    auto r = s.db->search_messages(query, std::nullopt, std::nullopt, "all", 150);
    if (!r) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SearchMessages)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_RecomputeFolderCounts(benchmark::State& state) {
  auto& s = store();
  timed(state, [&] {
    auto r = s.db->recompute_folder_counts(std::nullopt);
    if (!r) state.SkipWithError("recount failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RecomputeFolderCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
