// The full-text index's words that start with a prefix, kept from one search
// to the next (db_search.cpp lists them through the vocabulary table, which
// decodes every position of every such word to count them: about a third of
// a search of several words at 100,000 messages). Typing refines the same
// prefixes, so most searches find their lists here.
//
// A list is served only for the state of the index it was made from: each
// entry carries the index's own records of its segments and of its row and
// token totals (FTS5's structure and averages records), read by the search in
// its own read transaction. Every committed change of the index writes a new
// segment and raises the structure's write counter, and changes the totals, so
// a search never gets a list older (or newer) than the state it reads. Lists
// do not depend on accounts, folders or filters: they are the index's words,
// which a search narrows afterwards like FTS5's own prefix query would.
//
// Besides the lists, the index's whole vocabulary may be kept, listed once in
// the background after the store opens (MailDb::warm_word_lists): a prefix's
// list is then cut from it, under the same rule of the index's state, instead
// of being listed on the search's path (a one-letter prefix at 100,000
// messages: some 150 ms of the first search's listing, more while the
// connections' page caches are new). The same listing reads every row's size
// in tokens from the document-size table, which the ranking needs for each of
// its hits and which is kept under the same rule: a prefix of one letter has
// nearly every row as a hit, and walking their sizes took some 5 ms of each
// such search at 100,000 messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail_v2::db::internal {

// One read of a prefix's words (db_search.cpp): a word as an exact term
// ("word"), or every indexed word that starts with a longer prefix as that
// prefix ("start"*), with the rows holding them (what the read costs).
struct WordRead {
  std::string match;
  std::int64_t rows = 0;
};

class WordLists {
 public:
  struct List {
    std::string index_state;         // the records the list was made under
    std::vector<std::string> words;  // in the index's order
    // The rows holding each word, as the vocabulary table counts them: what
    // reading the word costs, to group the small words into fewer reads and
    // read the large ones first.
    std::vector<std::int64_t> rows;
    // False when a word would not read back as itself as an exact term: the
    // prefix then takes FTS5's own query.
    bool readable = true;
    // The reads of the words (db_search.cpp's plan), made by the first search
    // of the prefix served the list and kept with it: they depend on the
    // words, their rows and the tokenizer alone. A copy of a list plans anew.
    struct Plan {
      std::once_flag once;
      std::vector<WordRead> reads;
      Plan() = default;
      Plan(const Plan&) {}
      Plan& operator=(const Plan&) { return *this; }
    };
    mutable Plan plan;
  };

  // Every word of the index with the rows holding it, in the index's order
  // (bytes compared as unsigned, as std::string compares them), the words
  // one after the other in one buffer.
  struct Vocabulary {
    std::string index_state;
    std::string text;
    std::vector<std::uint32_t> ends;      // where each word ends in text
    std::vector<std::int64_t> rows;
    // The words before each one (and before the end) that would not read back
    // as themselves as exact terms (see List::readable).
    std::vector<std::uint32_t> unreadable_before;
    // The size in tokens (all columns) of each row of the document-size
    // table's rowid range from first_rowid, and the varints of its entry (0:
    // no entry, or one left to be sought); empty when not read.
    std::int64_t first_rowid = 0;
    std::vector<std::int32_t> sizes;
    std::vector<std::uint8_t> size_varints;

    std::size_t size() const { return ends.size(); }
    std::string_view word(std::size_t i) const {
      const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
      return std::string_view(text).substr(start, ends[i] - start);
    }
    // Appends a word, which must sort after the last one.
    void add(std::string_view w, std::int64_t n, bool readable) {
      if (unreadable_before.empty()) unreadable_before.push_back(0);
      text.append(w);
      ends.push_back(static_cast<std::uint32_t>(text.size()));
      rows.push_back(n);
      unreadable_before.push_back(unreadable_before.back() + (readable ? 0 : 1));
    }
    // The list of `token`'s words, as the vocabulary table lists them.
    std::shared_ptr<List> cut(const std::string& token) const {
      auto list = std::make_shared<List>();
      list->index_state = index_state;
      std::size_t lo = 0, hi = size();
      // The first word not before the token, then the first one that does not
      // start with it (every word that starts with it sorts between the two).
      for (std::size_t n = hi - lo; n > 0;) {
        const std::size_t half = n / 2;
        if (word(lo + half) < token) {
          lo += half + 1;
          n -= half + 1;
        } else {
          n = half;
        }
      }
      hi = lo;
      while (hi < size() && word(hi).substr(0, token.size()) == token) ++hi;
      list->readable = unreadable_before.empty() || unreadable_before[hi] == unreadable_before[lo];
      if (!list->readable) return list;
      list->words.reserve(hi - lo);
      list->rows.reserve(hi - lo);
      for (std::size_t i = lo; i < hi; ++i) {
        list->words.emplace_back(word(i));
        list->rows.push_back(rows[i]);
      }
      return list;
    }
  };

  // At most this many lists, and lists of at most kMaxWords words each (a
  // one-letter prefix at 100,000 messages has some 2,600, about 100 KB).
  static constexpr std::size_t kMaxLists = 8;
  static constexpr std::size_t kMaxWords = 20000;
  // A vocabulary of more words, or more bytes of words, is not kept (100,000
  // generated messages have some 24,000 words, 370 KB).
  static constexpr std::size_t kMaxVocabularyWords = 1000000;
  static constexpr std::size_t kMaxVocabularyBytes = std::size_t{32} << 20;
  // Sizes of a wider rowid range are not kept (5 bytes a row).
  static constexpr std::size_t kMaxSizeRows = std::size_t{1} << 21;

  // The list of `token` made under `index_state`, or none: a kept list, else
  // one cut from the vocabulary kept under that state (then kept as a list).
  std::shared_ptr<const List> find(const std::string& token, const std::string& index_state) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      if (it->first != token) continue;
      if (it->second->index_state != index_state) break;
      lists_.splice(lists_.begin(), lists_, it);
      return lists_.front().second;
    }
    if (!vocabulary_ || vocabulary_->index_state != index_state) return nullptr;
    std::shared_ptr<const List> list = vocabulary_->cut(token);
    keep_locked(token, list);
    return list;
  }

  // Keeps a list as the most recent one. Lists made under another state of
  // the index go (no later search can be served them once the index moved
  // on), and the least recently used beyond kMaxLists; so does a vocabulary
  // of another state.
  void keep(const std::string& token, std::shared_ptr<const List> list) {
    std::lock_guard<std::mutex> g(mu_);
    keep_locked(token, std::move(list));
  }

  // Keeps the vocabulary in place of any other, and lets the lists go: those
  // of its state are cut from it again when asked for.
  void keep_vocabulary(std::shared_ptr<const Vocabulary> v) {
    if (v->size() > kMaxVocabularyWords || v->text.size() > kMaxVocabularyBytes || v->sizes.size() > kMaxSizeRows ||
        v->size_varints.size() != v->sizes.size())
      return;
    std::lock_guard<std::mutex> g(mu_);
    lists_.clear();
    vocabulary_ = std::move(v);
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return lists_.size();
  }
  bool has_vocabulary() const {
    std::lock_guard<std::mutex> g(mu_);
    return vocabulary_ != nullptr;
  }
  // The vocabulary kept under `index_state`, or none.
  std::shared_ptr<const Vocabulary> vocabulary(const std::string& index_state) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!vocabulary_ || vocabulary_->index_state != index_state) return nullptr;
    return vocabulary_;
  }

 private:
  void drop_other_states(const std::string& index_state) {
    for (auto it = lists_.begin(); it != lists_.end();) {
      if (it->second->index_state != index_state)
        it = lists_.erase(it);
      else
        ++it;
    }
    if (vocabulary_ && vocabulary_->index_state != index_state) vocabulary_.reset();
  }
  void keep_locked(const std::string& token, std::shared_ptr<const List> list) {
    drop_other_states(list->index_state);
    if (list->words.size() > kMaxWords) return;
    lists_.remove_if([&](const auto& kept) { return kept.first == token; });
    lists_.emplace_front(token, std::move(list));
    if (lists_.size() > kMaxLists) lists_.pop_back();
  }

  mutable std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const List>>> lists_;  // most recently used first
  std::shared_ptr<const Vocabulary> vocabulary_;
};

}  // namespace mail_v2::db::internal
