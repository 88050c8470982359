// Only the newest search of each key runs: a page that asks a new search while
// its earlier one is still under way does not want the earlier answer any more,
// so the earlier one is abandoned (its flag is set; search_messages then stops
// and answers kSearchAbandonedText) and leaves the read connection and the
// processor to the new one. Keys name the asker (a page and which of its search
// fields); the order is the order in which the calls arrived, not the order in
// which their tasks happen to start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace mail_v2::db {

class LatestSearches {
 public:
  // One search's place: its abandon flag, given back when it ends.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), flag_(std::move(o.flag_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_ != nullptr) owner_->end(key_, flag_);
    }
    // What to pass to search_messages; none for a search without a key.
    const std::atomic<bool>* abandon() const { return flag_.get(); }

   private:
    friend class LatestSearches;
    Turn(LatestSearches* owner, std::string key, std::shared_ptr<std::atomic<bool>> flag)
        : owner_(owner), key_(std::move(key)), flag_(std::move(flag)) {}
    LatestSearches* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // Starts the search that arrived `arrival`-th under `key`: the one under way
  // for that key, if older, is abandoned; when a newer one already arrived,
  // this one starts abandoned.
  Turn begin(std::string key, std::uint64_t arrival) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(mu_);
    Latest& latest = latest_[key];
    if (latest.seen && arrival < latest.arrival) {
      flag->store(true);
      return Turn(nullptr, {}, std::move(flag));
    }
    if (latest.running) latest.running->store(true);
    latest.seen = true;
    latest.arrival = arrival;
    latest.running = flag;
    return Turn(this, std::move(key), std::move(flag));
  }

 private:
  struct Latest {
    bool seen = false;
    std::uint64_t arrival = 0;                  // newest arrival seen (kept after it ends)
    std::shared_ptr<std::atomic<bool>> running;  // its flag while it runs
  };

  void end(const std::string& key, const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = latest_.find(key);
    if (it != latest_.end() && it->second.running == flag) it->second.running.reset();
  }

  std::mutex mu_;
  std::unordered_map<std::string, Latest> latest_;
};

}  // namespace mail_v2::db
