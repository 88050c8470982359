// The rule model: checking a rule before it is saved and deciding which rules
// apply to an incoming message.
//
// Text comparisons lower ASCII letters only; every other character compares
// exactly. Evaluation never fails: parts of a stored rule outside the vocabulary
// (unknown field, operator or action type, no condition) match nothing or do
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "mail_v2/rules/rule_types.hpp"
#include "util/result.hpp"

namespace mail_v2::rules {

// What the synchronisation knows of one new message.
struct RuleMessageContext {
  std::string account_id;
  std::string from_email;  // the first sender address, lower case
  std::string from_name;
  std::string to_email;    // the To recipients, "Name <addr>" or "addr", joined by ", "
  std::string subject;     // trimmed
  std::string body_text;
  std::vector<std::string> attachment_names;
};

// The combined effect of the matching rules on one message.
struct RuleEvaluationResult {
  std::vector<std::string> matched_rule_ids;  // in evaluation order
  std::optional<std::string> move_to_folder_id;
  bool archive = false;
  bool mark_read = false;
  bool mark_starred = false;
  bool mark_spam = false;
  bool delete_ = false;  // the "delete" action (a C++ keyword)
  bool send_to_kesto = false;
};

// Checks a rule before it is saved: name, match mode, conditions, then actions,
// each condition (and action) completely before the next. Answers the French
// text of the first failed check.
util::Result<void, std::string> validate_rule_input(std::string_view name, std::string_view match_mode,
                                                    const std::vector<RuleCondition>& conditions,
                                                    const std::vector<RuleAction>& actions);

// Keeps the enabled rules of the context's account and the global ones, runs them
// by priority (stable: equal priorities keep the given order) and combines the
// actions of those that match. A later "move_folder" replaces an earlier target;
// flags once set stay set; a matching rule with stop_processing ends the run.
RuleEvaluationResult evaluate_rules(const std::vector<db::RuleDto>& rules, const RuleMessageContext& context);

bool condition_matches(const RuleCondition& condition, const RuleMessageContext& context);

// Compares a message text with a condition value under an operator.
bool match_op(std::string_view text, std::string_view op, std::string_view value);

}  // namespace mail_v2::rules
