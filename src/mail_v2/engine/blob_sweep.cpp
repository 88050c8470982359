/*
 * Deletes blob files by mark and sweep: it gathers the keys the stores refer to into one set, then
 * walks the two-level directory tree and unlinks digests missing from it.
 */
#include "mail_v2/engine/blob_sweep.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digest a stored text names: the last path component, trimmed, in lower
// case (as blobs are read back).
std::string key_of(std::string_view text) {
  // A stored "ab/AB12" and a bare "ab12" both give "ab12", so the set matches file names however
  // the row wrote the key.
  const auto slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return util::ascii_lower(util::is_valid_utf8(last) ? util::trim(last) : last);
}

}  // namespace

util::Result<std::size_t, std::string> sweep_unreferenced_blobs(const MailState& state) {
  // Held until the function returns. Released before the walk, it would let a new blob appear that
  // the set, read earlier, does not know.
  const auto writers_out = core_v2::blob_store::exclude_writers();
  std::vector<std::shared_ptr<db::MailDb>> stores = {state.main_db()};
  if (state.is_demo_mode()) {
    if (auto demo = state.active_db(); demo != stores.front()) stores.push_back(std::move(demo));
  }
  std::unordered_set<std::string> kept;
  for (const auto& store : stores) {
    auto keys = store->referenced_blob_keys();
    // Leaving before any deletion matters: an incomplete set would make referenced blobs look
    // orphaned.
    if (!keys) return util::err(std::move(keys).error());
    for (const auto& k : *keys) kept.insert(key_of(k));
  }
  std::size_t removed = 0;
  namespace fs = std::filesystem;
  const fs::path& root = state.blobs().root();
  std::error_code ec;
  for (fs::directory_iterator dir(root, ec), end; !ec && dir != end; dir.increment(ec)) {
    const std::string prefix = dir->path().filename().string();
    std::error_code type_ec;
    if (prefix.size() != 2 || !dir->is_directory(type_ec)) continue;
    std::error_code inner_ec;
    for (fs::directory_iterator it(dir->path(), inner_ec), inner_end; !inner_ec && it != inner_end;
         it.increment(inner_ec)) {
      const std::string name = it->path().filename().string();
      // Files that are not a full lower-case digest, or that lie under the wrong prefix, are left
      // alone.
      if (!is_digest(name) || !name.starts_with(prefix) || kept.count(name) != 0) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

void spawn_blob_sweep(const MailState& state, std::chrono::milliseconds delay) {
  // The thread owns a copy of the state, since it is detached and may outlast the caller's object.
  std::thread([state, delay] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    (void)sweep_unreferenced_blobs(state);
  }).detach();
}

}  // namespace mail_v2::commands
