// The mail store's file format: its list of schema migrations.
//
// Version 1 creates eleven tables, the external-content full-text table
// messages_fts with its three triggers, and fifteen indexes. Version 2 adds the
// tables of distinct senders and To texts the search looks up (search_senders,
// search_recipients), their four triggers and two indexes on messages. Version 3
// adds server_ops, the server operations kept until the server has done them. A
// later schema change is a new entry, never an edit of an earlier one.
#pragma once

#include <span>
#include <string_view>

#include "core_v2/db.hpp"

namespace mail_v2::db {

// The SQL text of migration 1 (the whole schema).
std::string_view schema_v1_sql();

// The mail store's migrations, versions 1, 2 ... in order.
std::span<const core_v2::db::Migration> mail_migrations();

}  // namespace mail_v2::db
