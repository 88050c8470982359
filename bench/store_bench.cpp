// Store timings on a generated store: 3 accounts with the usual folders and a
// few custom ones, French subjects and bodies (2-50 KB, most of them short)
// drawn from a vocabulary of a few thousand words with a Zipf-like frequency,
// senders among a few hundred correspondents, threads, attachments.
//
// PM_BENCH_MESSAGES sets the size (10000 by default). A generated store is kept
// in /tmp/pm-store-bench-cache under its size and generator version, and every
// run works on a private copy of it, so later runs skip the generation;
// PM_BENCH_FRESH=1 generates it again. Each benchmark times every call and
// reports the median and 95th percentile (median_ms, p95_ms). The upsert
// benchmark reports its rate (upserts_per_s); the prune, which deletes about
// half of the store, runs once, last, and reports how long it took and the
// longest wait of a store call made meanwhile from another thread (lock_wait_ms).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "util/utf8.hpp"

namespace {

using mail_v2::db::MailDb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Bump when the generated content changes, so cached stores are not reused.
constexpr int kGeneratorVersion = 3;

// ---------------------------------------------------------------------------
// Vocabulary

const char* const kStopWords[] = {
    "de",    "la",    "le",     "et",    "les",   "des",   "à",      "en",     "un",     "une",   "du",     "pour",
    "que",   "qui",   "dans",   "sur",   "par",   "avec",  "nous",   "vous",   "est",    "pas",   "au",     "ce",
    "il",    "sont",  "plus",   "ou",    "a",     "cette", "mais",   "aux",    "se",     "son",   "sa",     "ses",
    "leur",  "être",  "avoir",  "bien",  "aussi", "très",  "tout",   "tous",   "peut",   "fait",  "comme",  "donc",
    "entre", "après", "avant",  "sans",  "notre", "votre", "nos",    "vos",    "ainsi",  "encore", "même",  "je",
    "on",    "si",    "y",      "ne",    "lors",  "dont",  "chez",   "vers",   "elle",   "ils",   "été",    "déjà"};

// The most frequent content words of business mail, most frequent first; the
// synthetic words that follow make the long tail.
const char* const kMailWords[] = {
    "bonjour",  "merci",     "cordialement", "suite",     "voici",     "ci-joint", "retour",   "point",
    "besoin",   "semaine",   "prochaine",    "demande",   "information", "message", "envoyer", "confirmer",
    "disponible", "rappel",  "possible",     "prévoir",   "échange",   "date",     "heure",    "temps",
    "projet",   "rapport",   "budget",       "réunion",   "équipe",    "client",   "facture",  "contrat",
    "livraison", "planning", "revue",        "design",    "serveur",   "version",  "test",     "mise",
    "jour",     "compte",    "rendu",        "dossier",   "offre",     "commande", "voyage",   "agenda",
    "note",     "question",  "réponse",      "urgent",    "demain",    "lundi",    "vendredi", "trimestre",
    "résultat", "analyse",   "document",     "présentation", "marché", "partenaire", "produit", "support",
    "incident", "sauvegarde", "migration",   "formation", "recrutement", "congés", "bilan",    "objectif",
    "stratégie", "lancement", "devis",       "paiement",  "relance",   "validation", "signature", "juridique",
    "fournisseur", "prestataire", "audit",   "conformité", "sécurité", "accès",    "mot",      "passe",
    "tableau",  "chiffres",  "prévisions",   "dépenses",  "recettes",  "trésorerie", "banque", "virement"};

const char* const kSyllables[] = {"ba", "be", "bi", "bo", "bu", "ca", "ce", "ci", "co", "cu", "da", "de", "di",
                                  "do", "du", "fa", "fe", "fi", "fo", "ga", "ge", "go", "la", "le", "li", "lo",
                                  "lu", "ma", "me", "mi", "mo", "mu", "na", "ne", "ni", "no", "pa", "pe", "pi",
                                  "po", "pu", "ra", "re", "ri", "ro", "ru", "sa", "se", "si", "so", "ta", "te",
                                  "ti", "to", "tu", "va", "ve", "vi", "vo", "té", "ré", "pré", "con", "tra",
                                  "pro", "ter", "mar", "por", "tion", "ment", "eur", "age", "ique", "ance", "ette"};

constexpr std::size_t kVocabularySize = 4000;

double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Zipf-like draws (weight 1/rank^s) by binary search in the cumulative weights.
class Zipf {
 public:
  Zipf(std::size_t n, double s) : cum_(n) {
    double total = 0;
    for (std::size_t r = 0; r < n; ++r) cum_[r] = total += 1.0 / std::pow(static_cast<double>(r + 1), s);
    for (auto& c : cum_) c /= total;
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    const auto it = std::upper_bound(cum_.begin(), cum_.end(), unit(rng));
    return std::min<std::size_t>(static_cast<std::size_t>(it - cum_.begin()), cum_.size() - 1);
  }

 private:
  std::vector<double> cum_;
};

struct Vocabulary {
  std::vector<std::string> content;
  std::vector<std::string> stop;
  Zipf content_rank{kVocabularySize, 1.0};
  Zipf stop_rank{sizeof(kStopWords) / sizeof(kStopWords[0]), 1.0};

  Vocabulary() {
    std::set<std::string> seen;
    for (const char* w : kMailWords)
      if (seen.insert(w).second) content.emplace_back(w);
    for (const char* w : kStopWords) {
      stop.emplace_back(w);
      seen.insert(w);
    }
    std::mt19937_64 rng(7);
    constexpr std::size_t kSyl = sizeof(kSyllables) / sizeof(kSyllables[0]);
    while (content.size() < kVocabularySize) {
      std::string w;
      const int n = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) w += kSyllables[rng() % kSyl];
      if (seen.insert(w).second) content.push_back(std::move(w));
    }
  }
};

const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

// The content words of one conversation: a few dozen draws, repeated through
// its messages, so a word is frequent in some messages and absent from most.
std::vector<const std::string*> topic(std::uint64_t seed) {
  const auto& v = vocabulary();
  std::mt19937_64 rng(seed);
  std::vector<const std::string*> out;
  const std::size_t n = 20 + rng() % 41;
  for (std::size_t i = 0; i < n; ++i) out.push_back(&v.content[v.content_rank(rng)]);
  return out;
}

std::string subject_of(std::mt19937_64& rng, const std::vector<const std::string*>& words) {
  std::string out;
  const std::size_t n = 3 + rng() % 5;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += *words[rng() % words.size()];
  }
  out[0] = static_cast<char>(out[0] >= 'a' && out[0] <= 'z' ? out[0] - 'a' + 'A' : out[0]);
  return out;
}

// Sentences mixing function words and the conversation's words, up to bytes.
std::string body_of(std::mt19937_64& rng, const std::vector<const std::string*>& words, const std::string& to_first,
                    const std::string& signature, std::size_t bytes) {
  const auto& v = vocabulary();
  std::string out = "Bonjour " + to_first + ",\n\n";
  std::size_t in_paragraph = 0;
  while (out.size() < bytes) {
    const std::size_t n = 8 + rng() % 13;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      if (rng() % 100 < 55)
        out += v.stop[v.stop_rank(rng)];
      else
        out += *words[rng() % words.size()];
    }
    out += ++in_paragraph % 5 == 0 ? ".\n\n" : ". ";
  }
  out += "\n\nCordialement,\n" + signature + "\n";
  return out;
}

std::string hex_id(std::mt19937_64& rng, std::size_t i) {
  char buf[64];
  const std::uint64_t r = rng();
  std::snprintf(buf, sizeof buf, "%08zx-%04x-7%03x-8%03x-%012llx", i, static_cast<unsigned>(r & 0xffff),
                static_cast<unsigned>((r >> 16) & 0xfff), static_cast<unsigned>((r >> 28) & 0xfff),
                static_cast<unsigned long long>((r >> 40) ^ (i * 2654435761ULL)) & 0xffffffffffffULL);
  return buf;
}

// ---------------------------------------------------------------------------
// Correspondents and the generated message

const char* const kFirst[] = {"Alice", "Bruno",  "Chloé",  "David",  "Emma",    "Farid",  "Gaëlle", "Hugo",
                              "Inès",  "Jules",  "Karim",  "Léa",    "Marc",    "Nina",   "Omar",   "Pauline",
                              "Quentin", "Rose", "Samir",  "Théo",   "Ursule",  "Victor", "Wendy",  "Yanis",
                              "Zoé",   "Adrien", "Camille", "Élodie", "Fabien", "Hélène", "Julien", "Manon"};
const char* const kLast[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert",  "Richard", "Petit",  "Durand",
                             "Leroy",  "Moreau",  "Simon",  "Laurent", "Lefebvre", "Michel", "Garcia", "David",
                             "Bertrand", "Roux",  "Vincent", "Fournier", "Morel", "Girard", "André",  "Mercier"};
const char* const kDomains[] = {"corp.test", "client.test", "mail.test", "partenaire.test", "asso.test",
                                "fournisseur.test", "banque.test", "cabinet.test"};

struct Person {
  std::string name, email, first;
};

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const std::vector<Person>& people() {
  static const std::vector<Person> all = [] {
    std::vector<Person> out;
    std::mt19937_64 rng(11);
    std::set<std::string> seen;
    while (out.size() < 400) {
      Person p;
      p.first = kFirst[rng() % (sizeof(kFirst) / sizeof(kFirst[0]))];
      const std::string last = kLast[rng() % (sizeof(kLast) / sizeof(kLast[0]))];
      p.name = p.first + " " + last;
      p.email = lower_ascii(p.first + "." + last + "@" + kDomains[rng() % (sizeof(kDomains) / sizeof(kDomains[0]))]);
      if (seen.insert(p.email).second) out.push_back(std::move(p));
    }
    return out;
  }();
  return all;
}

struct Generated {
  std::string id, message_id_hdr, in_reply_to, references_json, thread_id;
  std::string from_name, from_email, to_email, to_json, subject, snippet, body;
  std::vector<std::string> attachment_names;
  bool unread = false, starred = false, pinned = false;
};

// Conversations: most messages answer one of the recent conversations.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), sender_rank_(people().size(), 1.1) {}

  Generated next(std::size_t i, std::size_t total, const std::string& account_email) {
    Generated g;
    const bool reply = !threads_.empty() && rng_() % 3 != 0;
    Thread* t = nullptr;
    if (reply) {
      const std::size_t window = std::min<std::size_t>(threads_.size(), 300);
      t = &threads_[threads_.size() - 1 - rng_() % window];
    } else {
      threads_.push_back(Thread{});
      t = &threads_.back();
      t->id = "th-" + hex_id(rng_, i).substr(0, 16);
      t->topic_seed = rng_();
    }
    const auto words = topic(t->topic_seed);
    g.id = hex_id(rng_, i);
    g.message_id_hdr = "<" + g.id + "@" + kDomains[rng_() % 8] + ">";
    g.thread_id = t->id;
    if (t->last_message_id.empty()) {
      t->subject = subject_of(rng_, words);
      g.subject = t->subject;
      g.references_json = "[]";
    } else {
      g.subject = "Re: " + t->subject;
      g.in_reply_to = t->last_message_id;
      g.references_json = "[\"" + t->first_message_id + "\",\"" + t->last_message_id + "\"]";
    }
    if (t->first_message_id.empty()) t->first_message_id = g.message_id_hdr;
    t->last_message_id = g.message_id_hdr;

    const Person& from = people()[sender_rank_(rng_)];
    g.from_name = from.name;
    g.from_email = from.email;
    g.to_email = account_email;
    g.to_json = "[{\"name\":\"\",\"email\":\"" + account_email + "\"}]";
    // Body sizes spread evenly on a log scale between 2 and 50 KB.
    const auto bytes = static_cast<std::size_t>(2048.0 * std::pow(25.0, unit(rng_)));
    g.body = body_of(rng_, words, people()[rng_() % people().size()].first, from.name, bytes);
    g.snippet = std::string(util::cut_at_boundary(g.body, 140));
    if (rng_() % 100 < 15) {
      static const char* const kExt[] = {".pdf", ".pdf", ".docx", ".xlsx", ".png"};
      const std::size_t n = 1 + (rng_() % 4 == 0 ? 1 : 0);
      for (std::size_t k = 0; k < n; ++k)
        g.attachment_names.push_back(*words[rng_() % words.size()] + "-" + *words[rng_() % words.size()] +
                                     kExt[rng_() % 5]);
    }
    // Unread mail is mostly recent mail.
    g.unread = rng_() % 100 < (i * 10 >= total * 9 ? 50u : 8u);
    g.starred = rng_() % 100 < 3;
    g.pinned = rng_() % 100 < 1;
    return g;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  struct Thread {
    std::string id, subject, first_message_id, last_message_id;
    std::uint64_t topic_seed = 0;
  };
  std::mt19937_64 rng_;
  Zipf sender_rank_;
  std::vector<Thread> threads_;
};

// ---------------------------------------------------------------------------
// The store

const char* const kUses[] = {"inbox", "sent", "drafts", "trash", "junk", "archive"};
const char* const kCustom[] = {"Projets", "Clients", "Factures"};

struct Store {
  fs::path dir;
  std::shared_ptr<MailDb> db;
  std::vector<std::string> accounts;
  std::vector<std::string> inboxes;
  std::size_t messages = 0;
  bool from_cache = false;
  double insert_per_sec = 0;
  double build_secs = 0;

  ~Store() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void must(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

std::string account_id(int a) { return "acc-" + std::to_string(a); }
std::string account_email(int a) { return "user" + std::to_string(a) + "@corp.test"; }

// Fills an empty store with n messages through the full-text triggers, in one
// transaction; returns the seconds spent inserting.
double generate(MailDb& store, std::size_t n) {
  auto lock = store.lock_conn();
  if (!lock) std::abort();
  sqlite3* db = lock->raw();
  std::vector<std::vector<std::string>> folders(3);
  for (int a = 0; a < 3; ++a) {
    const std::string acc = account_id(a), email = account_email(a);
    std::string sql =
        "INSERT INTO accounts(id, email, display_name, provider_id, auth_mode, username, imap_host, imap_port, "
        "imap_security, smtp_host, smtp_port, smtp_security, created_at, updated_at) VALUES ('" + acc + "', '" +
        email + "', 'User', 'custom', 'password', '" + email +
        "', 'imap.test', 993, 'implicit_tls', 'smtp.test', 465, 'implicit_tls', 1, 1)";
    must(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "account insert");
    auto add_folder = [&](const std::string& name, const char* use) {
      const std::string id = acc + "-" + lower_ascii(name);
      folders[a].push_back(id);
      sql = "INSERT INTO folders(id, account_id, remote_name, display_name, special_use, created_at, updated_at) "
            "VALUES ('" + id + "', '" + acc + "', '" + name + "', '" + name + "', '" + use + "', 1, 1)";
      must(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "folder insert");
    };
    for (const char* use : kUses) add_folder(use, use);
    for (const char* name : kCustom) add_folder(name, "custom");
  }

  sqlite3_stmt* ins = nullptr;
  must(db,
       sqlite3_prepare_v2(db,
                          "INSERT INTO messages(id, account_id, folder_id, imap_uid, uid_validity, thread_id, "
                          "message_id_hdr, in_reply_to, references_json, from_name, from_email, to_json, to_text, "
                          "subject, snippet, body_text, body_fetched, has_attachments, attachment_names_cache, "
                          "size_bytes, received_at, sent_at, is_unread, is_starred, is_pinned, created_at, "
                          "updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                          "?15, 1, ?16, ?17, ?18, ?19, ?19, ?20, ?21, ?22, 1, 1)",
                          -1, &ins, nullptr),
       "prepare");
  sqlite3_stmt* att = nullptr;
  must(db,
       sqlite3_prepare_v2(db,
                          "INSERT INTO attachments(id, message_id, part_id, filename, mime_type, size_bytes, "
                          "created_at) VALUES (?1, ?2, ?3, ?4, 'application/octet-stream', ?5, 1)",
                          -1, &att, nullptr),
       "prepare attachments");

  const auto started = Clock::now();
  must(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  Generator gen(42);
  auto& rng = gen.rng();
  const std::int64_t t0 = 1640995200;  // 2022-01-01
  std::vector<std::vector<std::int64_t>> next_uid(3, std::vector<std::int64_t>(9, 1));
  std::int64_t received = t0;
  for (std::size_t i = 0; i < n; ++i) {
    // Accounts of unequal size; folders: inbox 55 %, sent 15 %, drafts 3 %,
    // trash 5 %, junk 3 %, archive 12 %, custom folders 7 %.
    const unsigned ra = static_cast<unsigned>(rng() % 10);
    const int a = ra < 6 ? 0 : ra < 9 ? 1 : 2;
    const unsigned r = static_cast<unsigned>(rng() % 100);
    const std::size_t f = r < 55   ? 0
                          : r < 70 ? 1
                          : r < 73 ? 2
                          : r < 78 ? 3
                          : r < 81 ? 4
                          : r < 93 ? 5
                                   : 6 + rng() % 3;
    const Generated g = gen.next(i, n, account_email(a));
    // About 10 minutes apart; one message in a hundred arrives in the same second as the one before.
    if (rng() % 100 != 0) received += 1 + static_cast<std::int64_t>(rng() % 1200);
    std::string names;
    for (const auto& nm : g.attachment_names) names += (names.empty() ? "" : " ") + nm;

    sqlite3_bind_text(ins, 1, g.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, account_id(a).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, folders[a][f].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, next_uid[a][f]++);
    sqlite3_bind_text(ins, 5, g.thread_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, g.message_id_hdr.c_str(), -1, SQLITE_TRANSIENT);
    if (g.in_reply_to.empty())
      sqlite3_bind_null(ins, 7);
    else
      sqlite3_bind_text(ins, 7, g.in_reply_to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 8, g.references_json.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 9, g.from_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 10, g.from_email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 11, g.to_json.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 12, g.to_email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 13, g.subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 14, g.snippet.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 15, g.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 16, g.attachment_names.empty() ? 0 : 1);
    sqlite3_bind_text(ins, 17, names.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 18, static_cast<std::int64_t>(g.body.size()));
    sqlite3_bind_int64(ins, 19, received);
    sqlite3_bind_int(ins, 20, g.unread ? 1 : 0);
    sqlite3_bind_int(ins, 21, g.starred ? 1 : 0);
    sqlite3_bind_int(ins, 22, g.pinned ? 1 : 0);
    must(db, sqlite3_step(ins), "insert message");
    sqlite3_reset(ins);
    for (std::size_t k = 0; k < g.attachment_names.size(); ++k) {
      sqlite3_bind_text(att, 1, (g.id + "-a" + std::to_string(k)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 2, g.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 3, std::to_string(k + 2).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 4, g.attachment_names[k].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(att, 5, 10000 + static_cast<std::int64_t>(rng() % 2000000));
      must(db, sqlite3_step(att), "insert attachment");
      sqlite3_reset(att);
    }
  }
  must(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(ins);
  sqlite3_finalize(att);
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  must(db, sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr), "analyze");
  return secs;
}

std::shared_ptr<MailDb> open_store(const fs::path& file) {
  auto opened = MailDb::open(file);
  if (!opened) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    std::abort();
  }
  return *opened;
}

void build(Store& st) {
  const char* env = std::getenv("PM_BENCH_MESSAGES");
  st.messages = env ? std::strtoul(env, nullptr, 10) : 10000;
  const char* fresh = std::getenv("PM_BENCH_FRESH");
  char tmpl[] = "/tmp/pm-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  st.dir = tmpl;
  const fs::path file = st.dir / "mail.sqlite3";
  const fs::path cache_dir = "/tmp/pm-store-bench-cache";
  const fs::path cached =
      cache_dir / ("v" + std::to_string(kGeneratorVersion) + "-" + std::to_string(st.messages) + ".sqlite3");
  std::error_code ec;
  if (!(fresh && *fresh == '1') && fs::exists(cached, ec) && fs::copy_file(cached, file, ec)) {
    st.from_cache = true;
    // The copy sits in the page cache unwritten: flush it now, or the first
    // checkpoint (inside a timed upsert) would write the whole file.
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  } else {
    auto db = open_store(file);
    st.build_secs = generate(*db, st.messages);
    st.insert_per_sec = static_cast<double>(st.messages) / st.build_secs;
    db.reset();  // closing checkpoints the log into the file
    fs::create_directories(cache_dir, ec);
    const fs::path part = cached.string() + ".part-" + std::to_string(getpid());
    if (fs::copy_file(file, part, fs::copy_options::overwrite_existing, ec)) fs::rename(part, cached, ec);
    if (ec) fs::remove(part, ec);
  }
  st.db = open_store(file);
  for (int a = 0; a < 3; ++a) {
    st.accounts.push_back(account_id(a));
    st.inboxes.push_back(account_id(a) + "-inbox");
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
// A fixed number of calls per case, so that the 95th percentile is one of them.
constexpr int kTimedCalls = 60;

BENCHMARK(BM_ListMessages)->ArgsProduct({{0, 1, 2, 3}, {50, 200}})->Iterations(kTimedCalls)->Unit(benchmark::kMillisecond);

// Broad and narrow free terms (every term is a prefix), operators only, and
// from:/to: values carried by many senders, by one, by none, beyond ASCII, and
// by every sender (so that the plans on the sender index are not chosen).
const char* const kQueries[] = {"proj",          "projet rapport",    "projet rapport budget",
                                "is:unread has:attachments", "from:alice", "from:alice budget",
                                "from:julien.morel", "from:nobody",   "from:victor",
                                "from:élodie",   "to:user2",          "to:user2 facture",
                                "from:test",     "from:test budget"};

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
BENCHMARK(BM_SearchMessages)
    ->DenseRange(0, static_cast<int>(std::size(kQueries)) - 1)
    ->Iterations(kTimedCalls)
    ->Unit(benchmark::kMillisecond);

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

// One transaction per message, as upsert_message does.
void BM_UpsertMessage(benchmark::State& state) {
  auto& s = store();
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

// Chunks of range(0) messages through the batch entry point, one transaction
// each, as the synchronisation stores a fetched chunk; times are per chunk.
void BM_UpsertBatch(benchmark::State& state) {
  auto& s = store();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::size_t total = chunk * static_cast<std::size_t>(state.max_iterations);
  const auto inputs = new_messages(total, 20'000'000 + static_cast<std::uint32_t>(chunk) * 100'000, 4343 + chunk);
  checkpoint();
  std::size_t next = 0;
  const auto started = Clock::now();
  timed(state, [&] {
    std::vector<mail_v2::db::UpsertMessageInput> batch(inputs.begin() + static_cast<std::ptrdiff_t>(next),
                                                       inputs.begin() + static_cast<std::ptrdiff_t>(next + chunk));
    next += chunk;
    auto r = s.db->upsert_messages(batch);
    if (!r) state.SkipWithError(r.error().c_str());
  });
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["upserts_per_s"] = static_cast<double>(next) / secs;
}
BENCHMARK(BM_UpsertBatch)->Arg(50)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertBatch)->Arg(500)->Iterations(4)->Unit(benchmark::kMillisecond);

// The rolling-cache prune with a cut-off at the median reception date: about
// half of the store goes (pinned, starred and drafts-folder messages stay).
// Meanwhile another thread makes a small store call every millisecond; the
// longest of those calls is how long the prune kept the store from others.
void BM_PruneRollingCache(benchmark::State& state) {
  auto& s = store();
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

}  // namespace

BENCHMARK_MAIN();
