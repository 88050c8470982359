#include "mail_v2/commands/state.hpp"

#include <system_error>

namespace mail_v2::commands {

namespace fs = std::filesystem;

namespace {
// Paths compare component by component: "a//b/" and "a/b" are the same path.
fs::path normalised(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}
}  // namespace

bool MailState::is_path_picked(const fs::path& p) const {
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) canon = p;
  auto g = inner_->picked_paths.lock();
  if (g.poisoned()) return false;
  if (g->count(normalised(canon)) != 0) return true;
  return g->count(normalised(p)) != 0;
}

void MailState::allow_picked_path(fs::path p) const {
  auto g = inner_->picked_paths.lock();
  if (g.poisoned()) return;
  g->insert(normalised(p));
}

std::shared_ptr<std::mutex> MailState::oauth_lock_for(const std::string& account_id) const {
  auto g = inner_->oauth_locks.lock();
  auto& slot = (*g)[account_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void MailState::stop_idle_for_account(const std::string& account_id) const {
  std::shared_ptr<StopSignal> s;
  {
    auto g = inner_->idle_stops.lock();
    if (g.poisoned()) return;
    auto it = g->find(account_id);
    if (it == g->end()) return;
    s = std::move(it->second);
    g->erase(it);
  }
  if (s) s->send();
}

}  // namespace mail_v2::commands
