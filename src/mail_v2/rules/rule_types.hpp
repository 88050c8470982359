// The vocabulary of a mail rule as stored: its conditions and actions.
//
// These are the elements of RuleDto's lists (mail_v2/db/records.hpp). Validation
// and evaluation of rules live with the rule model, not here.
#pragma once

#include <optional>
#include <string>

namespace util {
class RecordWriter;
class RecordReader;
}  // namespace util

namespace mail_v2::rules {

// One test on a message: field ("subject", "from_email" ...), operator ("equals",
// "contains" ...) and the text compared with. All three keys are required.
struct RuleCondition {
  std::string field;
  std::string op;
  std::string value;
};

// One action: its type and, for "move_folder", the target folder. When there is
// no folder the JSON object has no "folder_id" key at all.
struct RuleAction {
  std::string type;
  std::optional<std::string> folder_id;
};

void write_record(util::RecordWriter& w, const RuleCondition& c);
void read_record(util::RecordReader& r, RuleCondition& c);
void write_record(util::RecordWriter& w, const RuleAction& a);
void read_record(util::RecordReader& r, RuleAction& a);

}  // namespace mail_v2::rules
