/*
 * Pins the JSON form of the mail store's records: which keys each one writes, in what order, which
 * absent values become null, and what the readers accept or refuse. Records are filled by hand,
 * written with to_json_text and read back with from_json_text, and the texts are compared, so no
 * equality operator on the records is needed. Two helpers carry most of this: one writes a record
 * again after reading its object form, the other after reading its values as a plain array. The
 * remaining tests cover address flattening, number formatting and the wording of refusals. No
 * database is opened here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mail_v2/db/records.hpp"
#include "util/json_record.hpp"

using namespace mail_v2::db;
using mail_v2::rules::RuleAction;
using mail_v2::rules::RuleCondition;

namespace {

// The expected lists compared with this result are not alphabetical, so the check depends on the
// parsed object iterating its keys in document order rather than sorting them.
std::vector<std::string> keys_of(const std::string& json) {
  auto v = util::parse_json_strict(json);
  EXPECT_TRUE(v);
  std::vector<std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) out.push_back(it.key());
  return out;
}

// Writes, reads and writes again. A failed read is reported with its error and gives an empty
// string, which can't equal any record's text, so the caller's comparison fails too and names the
// record.
template <class T>
std::string round_trip(const T& v) {
  const std::string text = util::to_json_text(v);
  auto back = util::from_json_text<T>(text);
  EXPECT_TRUE(back) << (back ? "" : back.error());
  return back ? util::to_json_text(*back) : std::string();
}

}  // namespace

// The optional fields message_id_hdr, sent_at and draft_id are left unset and must appear as null,
// while unset texts, lists, counts and flags appear as "", [], 0 and false.
TEST(StoreRecords, SummaryWithoutMessageIdOrDateKeepsEveryKeyAsNull) {
  MessageSummaryDto m;
  m.id = "m1";
  m.account_id = "a";
  m.folder_id = "f";
  m.special_use = "inbox";
  m.imap_uid = 42;
  m.thread_id = "th-1";
  m.thread_count = 1;
  m.from_email = "x@y";
  m.to = {{"Ann", "ann@x"}};
  m.kesto_status = "none";
  m.received_at = 1700000000;
  m.is_unread = true;
  // The whole text is compared, so a renamed, reordered, added or dropped key fails here, as does
  // any added white space.
  EXPECT_EQ(util::to_json_text(m),
            R"({"id":"m1","account_id":"a","folder_id":"f","special_use":"inbox","imap_uid":42,"thread_id":"th-1",)"
            R"("thread_count":1,"message_id_hdr":null,"from_name":"","from_email":"x@y",)"
            R"("to":[{"name":"Ann","email":"ann@x"}],"cc":[],"subject":"","snippet":"","received_at":1700000000,)"
            R"("sent_at":null,"is_unread":true,"is_starred":false,"is_pinned":false,"is_draft":false,"draft_id":null,)"
            R"("has_attachments":false,"attachments":[],"kesto_status":"none","remote_images_count":0,)"
            R"("remote_images_allowed":false})");
}

// Adding, removing or moving a field in one of these records means changing its key list here in
// the same position. The records hold a few non-default values so that reading back has something
// to lose.
TEST(StoreRecords, EveryRecordWritesItsKeysInDeclaredOrderAndReadsBack) {
  struct Case {
    const char* name;
    std::string json;
    std::string round;
    std::vector<std::string> keys;
  };
  AccountDto acc;
  acc.imap_port = 993;
  acc.last_sync_at = 5;
  AttachmentDto att;
  att.filename = "f.pdf";
  att.size_bytes = 12;
  MessageDetailDto det;
  det.references = {"<a@b>", "<c@d>"};
  // A nested record, so the attachment reader is exercised inside the message reader as well as
  // alone.
  det.attachments = {att};
  DraftDto dr;
  dr.cc = {{"", "c@d"}};
  OutboxItemDto ob;
  ob.references = {"<r@x>"};
  ContactDto ct;
  ct.account_id = "acc";
  SignatureDto sg;
  RuleDto ru;
  ru.conditions = {{"subject", "contains", "facture"}};
  // One action with a folder and one without: the check after the loop needs both forms to show
  // that folder_id is written for the first and omitted for the second.
  ru.actions = {{"move_folder", std::string("f1")}, {"mark_read", std::nullopt}};
  MessageListPageDto page;
  // Two summaries left at their defaults: the page reader has to accept whatever an untouched
  // summary writes, nulls included.
  page.items.resize(2);
  page.total = 2;
  SearchResponseDto sr;
  sr.items.resize(1);
  sr.total = 1;
  sr.latency_ms = 0.25;
  FolderDto fo;
  // Each row holds the text written directly, the text written after a round trip, and the keys in
  // the order they must appear.
  const Case cases[] = {
      {"AccountDto", util::to_json_text(acc), round_trip(acc),
       {"id", "email", "display_name", "provider_id", "auth_mode", "username", "imap_host", "imap_port",
        "imap_security", "smtp_host", "smtp_port", "smtp_security", "badge_color", "default_signature_id",
        "sync_window_days", "auto_save_sent_by_server", "sync_status", "last_error_fr", "last_sync_at", "unread_count",
        "starred_count", "is_enabled"}},
      {"FolderDto", util::to_json_text(fo), round_trip(fo),
       {"id", "account_id", "remote_name", "display_name", "delimiter", "special_use", "unread_count", "total_count",
        "is_subscribed", "sort_order"}},
      {"AttachmentDto", util::to_json_text(att), round_trip(att),
       {"id", "message_id", "part_id", "content_id", "filename", "mime_type", "size_bytes", "is_inline", "sha256_hex",
        "local_blob_relpath", "is_downloaded", "local_path"}},
      {"MessageDetailDto", util::to_json_text(det), round_trip(det),
       {"id", "account_id", "folder_id", "special_use", "imap_uid", "uid_validity", "thread_id", "thread_count",
        "message_id_hdr", "in_reply_to", "references", "from_name", "from_email", "to", "cc", "bcc", "reply_to",
        "subject", "snippet", "body_text", "body_html_sanitized", "body_fetched", "received_at", "sent_at",
        "size_bytes", "is_unread", "is_starred", "is_pinned", "is_draft", "draft_id", "has_attachments", "attachments",
        "kesto_status", "kesto_document_id", "remote_images_count", "remote_images_allowed"}},
      {"DraftDto", util::to_json_text(dr), round_trip(dr),
       {"id", "account_id", "reply_to_message_id", "compose_mode", "to", "cc", "bcc", "subject", "body_html",
        "body_text", "attachments", "signature_id", "updated_at"}},
      {"OutboxItemDto", util::to_json_text(ob), round_trip(ob),
       {"id", "account_id", "draft_id", "message_id_hdr", "to", "cc", "bcc", "subject", "body_html", "body_text",
        "in_reply_to", "references", "attachments", "raw_rfc5322_relpath", "status", "attempts", "max_attempts",
        "next_retry_at", "last_error_fr", "appended_to_sent", "sent_at", "created_at", "updated_at"}},
      {"ContactDto", util::to_json_text(ct), round_trip(ct),
       {"id", "account_id", "email", "display_name", "company", "phone", "notes", "source", "send_count", "is_vip",
        "allow_remote_images"}},
      {"SignatureDto", util::to_json_text(sg), round_trip(sg),
       {"id", "account_id", "name", "body_html", "body_text", "is_default_new", "is_default_reply"}},
      {"RuleDto", util::to_json_text(ru), round_trip(ru),
       {"id", "account_id", "name", "priority", "is_enabled", "match_mode", "conditions", "actions", "stop_processing",
        "hit_count"}},
      {"MessageListPageDto", util::to_json_text(page), round_trip(page), {"items", "total"}},
      {"SearchResponseDto", util::to_json_text(sr), round_trip(sr), {"items", "total", "latency_ms"}},
  };
  for (const auto& c : cases) {
    // Comparing the lists as vectors catches order as well as missing or extra keys. Only
    // top-level keys are seen; those of nested records are not.
    EXPECT_EQ(keys_of(c.json), c.keys) << c.name;
    EXPECT_EQ(c.round, c.json) << c.name;
    // This works because no sample value contains a space. A subject such as "Re: x" put into a
    // record above would fail here although the text is still compact.
    EXPECT_EQ(c.json.find(' '), std::string::npos) << c.name << " is not compact: " << c.json;
  }
  // The one key that is left out rather than written as null.
  EXPECT_NE(util::to_json_text(ru).find(R"("actions":[{"type":"move_folder","folder_id":"f1"},{"type":"mark_read"}])"),
            std::string::npos);
}

// A whole latency keeps its fraction, so 3.0 is written as 3.0 and not as 3, and a reader sees the
// same kind of number each time. JSON has no notation for NaN or infinity, so both come out as
// null.
TEST(StoreRecords, LatencyIsAlwaysANumberWithAFraction) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3.0, R"("latency_ms":3.0})"},
      {0.0, R"("latency_ms":0.0})"},
      {0.125, R"("latency_ms":0.125})"},
      {std::numeric_limits<double>::quiet_NaN(), R"("latency_ms":null})"},
      {std::numeric_limits<double>::infinity(), R"("latency_ms":null})"},
  };
  for (const auto& c : cases) {
    SearchResponseDto r;
    r.latency_ms = c.v;
    const std::string text = util::to_json_text(r);
    // Only the latency part is searched for, which leaves this test independent of the other keys
    // of the response.
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// An entry with a name becomes "name <email>" with both parts trimmed. An entry whose name is
// blank after trimming contributes its e-mail exactly as stored, spaces included. Entries are
// joined with a comma and a space, and an empty list gives an empty line.
TEST(StoreRecords, FlattenList) {
  struct Case {
    std::vector<AddressEntry> entries;
    const char* line;
  };
  // In the second row the blank name leaves "x " as it is, so the joined line reads "x , " before
  // the next entry. The name "Ann" stands in its own literal because a hex escape takes as many
  // hex digits as follow it: written together, the A would be read as part of \xA0.
  const Case cases[] = {
      {{}, ""},
      {{{"Support", "support"}, {"  ", "x "}, {"Équipe", " team "}}, "Support <support>, x , Équipe <team>"},
      {{{"", " a@b "}}, " a@b "},                        // a blank name leaves the e-mail untouched
      {{{"\xC2\xA0" "Ann" "\xE2\x80\x83", "\tann@x\n"}}, "Ann <ann@x>"},  // Unicode white space trimmed
      {{{"A", "a@b"}, {"B", "b@c"}}, "A <a@b>, B <b@c>"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressEntry::flatten_list(c.entries), c.line);
}

// Leniency has limits: a missing name or an unknown key is accepted, but a null where text is
// required, a repeated key or a missing required key is refused.
TEST(StoreRecords, AddressAndAttachmentReadersAreLenientWhereThePagesNeedIt) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The e-mail is the one required key. An absent name is fine while a null name is not, so a
  // caller has to leave the key out. The array form gives the values in key order, name first.
  const Case addresses[] = {
      {R"({"email":"a@b"})", true},
      {R"({"name":"A","email":"a@b","extra":1})", true},
      {R"(["A","a@b"])", true},
      {R"({"name":"A"})", false},
      {R"({"name":null,"email":"a@b"})", false},
      {R"({"email":"a@b","email":"c@d"})", false},
      {R"({"Email":"a@b"})", false},  // keys are case-sensitive
  };
  for (const auto& c : addresses) EXPECT_EQ(util::from_json_text<AddressEntry>(c.json).ok(), c.ok) << c.json;
  // An absent name reads as empty text, which flatten_list then treats as a blank name.
  EXPECT_EQ(util::from_json_text<AddressEntry>(R"({"email":"a@b"})")->name, "");

  // The file name alone is enough. The other fields take their defaults, and the ones that may be
  // absent are written back as null.
  auto only_name = util::from_json_text<AttachmentDto>(R"({"filename":"photo.jpg"})");
  ASSERT_TRUE(only_name);
  EXPECT_EQ(util::to_json_text(*only_name),
            R"({"id":"","message_id":"","part_id":"","content_id":null,"filename":"photo.jpg","mime_type":"",)"
            R"("size_bytes":0,"is_inline":false,"sha256_hex":null,"local_blob_relpath":null,"is_downloaded":false,)"
            R"("local_path":null})");
  // Null is accepted for content_id, which may be absent, but not for is_inline, which has to be a
  // real boolean when the key is present. A negative size is refused rather than wrapped or set to
  // zero.
  const Case attachments[] = {
      {R"({"filename":"a","size_bytes":10,"mime_type":"image/png","local_path":"/home/u/a.png"})", true},
      {R"({"filename":"a","content_id":null})", true},
      {R"({"size_bytes":10})", false},
      {R"({"filename":"a","size_bytes":-1})", false},
      {R"({"filename":"a","is_inline":null})", false},
      {R"({"filename":"a","is_inline":"yes"})", false},
  };
  for (const auto& c : attachments) EXPECT_EQ(util::from_json_text<AttachmentDto>(c.json).ok(), c.ok) << c.json;
  // One bad element makes the whole list unreadable.
  EXPECT_FALSE(util::from_json_text<std::vector<AttachmentDto>>(R"([{"filename":"a"},{"size_bytes":1}])"));
}

// An action needs only its type, whereas a condition needs all three of its values. The error
// texts are compared word for word, so changing the reader's wording breaks this test.
TEST(StoreRecords, RuleElementsReadTheirOwnWay) {
  // A null folder reads the same as no folder, and writing the action again drops the key, so the
  // text does not come back as it was given.
  auto a = util::from_json_text<RuleAction>(R"({"type":"move_folder","folder_id":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->folder_id, std::nullopt);
  EXPECT_EQ(util::to_json_text(*a), R"({"type":"move_folder"})");
  // The array may stop after the type, because the folder that would follow can be absent.
  EXPECT_TRUE(util::from_json_text<RuleAction>(R"(["archive"])"));
  // Keys are matched by name, so their order in an object is free; only the array form depends on
  // position.
  EXPECT_TRUE(util::from_json_text<RuleCondition>(R"({"value":"x","op":"contains","field":"subject"})"));
  EXPECT_FALSE(util::from_json_text<RuleCondition>(R"({"field":"subject","op":"contains"})"));
  // Refusals name the record they expected, as the rule commands show them.
  EXPECT_EQ(util::from_json_text<RuleCondition>(R"("subject")").error(),
            R"(invalid type: string "subject", expected struct RuleCondition)");
  // Too many elements are refused, not ignored: the message gives the length found, 4, against the
  // 3 expected.
  EXPECT_EQ(util::from_json_text<RuleCondition>(R"(["subject","contains","x",1])").error(),
            "invalid length 4, expected struct RuleCondition with 3 elements");
  EXPECT_EQ(util::from_json_text<RuleAction>("7").error(), "invalid type: integer `7`, expected struct RuleAction");
  EXPECT_EQ(util::from_json_text<std::vector<RuleAction>>(R"([{"type":"archive"},true])").error(),
            "invalid type: boolean `true`, expected struct RuleAction");
}

namespace {

// The record written as a JSON array of its values in key order, read back and
// written again as an object.
template <class T>
std::string through_array_form(const T& v) {
  // The written object is the source of the order: its values are taken as they come, so the array
  // form follows the same key order that the tests above pin.
  auto object = util::parse_json_strict(util::to_json_text(v));
  EXPECT_TRUE(object);
  util::Json values = util::Json::array();
  // Iterating a JSON object this way yields its values without their keys. Absent optional fields
  // were written as null and so keep their place; if one were omitted, the values after it would
  // shift. Nested records stay objects, since only the outer level is flattened.
  for (const auto& item : *object) values.push_back(item);
  auto back = util::from_json_text<T>(util::dump_json(values));
  EXPECT_TRUE(back) << (back ? "" : back.error());
  return back ? util::to_json_text(*back) : std::string();
}

}  // namespace

// Optional fields are given values here, such as content_id, sent_at and signature_id, so that a
// value read into the wrong position shows up in the text written afterwards.
TEST(StoreRecords, EveryRecordReadsItsArrayFormInKeyOrder) {
  AccountDto acc;
  acc.id = "a1";
  acc.imap_port = 993;
  acc.last_sync_at = 5;
  acc.is_enabled = true;
  FolderDto fo;
  fo.remote_name = "INBOX";
  fo.sort_order = 3;
  AttachmentDto att;
  att.filename = "f.pdf";
  att.size_bytes = 12;
  att.content_id = "c1";
  MessageSummaryDto sum;
  sum.subject = "Bonjour";
  sum.to = {{"Ann", "ann@x"}};
  sum.sent_at = 7;
  MessageDetailDto det;
  det.references = {"<a@b>"};
  det.attachments = {att};
  det.kesto_document_id = "k";
  DraftDto dr;
  dr.cc = {{"", "c@d"}};
  dr.signature_id = "s";
  OutboxItemDto ob;
  ob.attempts = 2;
  ob.in_reply_to = "<r@x>";
  ContactDto ct;
  ct.account_id = "acc";
  ct.is_vip = true;
  SignatureDto sg;
  sg.name = "Pro";
  RuleDto ru;
  ru.priority = 4;
  ru.conditions = {{"subject", "contains", "facture"}};
  MessageListPageDto page;
  // The pages carry the filled summary, so a value lost inside a list element would be noticed
  // too.
  page.items = {sum};
  page.total = 1;
  SearchResponseDto sr;
  sr.items = {sum};
  sr.total = 1;
  sr.latency_ms = 0.5;
  const struct {
    const char* name;
    std::string object;
    std::string from_array;
  } cases[] = {
      {"AddressEntry", util::to_json_text(AddressEntry{"Ann", "ann@x"}), through_array_form(AddressEntry{"Ann", "ann@x"})},
      {"AccountDto", util::to_json_text(acc), through_array_form(acc)},
      {"FolderDto", util::to_json_text(fo), through_array_form(fo)},
      {"AttachmentDto", util::to_json_text(att), through_array_form(att)},
      {"MessageSummaryDto", util::to_json_text(sum), through_array_form(sum)},
      {"MessageDetailDto", util::to_json_text(det), through_array_form(det)},
      {"DraftDto", util::to_json_text(dr), through_array_form(dr)},
      {"OutboxItemDto", util::to_json_text(ob), through_array_form(ob)},
      {"ContactDto", util::to_json_text(ct), through_array_form(ct)},
      {"SignatureDto", util::to_json_text(sg), through_array_form(sg)},
      {"RuleDto", util::to_json_text(ru), through_array_form(ru)},
      {"MessageListPageDto", util::to_json_text(page), through_array_form(page)},
      {"SearchResponseDto", util::to_json_text(sr), through_array_form(sr)},
  };
  // A record whose array form was refused has an empty from_array, so it fails here under its name
  // besides the error already reported by the helper.
  for (const auto& c : cases) EXPECT_EQ(c.from_array, c.object) << c.name;
}
