// Row mappers and attachment steps shared by the message lists and the search.
// They run under the caller's lock (they take its sqlite3* and never lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace mail_v2::db::internal {
class Stmt;
}

namespace mail_v2::db {

// The 23 summary values, in mapper order, of `messages m JOIN folders f`.
extern const char* const kSummaryColumns;

MessageSummaryDto map_message_summary_row(internal::Stmt& st);
MessageDetailDto map_message_detail_row(internal::Stmt& st);
AttachmentDto map_attachment_row(internal::Stmt& st);

// Every attachment of a message, inline parts included, oldest first.
util::Result<std::vector<AttachmentDto>, std::string> load_attachments_for_message(sqlite3* db,
                                                                                  std::string_view message_id);
// Fills the attachments of listed summaries that have some and are not drafts.
util::Result<void, std::string> attach_summaries_attachments(sqlite3* db, std::vector<MessageSummaryDto>& items);

}  // namespace mail_v2::db
