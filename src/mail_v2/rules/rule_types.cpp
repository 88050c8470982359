/*
 * Converts rule conditions and actions to and from records, with a write_record and read_record
 * pair for each type whose key names must agree.
 */
#include "mail_v2/rules/rule_types.hpp"

#include "util/json_record.hpp"

namespace mail_v2::rules {

void write_record(util::RecordWriter& w, const RuleCondition& c) {
  w.field("field", c.field).field("op", c.op).field("value", c.value);
}

void read_record(util::RecordReader& r, RuleCondition& c) {
  r.expect_keys({"field", "op", "value"}, "struct RuleCondition");
  r.req("field", c.field);
  r.req("op", c.op);
  r.req("value", c.value);
}

void write_record(util::RecordWriter& w, const RuleAction& a) {
  w.field("type", a.type);
  if (a.folder_id) w.field("folder_id", *a.folder_id);
}

void read_record(util::RecordReader& r, RuleAction& a) {
  r.expect_keys({"type", "folder_id"}, "struct RuleAction");
  r.req("type", a.type);
  // Read as optional because write_record leaves the key out for an action with no folder.
  r.opt("folder_id", a.folder_id);
}

}  // namespace mail_v2::rules
