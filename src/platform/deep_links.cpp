/*
 * Keeps link listeners and passes them batches of links.
 */
#include "platform/deep_links.hpp"

namespace platform {

void ArgumentDeepLinks::on_open_urls(Listener listener) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.push_back(std::move(listener));
}

void ArgumentDeepLinks::deliver(const std::vector<std::string>& urls) {
  std::vector<Listener> copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    copy = listeners_;
  }
  // Runs unlocked, so a listener may register another, which misses this batch.
  for (auto& l : copy) l(urls);
}

}  // namespace platform
