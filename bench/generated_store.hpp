// The generated store of the store and page benchmarks: 3 accounts with the
// usual folders and a few custom ones, French subjects and bodies (2-50 KB,
// most of them short) drawn from a vocabulary of a few thousand words with a
// Zipf-like frequency, senders among a few hundred correspondents, threads,
// attachments. Every account's servers are on hosts that do not exist
// (imap.test, smtp.test): nothing may ever reach them.
//
// A generated store is kept in /tmp/pm-store-bench-cache (PM_BENCH_CACHE sets
// another folder) under its size and generator version (cached_store_file), so
// later runs, of either benchmark, skip the generation. Each benchmark program includes this file once.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mail_v2/db/mail_db.hpp"
#include "util/utf8.hpp"

namespace pm_bench {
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

// Two to four of these, joined at random, make one synthetic word. Changing the list or its order
// changes those words, so kGeneratorVersion must go up with it.
const char* const kSyllables[] = {"ba", "be", "bi", "bo", "bu", "ca", "ce", "ci", "co", "cu", "da", "de", "di",
                                  "do", "du", "fa", "fe", "fi", "fo", "ga", "ge", "go", "la", "le", "li", "lo",
                                  "lu", "ma", "me", "mi", "mo", "mu", "na", "ne", "ni", "no", "pa", "pe", "pi",
                                  "po", "pu", "ra", "re", "ri", "ro", "ru", "sa", "se", "si", "so", "ta", "te",
                                  "ti", "to", "tu", "va", "ve", "vi", "vo", "té", "ré", "pré", "con", "tra",
                                  "pro", "ter", "mar", "por", "tion", "ment", "eur", "age", "ique", "ance", "ette"};

// Both the number of content words the Vocabulary constructor fills up to and the number of ranks
// content_rank can draw. The two must agree, since a drawn rank is used directly as an index into
// content.
constexpr std::size_t kVocabularySize = 4000;

// Uniform draw in [0, 1): the top 53 bits, as many as a double holds exactly, scaled by 2^-53. The
// largest result is 1 - 2^-53, so 1 itself is never returned.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Zipf-like draws (weight 1/rank^s) by binary search in the cumulative weights.
class Zipf {
 public:
  // n must be at least 1. With n = 3 and s = 1 the weights 1, 0.5 and 0.333 add up to 1.833, which
  // leaves the cumulative table 0.545, 0.818, 1.
  Zipf(std::size_t n, double s) : cum_(n) {
    double total = 0;
    // The chained assignment stores the running total, so the entries never decrease, as the
    // binary search requires.
    for (std::size_t r = 0; r < n; ++r) cum_[r] = total += 1.0 / std::pow(static_cast<double>(r + 1), s);
    for (auto& c : cum_) c /= total;
  }
  // Answers a zero-based rank: the first entry greater than the draw. In the three-rank example a
  // draw of 0.6 passes 0.545 and stops at 0.818, giving rank 1.
  std::size_t operator()(std::mt19937_64& rng) const {
    const auto it = std::upper_bound(cum_.begin(), cum_.end(), unit(rng));
    // The clamp keeps the index inside the table should a draw ever reach the last entry.
    return std::min<std::size_t>(static_cast<std::size_t>(it - cum_.begin()), cum_.size() - 1);
  }

 private:
  std::vector<double> cum_;
};

// Words stored by rank: an index in content or stop is also the word's frequency rank, so the
// order of insertion decides which words are common.
struct Vocabulary {
  std::vector<std::string> content;
  std::vector<std::string> stop;
  // With exponent 1 the first word is drawn twice as often as the second and three times as often
  // as the third.
  Zipf content_rank{kVocabularySize, 1.0};
  Zipf stop_rank{sizeof(kStopWords) / sizeof(kStopWords[0]), 1.0};

  Vocabulary() {
    // Keeps each content word to a single rank; a word entered twice would be drawn with the
    // weight of both.
    std::set<std::string> seen;
    for (const char* w : kMailWords)
      if (seen.insert(w).second) content.emplace_back(w);
    // Function words are added without a duplicate check, because stop_rank is sized from the
    // array and skipping one would let a rank run past the end of stop. Recording them in seen
    // keeps the synthetic words from repeating them.
    for (const char* w : kStopWords) {
      stop.emplace_back(w);
      seen.insert(w);
    }
    // The fixed seed gives the same words in every run. The standard fixes the output of
    // mt19937_64 but not that of the distribution classes, which is why draws here use the raw
    // engine and a remainder.
    std::mt19937_64 rng(7);
    constexpr std::size_t kSyl = sizeof(kSyllables) / sizeof(kSyllables[0]);
    // Ends because the syllables allow far more combinations than the words wanted; a repeated
    // combination is simply drawn again.
    while (content.size() < kVocabularySize) {
      std::string w;
      const int n = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) w += kSyllables[rng() % kSyl];
      if (seen.insert(w).second) content.push_back(std::move(w));
    }
  }
};

// Built on first use and then constant until the program ends. The pointers that topic hands out
// into content rely on this: the vector must not grow or move afterwards.
const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

// The content words of one conversation: a few dozen draws, repeated through
// its messages, so a word is frequent in some messages and absent from most.
std::vector<const std::string*> topic(std::uint64_t seed) {
  const auto& v = vocabulary();
  // Depends on nothing but the conversation's seed, so Generator::next can rebuild the same list
  // for each reply instead of storing it in the thread.
  std::mt19937_64 rng(seed);
  std::vector<const std::string*> out;
  // Gives 20 to 60 draws. They are made with replacement, so a common word can appear several
  // times and is then picked more often by subject_of and body_of.
  const std::size_t n = 20 + rng() % 41;
  for (std::size_t i = 0; i < n; ++i) out.push_back(&v.content[v.content_rank(rng)]);
  return out;
}

// Joins 3 to 7 words, repeats allowed. words must not be empty, since its size is the divisor of
// the remainder.
std::string subject_of(std::mt19937_64& rng, const std::vector<const std::string*>& words) {
  std::string out;
  const std::size_t n = 3 + rng() % 5;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += *words[rng() % words.size()];
  }
  // Only an ASCII letter is capitalised. A word such as "équipe" begins with a two-byte UTF-8
  // sequence, and changing its first byte alone would break it.
  out[0] = static_cast<char>(out[0] >= 'a' && out[0] <= 'z' ? out[0] - 'a' + 'A' : out[0]);
  return out;
}

// Sentences mixing function words and the conversation's words, up to bytes.
std::string body_of(std::mt19937_64& rng, const std::vector<const std::string*>& words, const std::string& to_first,
                    const std::string& signature, std::size_t bytes) {
  const auto& v = vocabulary();
  std::string out = "Bonjour " + to_first + ",\n\n";
  std::size_t in_paragraph = 0;
  // The size is tested between sentences, so bytes is a lower bound: the body overshoots by up to
  // one sentence plus the closing lines.
  while (out.size() < bytes) {
    const std::size_t n = 8 + rng() % 13;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      // Out of 100 words about 55 are function words; the rest come from the conversation's list,
      // which is what makes messages of one thread resemble each other.
      if (rng() % 100 < 55)
        out += v.stop[v.stop_rank(rng)];
      else
        out += *words[rng() % words.size()];
    }
    // The counter runs through the whole body and is never reset; each fifth sentence closes a
    // paragraph.
    out += ++in_paragraph % 5 == 0 ? ".\n\n" : ". ";
  }
  out += "\n\nCordialement,\n" + signature + "\n";
  return out;
}

// Builds an identifier in the shape of a UUID whose first field is the index in hexadecimal, so
// 255 starts with "000000ff". Different indexes therefore give different identifiers whatever the
// random part is. Each call takes exactly one draw from rng.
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

// name goes into the sender field and the signature, first into the greeting of a message, and
// email is the key that keeps people distinct.
struct Person {
  std::string name, email, first;
};

// Changes only the bytes A to Z, so multi-byte UTF-8 letters pass through intact: "Élodie" keeps
// its capital, while "Projets" becomes "projets" in a folder id.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Builds 400 correspondents once, from a fixed seed. Their position matters: Generator uses it as
// the sender's frequency rank, so the first ones write most often.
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
      // Uniqueness is by address, so the same name can occur again under another domain.
      if (seen.insert(p.email).second) out.push_back(std::move(p));
    }
    return out;
  }();
  return all;
}

// One message ready to be bound to the insert statements of generate. An empty in_reply_to marks
// the opening message of a conversation and is stored as NULL.
struct Generated {
  std::string id, message_id_hdr, in_reply_to, references_json, thread_id;
  std::string from_name, from_email, to_email, to_json, subject, snippet, body;
  std::vector<std::string> attachment_names;
  bool unread = false, starred = false, pinned = false;
};

// Conversations: most messages answer one of the recent conversations.
class Generator {
 public:
  // The exponent of 1.1 is a little steeper than that of the vocabulary, which concentrates the
  // mail on fewer senders.
  explicit Generator(std::uint64_t seed) : rng_(seed), sender_rank_(people().size(), 1.1) {}

  // Makes message i of total. All draws come from one stream, so adding, removing or moving one
  // changes everything generated after it and calls for a new kGeneratorVersion. total serves only
  // the unread rate: with 100 messages, those from i = 90 on are unread half the time, earlier
  // ones 8 times in 100.
  Generated next(std::size_t i, std::size_t total, const std::string& account_email) {
    Generated g;
    // The first message always opens a conversation, as there is nothing to answer; after that two
    // in three are replies.
    const bool reply = !threads_.empty() && rng_() % 3 != 0;
    Thread* t = nullptr;
    if (reply) {
      const std::size_t window = std::min<std::size_t>(threads_.size(), 300);
      // Counts back from the newest thread. With 1000 threads the draws 0 to 299 select the
      // indexes 999 down to 700, so older conversations get no more replies.
      t = &threads_[threads_.size() - 1 - rng_() % window];
    } else {
      // The pointer is taken after the insertion, because growing the vector can move its
      // elements. Nothing is added to threads_ later in this call, so t stays valid.
      threads_.push_back(Thread{});
      t = &threads_.back();
      // The 16 characters kept include the whole index field, so shortening the identifier does
      // not make two threads collide.
      t->id = "th-" + hex_id(rng_, i).substr(0, 16);
      t->topic_seed = rng_();
    }
    const auto words = topic(t->topic_seed);
    g.id = hex_id(rng_, i);
    g.message_id_hdr = "<" + g.id + "@" + kDomains[rng_() % 8] + ">";
    g.thread_id = t->id;
    // No last message yet means the thread was created in this call.
    if (t->last_message_id.empty()) {
      t->subject = subject_of(rng_, words);
      g.subject = t->subject;
      g.references_json = "[]";
    } else {
      // Built from the thread's original subject, so the prefix does not pile up over successive
      // replies.
      g.subject = "Re: " + t->subject;
      g.in_reply_to = t->last_message_id;
      // Names the opening message and the one being answered rather than the full chain, which
      // keeps the length constant in long threads.
      g.references_json = "[\"" + t->first_message_id + "\",\"" + t->last_message_id + "\"]";
    }
    // These updates must follow the reference fields above, or the message would cite itself.
    if (t->first_message_id.empty()) t->first_message_id = g.message_id_hdr;
    t->last_message_id = g.message_id_hdr;

    const Person& from = people()[sender_rank_(rng_)];
    g.from_name = from.name;
    g.from_email = from.email;
    g.to_email = account_email;
    g.to_json = "[{\"name\":\"\",\"email\":\"" + account_email + "\"}]";
    // Body sizes spread evenly on a log scale between 2 and 50 KB.
    const auto bytes = static_cast<std::size_t>(2048.0 * std::pow(25.0, unit(rng_)));
    // The greeting uses a correspondent drawn at random, while the signature is the sender's own
    // name, matching from_name.
    g.body = body_of(rng_, words, people()[rng_() % people().size()].first, from.name, bytes);
    g.snippet = std::string(util::cut_at_boundary(g.body, 140));
    // About 15 messages in 100 carry attachments: one file, or two in a quarter of those cases.
    // ".pdf" is listed twice to make it twice as likely as each other extension.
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

  // Gives out the generator's own engine, not a copy. Draws made by generate are therefore
  // interleaved with those of next and are part of the same reproducible sequence.
  std::mt19937_64& rng() { return rng_; }

 private:
  // What a later reply needs: the original subject, the two identifiers to cite and the seed from
  // which its words are rebuilt.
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
// These follow the six entries of kUses in each account's folder list, giving indexes 6 to 8.
// generate relies on that order, and on the total of nine, when it picks a folder.
const char* const kCustom[] = {"Projets", "Clients", "Factures"};

// Accepts the success codes of both exec and step, and aborts on anything else, so a failed
// statement cannot leave a store that looks complete.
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
  // Held until the function returns, since the raw handle taken from it is used all the way
  // through.
  auto lock = store.lock_conn();
  if (!lock) std::abort();
  sqlite3* db = lock->raw();
  // Folder ids by account, in insertion order, so that folders[a][f] matches the index f chosen
  // for each message.
  std::vector<std::vector<std::string>> folders(3);
  for (int a = 0; a < 3; ++a) {
    const std::string acc = account_id(a), email = account_email(a);
    // The values are placed between quotes without escaping, which works only while ids, addresses
    // and folder names contain no apostrophe.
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
    // The standard folders use the same word as name and as special_use; the custom ones have
    // their own name and share the use "custom".
    for (const char* use : kUses) add_folder(use, use);
    for (const char* name : kCustom) add_folder(name, "custom");
  }

  // Prepared once and rebound for each message. Parameter 19 fills both received_at and sent_at,
  // so the two times are equal.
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

  // The clock starts after the accounts, folders and prepared statements are in place. The
  // measured span includes making the texts as well as the inserts and the commit.
  const auto started = Clock::now();
  // Without a surrounding transaction each insert would be committed on its own, which is far
  // slower.
  must(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  Generator gen(42);
  auto& rng = gen.rng();
  const std::int64_t t0 = 1640995200;  // 2022-01-01
  // One counter for each account and folder, starting at 1, so a UID does not repeat within a
  // folder although all rows share the same uid_validity.
  std::vector<std::vector<std::int64_t>> next_uid(3, std::vector<std::int64_t>(9, 1));
  std::int64_t received = t0;
  for (std::size_t i = 0; i < n; ++i) {
    // Accounts of unequal size; folders: inbox 55 %, sent 15 %, drafts 3 %,
    // trash 5 %, junk 3 %, archive 12 %, custom folders 7 %.
    const unsigned ra = static_cast<unsigned>(rng() % 10);
    // The ten equally likely values split 6, 3 and 1, giving the accounts about 60, 30 and 10 % of
    // the mail.
    const int a = ra < 6 ? 0 : ra < 9 ? 1 : 2;
    const unsigned r = static_cast<unsigned>(rng() % 100);
    // The limits are cumulative shares: r = 72 is past 70 but below 73 and selects index 2,
    // drafts. Values from 93 up take a second draw among the three custom folders.
    const std::size_t f = r < 55   ? 0
                          : r < 70 ? 1
                          : r < 73 ? 2
                          : r < 78 ? 3
                          : r < 81 ? 4
                          : r < 93 ? 5
                                   : 6 + rng() % 3;
    // The generator knows one set of conversations for the whole store, so the messages of a
    // thread can be spread over several accounts and folders.
    const Generated g = gen.next(i, n, account_email(a));
    // About 10 minutes apart; one message in a hundred arrives in the same second as the one before.
    if (rng() % 100 != 0) received += 1 + static_cast<std::int64_t>(rng() % 1200);
    std::string names;
    for (const auto& nm : g.attachment_names) names += (names.empty() ? "" : " ") + nm;

    // SQLITE_TRANSIENT makes SQLite copy the text during the call. The temporaries bound below,
    // such as the string from account_id, are gone by the time the statement runs.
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
    // Counts the bytes of the body alone; attachments have their own sizes.
    sqlite3_bind_int64(ins, 18, static_cast<std::int64_t>(g.body.size()));
    sqlite3_bind_int64(ins, 19, received);
    sqlite3_bind_int(ins, 20, g.unread ? 1 : 0);
    sqlite3_bind_int(ins, 21, g.starred ? 1 : 0);
    sqlite3_bind_int(ins, 22, g.pinned ? 1 : 0);
    must(db, sqlite3_step(ins), "insert message");
    // A reset makes the statement ready to run again but keeps the old bindings. Every parameter
    // must therefore be set on each pass, including the explicit NULL for in_reply_to.
    sqlite3_reset(ins);
    for (std::size_t k = 0; k < g.attachment_names.size(); ++k) {
      sqlite3_bind_text(att, 1, (g.id + "-a" + std::to_string(k)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 2, g.id.c_str(), -1, SQLITE_TRANSIENT);
      // Part numbers start at 2, so the first attachment of a message is "2" and a second one "3".
      sqlite3_bind_text(att, 3, std::to_string(k + 2).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(att, 4, g.attachment_names[k].c_str(), -1, SQLITE_TRANSIENT);
      // A made-up size from 10,000 to 2,009,999 bytes; no attachment content is stored.
      sqlite3_bind_int64(att, 5, 10000 + static_cast<std::int64_t>(rng() % 2000000));
      must(db, sqlite3_step(att), "insert attachment");
      sqlite3_reset(att);
    }
  }
  must(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(ins);
  sqlite3_finalize(att);
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  // Stores index statistics in the file for SQLite's query planner, so reused stores have them
  // too. It runs after the time is taken and does not count as inserting.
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

// The cached store of n messages, generated first when it is missing (or
// always with fresh): answers its path, and in *build_secs the seconds spent
// inserting when it was generated now (0 when it was reused).
fs::path cached_store_file(std::size_t n, bool fresh, double* build_secs) {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("PM_BENCH_CACHE");
  const fs::path cache_dir = env && *env ? env : "/tmp/pm-store-bench-cache";
  // With generator version 3 and 1000 messages the name is "v3-1000.sqlite3", so a change of
  // either selects another file.
  const fs::path cached = cache_dir / ("v" + std::to_string(kGeneratorVersion) + "-" + std::to_string(n) + ".sqlite3");
  // Set before the early return, so a reused store reports 0.
  if (build_secs) *build_secs = 0;
  std::error_code ec;
  if (!fresh && fs::exists(cached, ec)) return cached;
  fs::create_directories(cache_dir, ec);
  // The store is built under a name of its own for this process, so two runs generating at once do
  // not write to the same file and an interrupted run leaves nothing under the final name.
  const fs::path part = cached.string() + ".part-" + std::to_string(getpid());
  // Clears what an earlier process with the same number may have left; an existing database would
  // make the inserts collide.
  fs::remove(part, ec);
  {
    auto db = open_store(part);
    const double secs = generate(*db, n);
    if (build_secs) *build_secs = secs;
  }  // closing checkpoints the log into the file
  fs::remove(part.string() + "-wal", ec);
  fs::remove(part.string() + "-shm", ec);
  // Both names are in the same folder, so the rename replaces the target in one step: other runs
  // see either the old file or the finished one. Errors ignored in the earlier file operations end
  // up here or in open_store.
  fs::rename(part, cached, ec);
  if (ec) {
    std::fprintf(stderr, "cannot keep the generated store: %s\n", ec.message().c_str());
    std::abort();
  }
  return cached;
}

}  // namespace
}  // namespace pm_bench
