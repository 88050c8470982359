// Filtering rules: listed, saved and deleted on the active store. A failed save
// is a validation error whatever its cause, so the rule checks' texts show as such.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/rules/rule_types.hpp"

namespace mail_v2::commands {

namespace {

// With no account_id the store receives an empty optional, not an empty string.
Outcome mail_list_rules(CommandCall& c) {
  std::optional<std::string> account_id;
  c.args.opt("account_id", account_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store(c.state->active_db()->list_rules(account_id));
}

// The arguments are read in one run and checked once before the store is touched, so a refused
// call saves nothing. Only name, conditions and actions are required.
Outcome mail_save_rule(CommandCall& c) {
  std::optional<std::string> id, account_id, match_mode;
  std::string name;
  std::optional<std::int64_t> priority;
  std::optional<bool> is_enabled, stop_processing;
  std::vector<rules::RuleCondition> conditions;
  std::vector<rules::RuleAction> actions;
  c.args.opt("id", id);
  c.args.opt("account_id", account_id);
  c.args.req("name", name);
  c.args.opt("priority", priority);
  c.args.opt("is_enabled", is_enabled);
  c.args.opt("match_mode", match_mode);
  c.args.req("conditions", conditions);
  c.args.req("actions", actions);
  c.args.opt("stop_processing", stop_processing);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  // Defaults for what the page left out: a call with only the required arguments is saved with
  // priority 100, enabled, match mode "all" and stop_processing true. An explicit false or 0 is
  // kept, since value_or replaces only an absent value.
  auto saved = c.state->active_db()->upsert_rule(id, account_id, name, priority.value_or(100),
                                                 is_enabled.value_or(true), match_mode.value_or("all"), conditions,
                                                 actions, stop_processing.value_or(true));
  if (!saved) return Outcome::failed(MailErrorDto::validation(std::move(saved).error()));
  return resolved(*saved);
}

Outcome mail_delete_rule(CommandCall& c) {
  std::string rule_id;
  c.args.req("rule_id", rule_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  return answer_store_ok(c.state->active_db()->delete_rule(rule_id));
}

}  // namespace

// Each name must also stand in COMMAND_NAMES: Registry::add drops a name it does not find there
// without an error.
void register_rule_commands(Registry& r) {
  r.add("mail_list_rules", {mail_list_rules});
  r.add("mail_save_rule", {mail_save_rule});
  r.add("mail_delete_rule", {mail_delete_rule});
}

}  // namespace mail_v2::commands
