// Signatures, rules, contacts and drafts through the IPC host: the real router,
// argument decoding and events.
#include <gtest/gtest.h>

#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using util::Json;

namespace {

// Drives the mail commands for signatures, drafts, rules and contacts against a host running over
// a seeded store, and checks answers, refusals and emitted events. SetUp writes two accounts and
// one inbox message to the database file, then starts the host on that directory; TearDown
// requires it to finish with 0. Tests tell two kinds of refusal apart: a plain string when the
// arguments cannot be decoded, and an object with code, message_fr and retryable when the command
// itself fails. Events pile up in the host until take_events drains them, so where a test calls it
// decides which commands are counted.
class ComposerData : public testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    {
      // The store lives only in this block, so this handle is gone before the host starts on the
      // same file. Rows go in parents first (account, folder, message), since the store enforces
      // foreign keys.
      auto db = pm_test::open_store(data_ + "/mail.sqlite3");
      pm_test::seed_account(*db, "acc-1", "a@example.test");
      pm_test::seed_account(*db, "acc-2", "b@example.test");
      pm_test::seed_folder(*db, "inbox-1", "acc-1", "INBOX", "inbox");
      pm_test::seed_folder(*db, "drafts-1", "acc-1", "Drafts", "drafts");
      pm_test::seed_message(*db, "m-1", "acc-1", "inbox-1", 1, "Bonjour");
    }
    // Must come after the seeding block: the host works on the data directory that block has just
    // filled.
    host_ = std::make_unique<pm_test::IpcHostSession>(data_);
  }
  // A host that ends with anything but 0 fails the test here, even when its own checks all passed.
  void TearDown() override { EXPECT_EQ(host_->finish(), 0); }

  // Builds the whole error object, so comparing with it pins the code, the exact French text and
  // the retryable flag together; an extra or missing key fails too.
  static Json validation(const std::string& text) {
    return Json{{"code", "VALIDATION"}, {"message_fr", text}, {"retryable", false}};
  }
  // Keeps the order of the list, so comparing the result also checks how the command sorts.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x["id"].get<std::string>());
    return out;
  }

  // Declared before host_ and so destroyed after it: the directory outlives the session that uses
  // it.
  pm_test::TempDir tmp_;
  std::string data_;
  std::unique_ptr<pm_test::IpcHostSession> host_;
};

}  // namespace

TEST_F(ComposerData, SignaturesBuildHtmlFromTextKeepOneDefaultPerScopeAndListByScope) {
  auto& h = *host_;
  // The name is trimmed, while the text is escaped before its line break becomes a br tag; in the
  // other order the tag itself would be escaped.
  auto built = h.value("mail_save_signature", {{"name", "  Pro "}, {"body_text", "a & b\nc<d>"}, {"account_id", "acc-1"}});
  EXPECT_EQ(built["body_html"], "<p>a &amp; b<br>c&lt;d&gt;</p>");
  EXPECT_EQ(built["name"], "Pro");
  EXPECT_EQ(built["is_default_new"], false);
  // Compares the keys in the order they are answered, so moving a field fails here even if its
  // value is right. Id before account_id also shows that keys are not sorted by name.
  EXPECT_EQ(std::vector<std::string>({"id", "account_id", "name", "body_html", "body_text", "is_default_new",
                                      "is_default_reply"}),
            [&] {
              std::vector<std::string> k;
              for (auto it = built.begin(); it != built.end(); ++it) k.push_back(it.key());
              return k;
            }());
  // An explicit empty body_html is kept as given; only an absent or null one is built from
  // body_text, as the next case shows.
  EXPECT_EQ(h.value("mail_save_signature", {{"name", "Vide"}, {"body_text", "x"}, {"body_html", ""}})["body_html"], "");
  EXPECT_EQ(h.value("mail_save_signature", {{"name", "Nul"}, {"body_text", "x\r\n\"y\""}, {"body_html", nullptr}})
                ["body_html"],
            "<p>x\n<br>&quot;y&quot;</p>")
      << "the carriage return and the quotes stay (the store's sanitiser then normalises them)";

  // Saving with the returned id updates the same signature.
  auto again = h.value("mail_save_signature", {{"id", built["id"]}, {"name", "Pro"}, {"body_text", "b"},
                                               {"account_id", "acc-1"}, {"is_default_new", true}});
  EXPECT_EQ(again["id"], built["id"]);
  EXPECT_EQ(again["body_html"], "<p>b</p>");

  // A second default of the same account takes over; a global default clears nothing.
  auto second = h.value("mail_save_signature",
                        {{"name", "Autre"}, {"body_text", "c"}, {"account_id", "acc-1"}, {"is_default_new", true}});
  // Saved after the account's own default, so the loop below can show that both still hold the
  // flag: a default only displaces another of the same scope.
  auto global = h.value("mail_save_signature", {{"name", "Globale"}, {"body_text", "g"}, {"is_default_new", true}});
  auto other = h.value("mail_save_signature",
                       {{"name", "Compte 2"}, {"body_text", "o"}, {"account_id", "acc-2"}, {"is_default_reply", true}});
  auto mine = h.value("mail_list_signatures", {{"account_id", "acc-1"}});
  for (const auto& s : mine) {
    // The first signature was made default by its second save and lost the flag to this one, so
    // exactly two of the five listed are expected to carry it.
    bool expected_default = s["id"] == second["id"] || s["id"] == global["id"];
    EXPECT_EQ(s["is_default_new"], expected_default) << s.dump();
    EXPECT_NE(s["id"], other["id"]) << "another account's signature is not listed";
  }
  // Four belong to the account or to no account besides the global default: Pro, Vide, Nul and
  // Autre. With Globale that makes 5; the unfiltered list adds Compte 2 for 6.
  EXPECT_EQ(mine.size(), 5u);
  EXPECT_EQ(h.value("mail_list_signatures").size(), 6u);

  // A blank name is refused before the store; the list is unchanged.
  EXPECT_EQ(h.error("mail_save_signature", {{"name", " \t "}, {"body_text", "x"}}),
            validation("Le nom de la signature est requis."));
  // A missing body_text is a decoding refusal, hence a string, unlike the blank name above, which
  // decodes and is then refused with a VALIDATION object.
  EXPECT_TRUE(h.error("mail_save_signature", {{"name", "Sans texte"}}).is_string());
  EXPECT_EQ(h.value("mail_list_signatures").size(), 6u);

  // Deleting an id that names nothing still answers ok and removes nothing: the count below falls
  // from 6 to 5 for the one real deletion.
  EXPECT_EQ(h.value("mail_delete_signature", {{"signature_id", "inconnue"}}), Json({{"ok", true}}));
  EXPECT_EQ(h.value("mail_delete_signature", {{"signature_id", other["id"]}}), Json({{"ok", true}}));
  EXPECT_EQ(h.value("mail_list_signatures").size(), 5u);
  EXPECT_TRUE(h.error("mail_delete_signature").is_string());
  EXPECT_TRUE(h.take_events().empty()) << "signature commands emit nothing";
}

TEST_F(ComposerData, DraftsAreCreatedReplacedAndCountedWithOneEventEach) {
  auto& h = *host_;
  // Only account_id is given; the checks below pin what the other fields default to.
  auto first = h.value("mail_save_draft", {{"account_id", "acc-1"}});
  EXPECT_EQ(first["compose_mode"], "new");
  EXPECT_EQ(first["to"], Json::array());
  EXPECT_EQ(first["subject"], "");
  EXPECT_EQ(first["attachments"], Json::array());
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_EQ((--first.end()).key(), "updated_at");
  auto ev = h.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "mail:folder-counts");
  // The count of 1 matches the single message seeded in the inbox; the new draft does not add to
  // it.
  EXPECT_EQ(ev[0].payload, Json({{"unified_unread", 1}}));

  // The returned id replaces the same draft; extra keys the page sends are ignored.
  Json attachment = {{"filename", "plan.pdf"}, {"local_path", "/home/u/plan.pdf"}, {"size_bytes", 12}};
  auto second = h.value("mail_save_draft", {{"id", first["id"]},
                                            {"account_id", "acc-1"},
                                            {"to", Json::array({{{"email", "x@example.test"}}})},
                                            {"subject", "Devis"},
                                            {"in_reply_to", "<a@b>"},
                                            {"references", Json::array({"<a@b>"})},
                                            {"attachments", Json::array({attachment})},
                                            {"signature_id", "nulle-part"},
                                            {"reply_to_message_id", "m-1"}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["subject"], "Devis");
  // A recipient without a name is accepted and answered with an empty one, whereas one without an
  // email is refused further down.
  EXPECT_EQ(second["to"], Json::array({{{"name", ""}, {"email", "x@example.test"}}}));
  EXPECT_EQ(second["attachments"][0]["local_path"], "/home/u/plan.pdf");
  EXPECT_EQ(second["attachments"][0]["size_bytes"], 12);
  EXPECT_TRUE(second["signature_id"].is_null()) << "a dangling signature id is dropped";
  EXPECT_EQ(second["reply_to_message_id"], "m-1");
  EXPECT_FALSE(second.contains("in_reply_to"));
  EXPECT_FALSE(second.contains("references"));
  EXPECT_EQ(h.take_events().size(), 1u);

  // An id that names nothing creates a draft under exactly that id.
  EXPECT_EQ(h.value("mail_save_draft", {{"id", " mon-brouillon "}, {"account_id", "acc-1"}})["id"], " mon-brouillon ");
  // A blank id counts as none and gets a generated one, though a non-blank id is kept with its
  // surrounding spaces.
  EXPECT_NE(h.value("mail_save_draft", {{"id", "  "}, {"account_id", "acc-1"}})["id"], "  ");
  // Drops the events of the two saves just above, so that the count after the loop covers its five
  // saves alone.
  h.take_events();

  struct Mode {
    Json given;
    const char* stored;
  };
  // Modes are matched exactly and anything unrecognised falls back to new instead of being
  // refused: the capital in Reply is enough to lose the mode.
  for (const Mode& m : {Mode{"reply_all", "reply_all"}, Mode{"forward", "forward"}, Mode{"Reply", "new"},
                        Mode{"transfer", "new"}, Mode{nullptr, "new"}}) {
    EXPECT_EQ(h.value("mail_save_draft", {{"account_id", "acc-1"}, {"compose_mode", m.given}})["compose_mode"],
              m.stored)
        << m.given.dump();
  }
  EXPECT_EQ(h.take_events().size(), 5u) << "one counts event per successful save";

  // Unknown account: the store's foreign-key text, no event.
  auto err = h.error("mail_save_draft", {{"account_id", "personne"}});
  // The same foreign-key failure is INTERNAL and retryable for a draft, but VALIDATION for a rule
  // in the next test.
  EXPECT_EQ(err["code"], "INTERNAL");
  EXPECT_EQ(err["retryable"], true);
  EXPECT_NE(err["message_fr"].get<std::string>().find("FOREIGN KEY"), std::string::npos) << err.dump();
  // Undecodable records are refused by the frame, naming the key.
  for (const Json& bad : {Json{{"account_id", "acc-1"}, {"to", Json::array({{{"name", "x"}}})}},
                          Json{{"account_id", "acc-1"}, {"attachments", Json::array({{{"mime_type", "a/b"}}})}},
                          Json{{"subject", "x"}}}) {
    auto refusal = h.error("mail_save_draft", bad);
    ASSERT_TRUE(refusal.is_string()) << bad.dump();
  }
  EXPECT_TRUE(h.take_events().empty());
}

TEST_F(ComposerData, RulesTakeDefaultsAndEveryStoreFailureOfASaveIsValidation) {
  auto& h = *host_;
  Json cond = Json::array({{{"field", "from_email"}, {"op", "contains"}, {"value", "boss"}}});
  Json act = Json::array({{{"type", "mark_read"}}});
  auto rule = h.value("mail_save_rule", {{"name", "Chef"}, {"conditions", cond}, {"actions", act}});
  EXPECT_EQ(rule["priority"], 100);
  EXPECT_EQ(rule["is_enabled"], true);
  EXPECT_EQ(rule["match_mode"], "all");
  EXPECT_EQ(rule["stop_processing"], true);
  EXPECT_TRUE(rule["account_id"].is_null());
  EXPECT_EQ(rule["hit_count"], 0);
  EXPECT_EQ(rule["actions"], act) << "an action without folder leaves the key out";

  // Saves over the same rule with an account, which moves it from global to acc-1; the listings
  // below depend on that. A null priority is taken as absent and gives 100.
  auto off = h.value("mail_save_rule", {{"id", rule["id"]},
                                        {"account_id", "acc-1"},
                                        {"name", "Chef"},
                                        {"priority", nullptr},
                                        {"is_enabled", false},
                                        {"stop_processing", false},
                                        {"conditions", cond},
                                        {"actions", act}});
  EXPECT_EQ(off["id"], rule["id"]);
  EXPECT_EQ(off["priority"], 100);
  EXPECT_EQ(off["is_enabled"], false);
  EXPECT_EQ(off["stop_processing"], false);
  auto early = h.value("mail_save_rule", {{"name", "Tot"}, {"priority", -5}, {"account_id", "acc-2"},
                                          {"conditions", cond}, {"actions", act}});
  // The first rule now belongs to acc-1, so acc-2 sees only its own.
  EXPECT_EQ(ids(h.value("mail_list_rules", {{"account_id", "acc-2"}})), std::vector<std::string>({early["id"]}));
  // A blank account_id filters nothing, so both rules come back, lowest priority number first: -5
  // before 100.
  EXPECT_EQ(ids(h.value("mail_list_rules", {{"account_id", " "}})),
            std::vector<std::string>({early["id"], rule["id"]}));

  // Unlike a draft's compose_mode, an unknown match_mode is refused, and the check is
  // case-sensitive.
  EXPECT_EQ(h.error("mail_save_rule", {{"name", "x"}, {"match_mode", "ANY"}, {"conditions", cond}, {"actions", act}}),
            validation("Mode de correspondance invalide : ANY"));
  EXPECT_EQ(h.error("mail_save_rule", {{"name", "x"}, {"conditions", Json::array()}, {"actions", act}}),
            validation("Ajoutez au moins une condition a la regle."));
  auto unknown_account =
      h.error("mail_save_rule", {{"name", "x"}, {"account_id", "personne"}, {"conditions", cond}, {"actions", act}});
  EXPECT_EQ(unknown_account["code"], "VALIDATION");
  EXPECT_NE(unknown_account["message_fr"].get<std::string>().find("FOREIGN KEY"), std::string::npos);

  auto missing = h.error("mail_save_rule", {{"name", "x"},
                                            {"conditions", Json::array({{{"field", "from_email"}, {"op", "contains"}}})},
                                            {"actions", act}});
  ASSERT_TRUE(missing.is_string());
  // The decoding refusal must name both the argument and the key missing inside it, here the
  // condition's value.
  EXPECT_NE(missing.get<std::string>().find("`conditions`"), std::string::npos) << missing;
  EXPECT_NE(missing.get<std::string>().find("value"), std::string::npos) << missing;
  EXPECT_TRUE(h.error("mail_save_rule", {{"name", "x"}, {"conditions", cond}, {"actions", Json::array({Json::object()})}})
                  .is_string());

  EXPECT_EQ(h.value("mail_delete_rule", {{"rule_id", "inconnue"}}), Json({{"ok", true}}));
  EXPECT_EQ(h.value("mail_delete_rule", {{"rule_id", early["id"]}}), Json({{"ok", true}}));
  // One rule left also proves that none of the refused saves above stored anything.
  EXPECT_EQ(h.value("mail_list_rules").size(), 1u);

  // A database failure: a save is still VALIDATION, a list INTERNAL.
  {
    // A second connection changes the schema while the host is running. The block ends before the
    // next command, so this handle is not held during it.
    auto db = pm_test::open_store(data_ + "/mail.sqlite3");
    ASSERT_TRUE(pm_test::sql_exec(*db, "ALTER TABLE rules RENAME TO rules_gone"));
  }
  auto save_err = h.error("mail_save_rule", {{"name", "x"}, {"conditions", cond}, {"actions", act}});
  EXPECT_EQ(save_err["code"], "VALIDATION");
  EXPECT_EQ(save_err["retryable"], false);
  EXPECT_NE(save_err["message_fr"].get<std::string>().find("rules"), std::string::npos) << save_err.dump();
  auto list_err = h.error("mail_list_rules");
  EXPECT_EQ(list_err["code"], "INTERNAL");
  EXPECT_EQ(list_err["retryable"], true);
  EXPECT_TRUE(h.take_events().empty());
}

TEST_F(ComposerData, ContactsAreSavedManuallyMergedByAddressAndSearchedWithClampedLimits) {
  auto& h = *host_;
  auto c1 = h.value("mail_save_contact",
                    {{"email", " Jean.DUPONT@Example.CH "}, {"display_name", "Jean"}, {"company", "Dupont SA"},
                     {"is_vip", true}});
  EXPECT_EQ(c1["email"], "jean.dupont@example.ch");
  EXPECT_EQ(c1["source"], "manual");
  EXPECT_TRUE(c1["account_id"].is_null());
  // No id is given, so the normalised address finds the stored contact and the save merges into it
  // instead of creating a second one.
  auto c2 = h.value("mail_save_contact", {{"email", " Jean.DUPONT@Example.CH "}, {"company", ""}, {"phone", "021"}});
  EXPECT_EQ(c2["id"], c1["id"]);
  EXPECT_EQ(c2["company"], "Dupont SA") << "an empty text keeps the stored one on a merge";
  EXPECT_EQ(c2["phone"], "021");
  EXPECT_EQ(c2["is_vip"], false) << "an absent flag is false";

  // By id, an empty text empties the field.
  auto c3 = h.value("mail_save_contact", {{"id", c1["id"]}, {"email", "jean.dupont@example.ch"}, {"phone", ""}});
  EXPECT_EQ(c3["phone"], "");
  // An id that names nothing, for a new address, creates the contact under that id.
  EXPECT_EQ(h.value("mail_save_contact", {{"id", "c-fixe"}, {"email", "fixe@example.test"}})["id"], "c-fixe");

  EXPECT_EQ(h.error("mail_save_contact", {{"email", "sans-arobase"}}),
            validation("Adresse e-mail du contact invalide."));
  // The address already belongs to the first contact, so moving c-fixe onto it must fail rather
  // than merge the two.
  auto taken = h.error("mail_save_contact", {{"id", "c-fixe"}, {"email", "jean.dupont@example.ch"}});
  EXPECT_EQ(taken["code"], "VALIDATION") << "a database refusal of a save is a validation error";
  EXPECT_TRUE(h.error("mail_save_contact", {{"email", "x@example.test"}, {"is_vip", "oui"}}).is_string());

  // With Jean this makes 59 contacts matching dupont, more than the cap of 50, so each size below
  // comes from the limit and not from a lack of matches.
  for (int i = 0; i < 58; ++i)
    h.value("mail_save_contact", {{"email", "p" + std::to_string(i) + "@example.test"}, {"display_name", "Dupont " + std::to_string(i)}});
  struct Limit {
    Json limit;
    std::size_t count;
  };
  // Absent gives 10, 0 is raised to 1, 6 is kept and 500 is lowered to 50. The query is also
  // trimmed and matched without regard to case.
  for (const Limit& l : {Limit{nullptr, 10}, Limit{0, 1}, Limit{6, 6}, Limit{500, 50}}) {
    Json args = {{"query", " DUPONT "}};
    if (!l.limit.is_null()) args["limit"] = l.limit;
    auto found = h.value("mail_search_contacts", args);
    EXPECT_EQ(found.size(), l.count) << l.limit.dump();
  }
  EXPECT_EQ(h.value("mail_search_contacts", {{"query", "JEAN.dupont"}})[0]["id"], c1["id"]);
  // Clamping applies only to whole numbers from zero up; a negative, a fraction or a numeric
  // string is refused at decoding.
  for (const Json& bad : {Json(-1), Json(1.5), Json("10")})
    EXPECT_TRUE(h.error("mail_search_contacts", {{"query", "x"}, {"limit", bad}}).is_string()) << bad.dump();

  // Jean, c-fixe and the 58 from the loop make 60: the merged save and the refused ones added no
  // contact.
  EXPECT_EQ(h.value("mail_list_contacts").size(), 60u);
  EXPECT_EQ(h.value("mail_list_contacts", {{"filter", "  "}}).size(), 60u);
  EXPECT_EQ(h.value("mail_list_contacts", {{"filter", nullptr}}).size(), 60u);
  // 59 contacts match, yet 50 come back: a filtered list is capped, while the unfiltered one above
  // returned all 60.
  EXPECT_EQ(h.value("mail_list_contacts", {{"filter", "dupont"}}).size(), 50u);

  EXPECT_EQ(h.value("mail_delete_contact", {{"contact_id", "inconnu"}}), Json({{"ok", true}}));
  EXPECT_EQ(h.value("mail_delete_contact", {{"contact_id", "c-fixe"}}), Json({{"ok", true}}));
  EXPECT_EQ(h.value("mail_list_contacts").size(), 59u);
  // Nothing drained the events earlier in this test, so this covers all its saves, searches and
  // deletions.
  EXPECT_TRUE(h.take_events().empty());
}
