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
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mail_v2::db::internal {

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
  };

  // At most this many lists, and lists of at most kMaxWords words each (a
  // one-letter prefix at 100,000 messages has some 2,600, about 100 KB).
  static constexpr std::size_t kMaxLists = 8;
  static constexpr std::size_t kMaxWords = 20000;

  // The list of `token` made under `index_state`, or none.
  std::shared_ptr<const List> find(const std::string& token, const std::string& index_state) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      if (it->first != token) continue;
      if (it->second->index_state != index_state) return nullptr;
      lists_.splice(lists_.begin(), lists_, it);
      return lists_.front().second;
    }
    return nullptr;
  }

  // Keeps a list as the most recent one. Lists made under another state of
  // the index go (no later search can be served them once the index moved
  // on), and the least recently used beyond kMaxLists.
  void keep(const std::string& token, std::shared_ptr<const List> list) {
    if (list->words.size() > kMaxWords) return;
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = lists_.begin(); it != lists_.end();) {
      if (it->first == token || it->second->index_state != list->index_state)
        it = lists_.erase(it);
      else
        ++it;
    }
    lists_.emplace_front(token, std::move(list));
    if (lists_.size() > kMaxLists) lists_.pop_back();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return lists_.size();
  }

 private:
  mutable std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const List>>> lists_;  // most recently used first
};

}  // namespace mail_v2::db::internal
