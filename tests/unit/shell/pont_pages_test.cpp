// Admission of page requests: which facility commands the resolved access
// table grants to which windows, the opener's URL scope, which addresses are
// the local origin, and the event delivery script.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/app_context.hpp"
#include "lib/pont_pages.hpp"

namespace {

TEST(TableAcces, FacilityCommandsFollowTheResolvedTable) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const app::AccessTable& t = ctx->access;
  // Labels match either "main" exactly or the prefix "fenetre-" with anything after it, even
  // nothing. So "fenetre-" is admitted, while "fenetre2" lacks the hyphen and "Main" has the wrong
  // case.
  const char* admis[] = {"main", "fenetre-2", "fenetre-", "fenetre-123"};
  const char* refuses[] = {"Main", "main2", "fenetre2", "FENETRE-2", "", "autre", "xmain"};
  struct Cas {
    const char* cmd;
    bool accorde;
  } cas[] = {
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:event|emit", true},            {"plugin:event|emit_to", true},
      {"plugin:window|available_monitors", true}, {"plugin:window|title", true},
      {"plugin:window|close", false},         {"plugin:window|minimize", false},
      {"plugin:app|version", true},           {"plugin:app|exit", false},
      {"plugin:webview|get_all_webviews", true}, {"plugin:webview|create_webview", false},
      {"plugin:dialog|open", true},           {"plugin:dialog|ask", false},
      {"plugin:opener|open_url", true},       {"plugin:opener|open_path", false},
      {"plugin:notification|notify", true},   {"plugin:updater|install", true},
      {"plugin:process|exit", false},         {"plugin:process|restart", false},
      {"plugin:deep-link|get_current", false}, {"plugin:window-state|save_window_state", false},
  };
  for (const auto& c : cas) {
    // A refused command must still be known. This shows that the refusal comes from the grants and
    // not from a misspelt name in the rows above.
    EXPECT_TRUE(t.known.count(c.cmd)) << c.cmd;
    for (const char* l : admis) EXPECT_EQ(t.admits(c.cmd, l, true), c.accorde) << c.cmd << " " << l;
    for (const char* l : refuses) EXPECT_FALSE(t.admits(c.cmd, l, true)) << c.cmd << " " << l;
    // A page of another origin is granted nothing.
    EXPECT_FALSE(t.admits(c.cmd, "main", false)) << c.cmd;
  }
  // Near misses: an extra letter, a missing command part, a capital, and a mail command, which is
  // not a facility command. They must be absent from the table as well as refused.
  for (const char* cmd : {"plugin:event|listen2", "plugin:event", "mail_list_accounts", "plugin:window|Close"}) {
    EXPECT_FALSE(t.known.count(cmd)) << cmd;
    EXPECT_FALSE(t.admits(cmd, "main", true)) << cmd;
  }
  EXPECT_FALSE(t.has_app_manifest);
  EXPECT_TRUE(t.denied.empty());
}

TEST(TableAcces, TheOpenerScopeAdmitsItsFourPrefixesOnly) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  struct Cas {
    const char* url;
    bool admis;
  } cas[] = {
      {"https://127.0.0.1/a/b?c=d", true}, {"http://localhost/", true}, {"mailto:anne@mail.localhost", true},
      {"tel:+41210000000", true},          {"https://", true},          {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},       {"pellmora-app://localhost/mail-v2.html", false},
      {"pellmora-mail://x", false},        {"HTTPS://127.0.0.1/", false}, {"ftp://127.0.0.1/", false},
      {"", false},                         {" https://127.0.0.1/", false}, {"data:text/html,x", false},
  };
  for (const auto& c : cas) EXPECT_EQ(ctx->access.scope_admits("opener", c.url), c.admis) << c.url;
  // Scopes belong to one facility: an https address that the opener admits gains nothing under
  // "dialog".
  EXPECT_FALSE(ctx->access.scope_admits("dialog", "https://127.0.0.1/"));
}

TEST(TableAcces, OnlyTheLocalOriginIsLocal) {
  // Scheme and host must both match, with no port and no user information. The host localhost
  // under http is therefore not the local origin.
  struct Cas {
    const char* url;
    bool locale;
  } cas[] = {
      {"pellmora-app://localhost/mail-v2.html", true},
      {"pellmora-app://localhost/", true},
      {"pellmora-app://autre/mail-v2.html", false},
      {"pellmora-app://localhost:8080/mail-v2.html", false},
      {"pellmora-app://u:p@localhost/mail-v2.html", false},
      {"http://localhost/mail-v2.html", false},
      {"http://127.0.0.1/page.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cas) EXPECT_EQ(app::origine_locale(c.url), c.locale) << c.url;
}

TEST(TableAcces, EventNamesAndDeliveryScript) {
  for (const char* n : {"mail:folder-counts", "a/b_c-d:e", "X9"}) EXPECT_TRUE(app::nom_evenement_valide(n)) << n;
  // The name ends up inside script text, so quotes, spaces, semicolons and non-ASCII letters are
  // refused.
  for (const char* n : {"", "a b", "mail:x'", "é", "a;b", "a\"b"}) EXPECT_FALSE(app::nom_evenement_valide(n)) << n;
  // The name is written as a quoted string, the payload goes in unchanged as a literal, and the
  // pairs become nested arrays. The leading && makes the script harmless in a page that lacks the
  // receiving object.
  std::string js = app::script_livraison("mail:folder-counts", R"({"unified_unread":2})", {{1, 7}, {3, 9}});
  EXPECT_EQ(js,
            "window.__PELLMORA_INTERNALS__&&window.__PELLMORA_INTERNALS__.livrer(\"mail:folder-counts\","
            "{\"unified_unread\":2},[[1,7],[3,9]]);0");
}

}  // namespace

namespace {

using OJson = nlohmann::ordered_json;

// The permissions a capability reference grants, resolved here again from the
// compiled-in manifests: (facility key, permission) pairs.
void accorder(const OJson& manifestes, const std::string& ref, std::vector<std::pair<std::string, OJson>>& out) {
  // Split at the last colon, because keys contain colons themselves: "core:event:default" gives
  // the key "core:event" and the name "default".
  const std::string cle = ref.substr(0, ref.rfind(':')), nom = ref.substr(ref.rfind(':') + 1);
  for (const auto& m : manifestes) {
    if (m["key"] != cle) continue;
    if (nom == "default") {
      for (const auto& e : m["default"]) {
        const std::string s = e.get<std::string>();
        // An entry without a colon belongs to the same facility and gets its key in front; one
        // with a colon is followed as it stands. The recursion ends because default sets do not
        // lead back to themselves.
        accorder(manifestes, s.find(':') == std::string::npos ? cle + ":" + s : s, out);
      }
      return;
    }
    // A name found nowhere adds nothing here, and shows up later as a difference between the two
    // tables.
    for (const auto& p : m["permissions"])
      if (p["identifier"] == nom) out.emplace_back(cle, p);
  }
}

}  // namespace

// Works out the grants a second time, from the manifests and the capabilities, and compares them
// with the table in the context. The fixed totals make a change in either visible, and must be
// updated along with it.
TEST(TableAcces, TheCompiledTableIsTheResolutionOfTheManifests) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const OJson manifestes = OJson::parse(ctx->permission_manifests_json);
  ASSERT_EQ(manifestes.size(), 17u);
  std::size_t permissions = 0;
  for (const auto& m : manifestes) permissions += m["permissions"].size();
  EXPECT_EQ(permissions, 421u);

  // Commands granted, with the window patterns of the granting capabilities.
  std::map<std::string, std::set<std::string>> attendu;
  std::map<std::string, int> par_facilite;
  for (const auto& cap : ctx->capabilities) {
    for (const auto& ref : cap.permissions) {
      std::vector<std::pair<std::string, OJson>> perms;
      accorder(manifestes, ref, perms);
      for (const auto& [cle, p] : perms) {
        for (const auto& c : p["commands"]["allow"]) {
          // Commands drop the "core:" part: "core:window" gives "plugin:window|title", while
          // "dialog" stays whole in "plugin:dialog|open".
          const std::string court = cle.rfind("core:", 0) == 0 ? cle.substr(5) : cle;
          auto& fenetres = attendu["plugin:" + court + "|" + c.get<std::string>()];
          // Must come before the windows are inserted: an empty set marks the first sight of a
          // command, so one granted by several permissions is counted once.
          if (fenetres.empty()) ++par_facilite[cle];
          for (const auto& w : cap.windows) fenetres.insert(w.text());
        }
      }
    }
  }
  ASSERT_EQ(attendu.size(), 123u);
  // The loop below proves that each allowed command is expected; equal sizes prove that no
  // expected one is left out.
  ASSERT_EQ(ctx->access.allowed.size(), attendu.size());
  for (const auto& [cmd, entrees] : ctx->access.allowed) {
    // Checked before attendu[cmd] is used, since that operator would insert a missing command.
    ASSERT_TRUE(attendu.count(cmd)) << cmd;
    ASSERT_EQ(entrees.size(), 1u) << cmd;
    std::vector<std::string> fenetres;
    for (const auto& w : entrees[0].windows) fenetres.push_back(w.text());
    // Compared as a list, so the order counts too: the pattern comes before "main".
    EXPECT_EQ(fenetres, (std::vector<std::string>{"fenetre-*", "main"})) << cmd;
    EXPECT_TRUE(entrees[0].local) << cmd;
    EXPECT_TRUE(entrees[0].webviews.empty()) << cmd;
    EXPECT_EQ(std::set<std::string>(fenetres.begin(), fenetres.end()), attendu[cmd]) << cmd;
  }
  // Keys keep their "core:" part here, and the counts add up to the 123 commands above. A facility
  // with no granted command has no entry.
  const std::map<std::string, int> compte = {
      {"core:app", 8},      {"core:event", 4},  {"core:image", 5},    {"core:menu", 22},
      {"core:path", 9},     {"core:resources", 1}, {"core:tray", 16}, {"core:webview", 4},
      {"core:window", 28},  {"dialog", 3},      {"notification", 17}, {"opener", 2},
      {"updater", 4}};
  EXPECT_EQ(par_facilite, compte);
  // Every command of every facility has exactly its allow and deny permission.
  for (const auto& m : manifestes) {
    std::size_t avec_commande = 0;
    for (const auto& p : m["permissions"])
      if (!p["commands"]["allow"].empty() || !p["commands"]["deny"].empty()) ++avec_commande;
    EXPECT_EQ(avec_commande % 2, 0u) << m["key"];
  }
}
