/*
 * Checks the words of a rule against fixed vocabularies before it is saved, and runs stored rules
 * over one message to build a combined result. evaluate_rules filters and sorts the rules,
 * rule_matches tests them through condition_matches and match_op, and apply_action adds their
 * effects. Evaluation compares the same strings again in its own if chains, so a new field,
 * operator or action type has to be added in both places.
 */
#include "mail_v2/rules/rule_model.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace mail_v2::rules {

namespace {

constexpr std::array<std::string_view, 7> kFields = {"subject",  "from_email",      "from_name",      "to_email",
                                                     "body_text", "attachment_name", "has_attachments"};
constexpr std::array<std::string_view, 5> kOperators = {"equals", "contains", "starts_with", "ends_with",
                                                        "not_contains"};
constexpr std::array<std::string_view, 7> kActionTypes = {"mark_read", "mark_starred", "archive",     "delete",
                                                          "mark_spam", "send_to_kesto", "move_folder"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

void apply_action(const RuleAction& a, RuleEvaluationResult& out) {
  if (a.type == "mark_read") {
    out.mark_read = true;
  } else if (a.type == "mark_starred") {
    out.mark_starred = true;
  } else if (a.type == "archive") {
    out.archive = true;
  } else if (a.type == "delete") {
    out.delete_ = true;
  } else if (a.type == "mark_spam") {
    out.mark_spam = true;
  } else if (a.type == "send_to_kesto") {
    out.send_to_kesto = true;
  } else if (a.type == "move_folder") {
    // A missing folder_id leaves the target set by an earlier rule or action in place.
    if (a.folder_id) out.move_to_folder_id = *a.folder_id;
  }
}

bool rule_matches(const db::RuleDto& rule, const RuleMessageContext& ctx) {
  // Needed because all_of over an empty list is true: without this line a rule in "all" mode with
  // no condition would match every message.
  if (rule.conditions.empty()) return false;
  auto holds = [&](const RuleCondition& c) { return condition_matches(c, ctx); };
  // Whatever match_mode holds other than "any" is treated as "all".
  if (rule.match_mode == "any") return std::any_of(rule.conditions.begin(), rule.conditions.end(), holds);
  return std::all_of(rule.conditions.begin(), rule.conditions.end(), holds);
}

}  // namespace

util::Result<void, std::string> validate_rule_input(std::string_view name, std::string_view match_mode,
                                                    const std::vector<RuleCondition>& conditions,
                                                    const std::vector<RuleAction>& actions) {
  auto fail = [](std::string text) -> util::Result<void, std::string> { return util::err(std::move(text)); };
  if (util::is_blank(name)) return fail("Le nom de la regle ne peut pas etre vide.");
  if (match_mode != "all" && match_mode != "any") {
    return fail("Mode de correspondance invalide : " + std::string(match_mode));
  }
  if (conditions.empty()) return fail("Ajoutez au moins une condition a la regle.");
  for (const auto& c : conditions) {
    if (!one_of(kFields, c.field)) return fail("Champ de condition inconnu : " + c.field);
    if (!one_of(kOperators, c.op)) return fail("Operateur de condition inconnu : " + c.op);
    // has_attachments may have a blank value, which condition_matches reads as asking for a
    // message with attachments.
    if (c.field != "has_attachments" && util::is_blank(c.value)) {
      return fail("La valeur de condition ne peut pas etre vide.");
    }
  }
  if (actions.empty()) return fail("Ajoutez au moins une action a la regle.");
  for (const auto& a : actions) {
    if (!one_of(kActionTypes, a.type)) return fail("Action de regle inconnue : " + a.type);
    if (a.type == "move_folder" && (!a.folder_id || util::is_blank(*a.folder_id))) {
      return fail("Selectionnez un dossier cible pour l'action de deplacement.");
    }
  }
  return util::ok_void;
}

RuleEvaluationResult evaluate_rules(const std::vector<db::RuleDto>& rules, const RuleMessageContext& context) {
  // Pointers into the caller's vector, so sorting copies no rule and leaves the given order
  // untouched.
  std::vector<const db::RuleDto*> kept;
  kept.reserve(rules.size());
  for (const auto& r : rules) {
    if (r.is_enabled && (!r.account_id || *r.account_id == context.account_id)) kept.push_back(&r);
  }
  // Lower numbers run first: priorities 5, 1, 5 for rules A, B, C give B, A, C, so a folder chosen
  // by C replaces one chosen by A.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const db::RuleDto* a, const db::RuleDto* b) { return a->priority < b->priority; });

  RuleEvaluationResult out;
  for (const db::RuleDto* rule : kept) {
    if (!rule_matches(*rule, context)) continue;
    out.matched_rule_ids.push_back(rule->id);
    for (const auto& a : rule->actions) apply_action(a, out);
    // Comes after the loop over the actions, so the stopping rule's own effects still count.
    if (rule->stop_processing) break;
  }
  return out;
}

bool condition_matches(const RuleCondition& condition, const RuleMessageContext& ctx) {
  const std::string_view f = condition.field;
  const auto& op = condition.op;
  const auto& value = condition.value;
  if (f == "subject") return match_op(ctx.subject, op, value);
  if (f == "from_name") return match_op(ctx.from_name, op, value);
  if (f == "to_email") return match_op(ctx.to_email, op, value);
  if (f == "body_text") return match_op(ctx.body_text, op, value);
  if (f == "from_email") return match_op(ctx.from_email, op, value) || match_op(ctx.from_name, op, value);
  if (f == "attachment_name") {
    return std::any_of(ctx.attachment_names.begin(), ctx.attachment_names.end(),
                       [&](const std::string& n) { return match_op(n, op, value); });
  }
  if (f == "has_attachments") {
    // The operator is not consulted for this field. " Non " becomes "non" and holds for a message
    // without attachments; a value outside the three negative words asks for at least one.
    const std::string v = util::ascii_lower(util::trim(value));
    const bool has = !ctx.attachment_names.empty();
    if (v == "0" || v == "non" || v == "false") return !has;
    return has;
  }
  return false;
}

// Spaces around the text are ignored by equals, starts_with and ends_with, while contains and
// not_contains search the whole lowered text. For example " Facture 12" starts with "FACTURE ",
// since they are compared as "facture 12" and "facture". A blank value becomes empty: contains,
// starts_with and ends_with then hold for any text, and not_contains for none.
bool match_op(std::string_view text, std::string_view op, std::string_view value) {
  const std::string lowered = util::ascii_lower(text);
  const std::string want = util::ascii_lower(util::trim(value));
  const std::string_view trimmed = util::trim(lowered);
  if (op == "equals") return trimmed == want;
  if (op == "contains") return lowered.find(want) != std::string::npos;
  if (op == "starts_with") return trimmed.starts_with(want);
  if (op == "ends_with") return trimmed.ends_with(want);
  if (op == "not_contains") return lowered.find(want) == std::string::npos;
  return false;
}

}  // namespace mail_v2::rules
