// Removal of the blobs no row refers to: raw messages and attachment contents
// left behind by permanent deletions and removed accounts, which would
// otherwise stay on disk in clear text for good. Blobs are shared by content,
// so a blob goes only when no row of any open store (the main store, and the
// demo store while demo mode is on) names it.
#pragma once

#include <chrono>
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
// the commands that delete for good), after `delay` (none by default).
void spawn_blob_sweep(const MailState& state, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// How long the start-up's sweep waits before it reads the store. It reads
// every message row (about a second of a core at 100,000 messages), and run
// at once it took that core from the window's first list while the web process
// started. The blobs it removes are only those a crash left behind, which can
// wait these seconds (a run ended before them leaves them to the next start).
inline constexpr std::chrono::milliseconds kStartupSweepDelay{10000};

}  // namespace mail_v2::commands
