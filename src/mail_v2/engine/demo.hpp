// The demo data: a separate store "mail-demo.sqlite3" in the data folder, filled
// with fictional accounts, messages, contacts, a signature and a rule, so the
// mail window can be tried without an account or a network. Every name, address
// and host lies under ".example"; the tracking pixel's host under ".invalid".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace core_v2::blob_store {
class BlobStore;
}
namespace mail_v2::db {
class MailDb;
}

namespace mail_v2::demo {

// The file name of the demo store in the data folder.
inline constexpr std::string_view kDemoDbFileName = "mail-demo.sqlite3";

// The remote image of the first demo message: a host that never resolves. The
// remote-image command recognises it in demo mode and shows a local image instead.
inline constexpr std::string_view kDemoTrackerUrl = "https://tracker.pellmora-demo.invalid/pixel.gif";

// Fills a freshly migrated, empty store: two accounts with their folders and the
// custom folder "Chantiers", two PDF stubs in the blob store, four messages, two
// contacts, a signature and a rule, then recounts the folders. The first failing
// step ends it with its text; what was written before stays.
util::Result<void, std::string> seed_demo_database(db::MailDb& store, const core_v2::blob_store::BlobStore& blobs);

// Removes "mail-demo.sqlite3" and its "-wal" and "-shm" companions from the data
// folder; a missing file, or one that cannot be removed, is skipped silently.
void purge_demo_database(const std::filesystem::path& data_dir);

}  // namespace mail_v2::demo
