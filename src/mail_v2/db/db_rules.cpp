// Rule storage: per account or global (account_id NULL). Conditions and actions
// are kept as compact JSON arrays; hit counters are written only by
// increment_rule_hit, so a re-save never resets them.
#include <exception>

#include "mail_v2/db/internal.hpp"
#include "mail_v2/rules/rule_model.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::db {

using internal::R;
using internal::Stmt;

namespace {

// map_rule_row: id, account_id, name, priority, is_enabled, match_mode,
// conditions_json, actions_json, stop_processing, hit_count. A list that does not
// read in full as its records is empty.
RuleDto map_rule_row(Stmt& s) {
  // The indexes follow the SELECT in list_rules, so a column added there must be matched here.
  RuleDto r;
  r.id = s.text(0);
  r.account_id = s.opt_text(1);
  r.name = s.text(2);
  r.priority = s.int64(3);
  r.is_enabled = s.flag(4);
  r.match_mode = s.text(5);
  r.conditions = s.json_list<rules::RuleCondition>(6);
  r.actions = s.json_list<rules::RuleAction>(7);
  r.stop_processing = s.flag(8);
  r.hit_count = s.int64(9);
  return r;
}

// Treats a missing value and a blank one alike. In upsert_rule a blank id means a new rule and a
// blank account means a global one; in list_rules a blank account means no filter.
bool present_not_blank(const std::optional<std::string>& s) { return s && !util::is_blank(*s); }

// Turns an exception from the JSON writer into an error result, so that callers handle it like any
// other failure.
template <class T>
R<std::string> compact_json(const std::vector<T>& items) {
  try {
    return util::to_json_text(items);
  } catch (const std::exception& e) {
    return util::err(std::string(e.what()));
  }
}

}  // namespace

// With an account, the answer holds that account's rules and the global ones, mixed in a single
// priority order. Without one it holds the rules of every account. Lower priority numbers come
// first, so 1 is listed before 10. Disabled rules are included, and callers can tell them by
// is_enabled.
DbResult<std::vector<RuleDto>> MailDb::list_rules(const std::optional<std::string>& account_id) {
  const bool scoped = present_not_blank(account_id);
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  // rowid last: rules saved within the same second keep their saving order.
  const std::string sql = std::string(
                              "SELECT id, account_id, name, priority, is_enabled, match_mode, conditions_json, "
                              "actions_json, stop_processing, hit_count FROM rules ") +
                          (scoped ? "WHERE account_id = ?1 OR account_id IS NULL " : "") +
                          "ORDER BY priority ASC, created_at ASC, rowid ASC";
  auto st = Stmt::prepare(lock->raw(), sql);
  if (!st) return util::err(st.error());
  // The SQL text contains ?1 only when the list is scoped, so the bind follows the same condition.
  if (scoped) st->bind_text(1, *account_id);
  return internal::collect<RuleDto>(*st, map_rule_row);
}

DbResult<RuleDto> MailDb::upsert_rule(const std::optional<std::string>& id,
                                      const std::optional<std::string>& account_id, std::string_view name,
                                      std::int64_t priority, bool is_enabled, std::string_view match_mode,
                                      const std::vector<rules::RuleCondition>& conditions,
                                      const std::vector<rules::RuleAction>& actions, bool stop_processing) {
  // Runs before an id is made or the lock is taken, so refused input leaves the store untouched.
  if (auto v = rules::validate_rule_input(name, match_mode, conditions, actions); !v) {
    return util::err(std::move(v).error());
  }
  const std::int64_t now = util::now_unix();
  RuleDto out;
  // A given id does not have to exist: the statement below updates the rule when it does and
  // inserts one under that id when it does not.
  out.id = present_not_blank(id) ? *id : util::uuid_v4();
  out.account_id = present_not_blank(account_id) ? account_id : std::nullopt;
  // The trimmed name is both stored and returned, so the answer matches the row.
  out.name = std::string(util::trim(name));
  out.priority = priority;
  out.is_enabled = is_enabled;
  out.match_mode = std::string(match_mode);
  out.conditions = conditions;
  out.actions = actions;
  out.stop_processing = stop_processing;
  // Both lists are converted before the lock, so a failure here happens before anything is
  // written.
  auto conditions_json = compact_json(conditions);
  if (!conditions_json) return util::err(std::move(conditions_json).error());
  auto actions_json = compact_json(actions);
  if (!actions_json) return util::err(std::move(actions_json).error());

  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  sqlite3* db = lock->raw();
  // The conflict branch leaves out hit_count and created_at, so both survive a re-save. Because it
  // updates the row in place, the rowid stays too. created_at and rowid are the tie-breaks in
  // list_rules, so an edited rule keeps its place among rules of equal priority.
  auto st = Stmt::prepare(
      db,
      "INSERT INTO rules (id, account_id, name, priority, is_enabled, match_mode, conditions_json, actions_json, "
      "stop_processing, hit_count, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?10) "
      "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, name = excluded.name, "
      "priority = excluded.priority, is_enabled = excluded.is_enabled, match_mode = excluded.match_mode, "
      "conditions_json = excluded.conditions_json, actions_json = excluded.actions_json, "
      "stop_processing = excluded.stop_processing, updated_at = excluded.updated_at");
  if (!st) return util::err(st.error());
  st->bind_text(1, out.id)
      .bind_opt_text(2, out.account_id)
      .bind_text(3, out.name)
      .bind_int(4, priority)
      .bind_bool(5, is_enabled)
      .bind_text(6, match_mode)
      .bind_text(7, *conditions_json)
      .bind_text(8, *actions_json)
      .bind_bool(9, stop_processing)
      .bind_int(10, now);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());

  // The stored count (kept by a re-save); a failed read answers 0.
  if (auto hc = Stmt::prepare(db, "SELECT hit_count FROM rules WHERE id = ?1")) {
    // A new rule reads 0 here, and a re-saved rule with 12 hits reads 12. The rule is already
    // written by now, so a failure of this read does not turn the save into an error.
    hc->bind_text(1, out.id);
    auto row = internal::first_row<std::int64_t>(*hc, [](Stmt& s) { return s.int64(0); });
    if (row && *row) out.hit_count = **row;
  }
  return out;
}

// Answers whether a rule was removed: an unknown id gives false, not an error.
DbResult<bool> MailDb::delete_rule(std::string_view rule_id) {
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  internal::DurableCommits durable(lock->raw());
  auto st = Stmt::prepare(lock->raw(), "DELETE FROM rules WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, rule_id);
  if (auto r = st->run(); !r) return util::err(std::move(r).error());
  return st->changes() > 0;
}

// The addition is done inside the UPDATE, so no count read earlier can overwrite a newer one.
// updated_at is left alone, since a hit is not an edit, and an unknown id changes nothing and
// still succeeds.
DbResult<void> MailDb::increment_rule_hit(std::string_view rule_id) {
  const std::int64_t now = util::now_unix();
  auto lock = lock_conn();
  if (!lock) return util::err(std::move(lock).error());
  auto st = Stmt::prepare(lock->raw(),
                          "UPDATE rules SET hit_count = hit_count + 1, last_hit_at = ?2 WHERE id = ?1");
  if (!st) return util::err(st.error());
  st->bind_text(1, rule_id).bind_int(2, now);
  return st->run();
}

}  // namespace mail_v2::db
