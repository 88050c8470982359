// Removal of the blobs no row refers to: raw messages and attachment contents
// left behind by permanent deletions and removed accounts, which would
// otherwise stay on disk in clear text for good. Blobs are shared by content,
// so a blob goes only when no row of any open store (the main store, and the
// demo store while demo mode is on) names it.
#pragma once

#include <cstddef>
#include <string>

#include "mail_v2/engine/state.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {

// One sweep, on the caller's thread. It waits until no writer holds a blob
// pin (a blob written before its row commits is never taken for an orphan),
// reads what the stores refer to, and removes every other blob file. A store
// that cannot be read removes nothing. Answers how many files went.
util::Result<std::size_t, std::string> sweep_unreferenced_blobs(const MailState& state);

// The same on a thread of its own, for callers that must not wait (start-up,
// the commands that delete for good).
void spawn_blob_sweep(const MailState& state);

}  // namespace mail_v2::commands
