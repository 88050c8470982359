/*
 * Checks the mail rule model in two halves: validation, which reports one French message for the
 * first fault found, and evaluation, which runs enabled rules against a message and merges their
 * actions into one result. Small builders supply a rule and a message that match each other by
 * default, so a test states just what differs. Evaluation is covered from the outside in: order
 * and stopping, then scope and match mode, then condition fields, then the single text comparison.
 */
#include "mail_v2/rules/rule_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mail_v2::db::RuleDto;
using namespace mail_v2::rules;

namespace {

std::string validate(const char* name, const char* mode, std::vector<RuleCondition> conds,
                     std::vector<RuleAction> acts) {
  auto r = validate_rule_input(name, mode, conds, acts);
  return r ? "ok" : r.error();
}

// Matches the subject of message(), Votre facture X, because letters are lowered before the
// comparison; a rule built without its own conditions therefore fires.
const RuleCondition kGood{"subject", "contains", "x"};
const RuleAction kRead{"mark_read", std::nullopt};

// No account id is set here, which leaves the rule unbound to an account; the scope test relies on
// this for its global rule.
RuleDto rule(const char* id, std::int64_t priority, std::vector<RuleAction> acts, bool stop = false,
             std::vector<RuleCondition> conds = {kGood}) {
  RuleDto r;
  r.id = id;
  r.priority = priority;
  r.is_enabled = true;
  r.match_mode = "all";
  r.conditions = std::move(conds);
  r.actions = std::move(acts);
  r.stop_processing = stop;
  return r;
}

RuleAction move_to(const char* f) { return {"move_folder", std::string(f)}; }

RuleMessageContext message() {
  RuleMessageContext c;
  c.account_id = "acc-a";
  c.from_email = "alice@example.org";
  c.from_name = "Alice Martin";
  c.to_email = "Bob <bob@example.org>";
  c.subject = "Votre facture X";
  c.body_text = "  Bonjour  ";
  return c;
}

}  // namespace

TEST(RuleValidation, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<RuleCondition> conds;
    std::vector<RuleAction> acts;
    const char* expected;
  };
  // Rows with two faults fix the order: name, mode, presence of conditions, each condition, then
  // actions. Case counts in mode, field and action names, a mode is not trimmed, and the message
  // repeats the faulty text as given. has_attachments may have an empty value, while a blank one
  // for subject is refused.
  const Case cases[] = {
      // A blank name is reported before a bad match mode.
      {" \t ", "bogus", {}, {}, "Le nom de la regle ne peut pas etre vide."},
      {"r", "ALL", {kGood}, {kRead}, "Mode de correspondance invalide : ALL"},
      {"r", " any", {kGood}, {kRead}, "Mode de correspondance invalide :  any"},
      {"r", "any", {}, {}, "Ajoutez au moins une condition a la regle."},
      // Each condition is checked completely before the next.
      {"r", "all", {{"subject", "like", "x"}, {"cc", "equals", "x"}}, {kRead}, "Operateur de condition inconnu : like"},
      {"r", "all", {{"Subject", "equals", ""}}, {kRead}, "Champ de condition inconnu : Subject"},
      {"r", "all", {{"subject", "equals", "  "}, {"cc", "equals", "x"}}, {kRead},
       "La valeur de condition ne peut pas etre vide."},
      {"r", "all", {{"has_attachments", "equals", ""}}, {kRead}, "ok"},
      {"r", "all", {{"has_attachments", "is", ""}}, {kRead}, "Operateur de condition inconnu : is"},
      {"r", "all", {{"subject", "is", "x"}}, {}, "Operateur de condition inconnu : is"},
      {"r", "all", {kGood}, {}, "Ajoutez au moins une action a la regle."},
      {"r", "all", {kGood}, {{"move_folder", std::string("   ")}, {"explode", std::nullopt}},
       "Selectionnez un dossier cible pour l'action de deplacement."},
      {"r", "all", {kGood}, {{"move_folder", std::nullopt}}, "Selectionnez un dossier cible pour l'action de deplacement."},
      {"r", "all", {kGood}, {kRead, {"Mark_read", std::nullopt}}, "Action de regle inconnue : Mark_read"},
      {"r", "any", {kGood}, {move_to("f-1"), {"send_to_kesto", std::nullopt}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.name, c.mode, c.conds, c.acts), c.expected) << c.expected;
}

TEST(RuleEvaluation, PriorityOrderStopProcessingAndTies) {
  auto ctx = message();
  // Given out of order: the priority-5 rule runs first and stops the run.
  auto r1 = evaluate_rules({rule("p10", 10, {{"archive", std::nullopt}}), rule("p5", 5, {kRead}, true)}, ctx);
  // Priority 5 comes before 10, so smaller numbers run first. The stopping rule's own actions
  // still apply; p10 is not reached and its archive flag stays unset.
  EXPECT_EQ(r1.matched_rule_ids, (std::vector<std::string>{"p5"}));
  EXPECT_TRUE(r1.mark_read);
  EXPECT_FALSE(r1.archive);

  // Equal priorities keep the given order; the later move wins, flags accumulate.
  auto r2 = evaluate_rules({rule("first", 7, {move_to("f-first"), {"mark_starred", std::nullopt}}),
                            rule("second", 7, {move_to("f-second"), {"move_folder", std::nullopt}}),
                            rule("third", 1, {move_to("f-third"), {"delete", std::nullopt}})},
                           ctx);
  // third leads with priority 1; first and second tie at 7, so the sort must be stable.
  EXPECT_EQ(r2.matched_rule_ids, (std::vector<std::string>{"third", "first", "second"}));
  // The target goes f-third, f-first, f-second, and the last move without a folder leaves f-second
  // in place.
  EXPECT_EQ(r2.move_to_folder_id, "f-second");
  EXPECT_TRUE(r2.mark_starred);
  EXPECT_TRUE(r2.delete_);
  EXPECT_FALSE(r2.mark_spam);

  // A rule that does not match never stops the run.
  auto miss = rule("miss", 1, {kRead}, true, {{"subject", "equals", "nope"}});
  auto r3 = evaluate_rules({miss, rule("hit", 2, {{"mark_spam", std::nullopt}, {"teleport", std::nullopt}})}, ctx);
  // An action name that is not known, teleport, is passed over; the rule still counts as matched
  // and its other action applies.
  EXPECT_EQ(r3.matched_rule_ids, (std::vector<std::string>{"hit"}));
  EXPECT_TRUE(r3.mark_spam);
  EXPECT_FALSE(r3.mark_read);
}

TEST(RuleEvaluation, ScopeEnabledAndMatchModes) {
  auto ctx = message();
  auto disabled = rule("disabled", 1, {kRead});
  disabled.is_enabled = false;
  auto other = rule("other", 1, {kRead});
  // The message belongs to acc-a, so a rule bound to acc-b is left out although its condition
  // holds.
  other.account_id = "acc-b";
  auto mine = rule("mine", 2, {kRead});
  mine.account_id = "acc-a";
  auto global = rule("global", 3, {kRead});
  auto any_none = rule("any-none", 4, {kRead}, false, {});
  any_none.match_mode = "any";
  // The subject differs from no, but Alice Martin starts with alice; one hit is enough here, while
  // the same pair under all fails.
  auto any = rule("any", 5, {kRead}, false, {{"subject", "equals", "no"}, {"from_name", "starts_with", "ALICE"}});
  any.match_mode = "any";
  auto all = rule("all", 6, {kRead}, false, {{"subject", "equals", "no"}, {"from_name", "starts_with", "ALICE"}});
  auto odd_mode = rule("odd", 7, {kRead}, false, {{"subject", "contains", "x"}, {"subject", "contains", "y"}});
  odd_mode.match_mode = "ANY";  // anything but "any" requires every condition
  auto r = evaluate_rules({disabled, other, mine, global, any_none, any, all, odd_mode}, ctx);
  EXPECT_EQ(r.matched_rule_ids, (std::vector<std::string>{"mine", "global", "any"}));
}

TEST(RuleEvaluation, ConditionFields) {
  auto ctx = message();
  auto with_att = ctx;
  with_att.attachment_names = {"Scan.PDF", "photo.jpg"};
  struct Case {
    RuleCondition c;
    bool plain, with_attachments;
  };
  // from_email looks at the address and the display name, and not_contains holds when one of them
  // lacks the value: alice@ is missing from the name, ali from neither. For has_attachments,
  // contains acts like equals; non, false and 0 ask for no attachment, while no and the empty
  // value ask for one. An unknown field such as cc is false, even though an empty value is
  // contained in any text.
  const Case cases[] = {
      {{"from_email", "contains", "MARTIN"}, true, true},  // the display name holds
      {{"from_email", "not_contains", "alice@"}, true, true},  // the name lacks it
      {{"from_email", "not_contains", "ali"}, false, false},
      {{"from_name", "contains", "example"}, false, false},
      {{"to_email", "contains", "<bob@"}, true, true},
      {{"body_text", "equals", "bonjour"}, true, true},
      {{"attachment_name", "ends_with", ".pdf"}, false, true},
      {{"attachment_name", "not_contains", "zzz"}, false, true},  // no attachment: false whatever the operator
      {{"has_attachments", "equals", ""}, false, true},
      {{"has_attachments", "contains", " NON "}, true, false},
      {{"has_attachments", "equals", "False"}, true, false},
      {{"has_attachments", "equals", "0"}, true, false},
      {{"has_attachments", "equals", "no"}, false, true},
      {{"cc", "contains", ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.field + " " + c.c.op + " '" + c.c.value + "'");
    EXPECT_EQ(condition_matches(c.c, ctx), c.plain);
    EXPECT_EQ(condition_matches(c.c, with_att), c.with_attachments);
  }
}

TEST(RuleEvaluation, MatchOp) {
  struct Case {
    const char* text;
    const char* op;
    const char* value;
    bool expected;
  };
  // Operators must be spelled exactly, so EQUALS is false like an unknown one. Bytes outside ASCII
  // are compared as they are: É matches É while the letters around it are lowered.
  const Case cases[] = {
      {"  Hello World  ", "equals", " hello world ", true},  // both sides trimmed
      {"Hello", "equals", "hell", false},
      {"  Hello", "starts_with", "hel", true},
      {"Hello  ", "ends_with", "LO", true},
      {"abc", "contains", "   ", true},  // a blank value is always contained
      {"abc", "not_contains", "", false},  // and never satisfies not_contains
      {"abc", "not_contains", "D", true},
      {"ÉCOLE", "contains", "école", false},  // only ASCII letters are lowered
      {"école", "contains", "ÉCOLE", false},
      {"Rapport École", "contains", "RAPPORT É", true},
      {"abc", "matches", "abc", false},
      {"abc", "EQUALS", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_op(c.text, c.op, c.value), c.expected) << c.text << " " << c.op << " " << c.value;
  }
}
