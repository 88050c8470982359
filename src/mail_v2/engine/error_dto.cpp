/*
 * Turns an error value into JSON text through a small view that points at it and lives only for
 * that call.
 */
#include "mail_v2/engine/error_dto.hpp"

#include "util/json_record.hpp"

namespace mail_v2 {

namespace {
struct View {
  const MailErrorDto* e;
};
void write_record(util::RecordWriter& w, const View& v) {
  w.field("code", v.e->code).field("message_fr", v.e->message_fr).field("retryable", v.e->retryable);
}
}  // namespace

std::string MailErrorDto::to_json_text() const { return util::to_json_text(View{this}); }

}  // namespace mail_v2
