// The compiled-in application context.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "lib/app_context.hpp"
#include "util/app_identity.hpp"

namespace {

// Compared byte for byte with the context's policy, so quotes, spacing and directive order all
// count. The three literals join into one string, and the space before each closing quote
// separates the directives there.
const char* kConfiguredCsp =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob:; connect-src pellmora-ipc: http://ipc.localhost; frame-src 'self' data: blob:; "
    "object-src 'none'; form-action 'none'; base-uri 'none'";

TEST(AppContext, CarriesTheIdentityAndVersion) {
  auto ctx = app::build_context();
  // A failed build must end the test here, because the lines below dereference the result. The
  // error text is printed only on failure.
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Pellmora Mail");
  EXPECT_EQ(ctx->version, "2.0.1");
  EXPECT_EQ(ctx->identifier, "ch.pellmora.mail");
  // The same identifier and product name also stand as constants in util::identity; checking both
  // keeps the two places from drifting apart.
  EXPECT_EQ(util::identity::kBundleId, "ch.pellmora.mail");
  EXPECT_EQ(util::identity::kProductName, ctx->product_name);
  EXPECT_EQ(ctx->frontend_dist, "../web");
  EXPECT_EQ(ctx->package.name, "Pellmora Mail");
  EXPECT_EQ(ctx->package.package_name, "pellmora-desktop");
  EXPECT_EQ(ctx->package.version_text, "2.0.1");
  // The parsed form has to agree with the text "2.0.1": three numbers, with the pre-release and
  // build parts empty rather than absent.
  EXPECT_EQ(ctx->package.version.major, 2u);
  EXPECT_EQ(ctx->package.version.minor, 0u);
  EXPECT_EQ(ctx->package.version.patch, 1u);
  EXPECT_EQ(ctx->package.version.pre_release, "");
  EXPECT_EQ(ctx->package.version.build, "");
}

TEST(AppContext, PolicyIsTheTenConfiguredDirectivesInOrder) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->csp, kConfiguredCsp);
  const std::vector<std::string> names = {"default-src", "script-src", "style-src", "font-src", "img-src",
                                          "connect-src", "frame-src", "object-src", "form-action", "base-uri"};
  // Fatal on a mismatch, since the loop and the index below read the parsed list by position.
  ASSERT_EQ(ctx->csp_directives.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ctx->csp_directives[i].name, names[i]);
  // Index 5 is connect-src. Its sources are split at spaces and do not include the directive name.
  EXPECT_EQ(ctx->csp_directives[5].sources, (std::vector<std::string>{"pellmora-ipc:", "http://ipc.localhost"}));
  EXPECT_TRUE(ctx->asset_csp_modification);
}

TEST(AppContext, TwoCapabilitiesGrantTheMainAndNumberedWindows) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  // Must stop on any other count, as both entries are bound by index next.
  ASSERT_EQ(ctx->capabilities.size(), 2u);
  const auto& native = ctx->capabilities[0];
  const auto& updater = ctx->capabilities[1];
  EXPECT_EQ(native.identifier, "local-native");
  EXPECT_EQ(native.permissions, (std::vector<std::string>{"core:default", "dialog:default", "notification:default",
                                                          "opener:default"}));
  EXPECT_EQ(updater.identifier, "local-updater");
  EXPECT_EQ(updater.description, "Auto-updater signe pour distributions directes hors Microsoft Store.");
  EXPECT_EQ(updater.permissions, std::vector<std::string>{"updater:default"});
  // Both capabilities must answer alike: local only, with no remote address, webview or platform
  // restriction listed.
  for (const auto* cap : {&native, &updater}) {
    EXPECT_TRUE(cap->local);
    EXPECT_TRUE(cap->remote_urls.empty());
    EXPECT_TRUE(cap->webviews.empty());
    EXPECT_TRUE(cap->platforms.empty());
    // A label counts as a numbered window even with nothing after the dash. The refused labels
    // show that the whole label is compared with its case: "main2" and "xfenetre-1" merely contain
    // an accepted name.
    for (const char* yes : {"main", "fenetre-1", "fenetre-42", "fenetre-"})
      EXPECT_TRUE(cap->matches_window(yes)) << cap->identifier << " " << yes;
    for (const char* no : {"Main", "main2", "main ", "fenetre1", "Fenetre-1", "xfenetre-1", ""})
      EXPECT_FALSE(cap->matches_window(no)) << cap->identifier << " " << no;
  }
}

TEST(AppContext, PluginConfigurationHoldsDeepLinksAndUpdaterOnly) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  // The ordered variant keeps keys in the order of the text, whereas plain json would sort them
  // and make the order checks below meaningless.
  auto j = nlohmann::ordered_json::parse(ctx->plugin_config_json);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "deep-link");
  EXPECT_EQ(std::next(j.begin()).key(), "updater");
  EXPECT_EQ(ctx->deep_link_schemes, (std::vector<std::string>{"mailto", "pellmora-mail"}));
  ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
  const std::string& ep = ctx->updater.endpoints[0];
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the endpoint begins with https. The next check pins the path at the end and leaves the host
  // open.
  EXPECT_EQ(ep.rfind("https://", 0), 0u);
  EXPECT_EQ(ep.substr(ep.size() - std::string("/dl/desktop/mail/latest.json").size()),
            "/dl/desktop/mail/latest.json");
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx->updater.windows_install_mode, "passive");
}

TEST(AppContext, DefaultWindowIconIsTheFirstPngAsRgba) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                  "icons/icon.icns", "icons/icon.ico", "icons/icon.png"}));
  const auto& icon = ctx->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each give 4096. This is fatal so that the byte reads below stay in
  // range.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The corner is the dark blue field, opaque.
  EXPECT_EQ(icon.rgba[0], 0x12);
  EXPECT_EQ(icon.rgba[1], 0x3A);
  EXPECT_EQ(icon.rgba[2], 0x63);
  EXPECT_EQ(icon.rgba[3], 0xFF);
}

TEST(AppContext, BuildsOnAThreadWithAnEightMebibyteStack) {
  // The builder's own thread is not observable from outside; check the figure and
  // that the threaded form gives the same context.
  EXPECT_EQ(app::kContextThreadStack, 8388608u);
  auto ctx = app::build_context_on_own_thread();
  // The threaded form yields a pointer-like value inside the result, hence the double dereference
  // in the checks that follow.
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ((*ctx)->identifier, "ch.pellmora.mail");
  ASSERT_NE((*ctx)->assets, nullptr);
  EXPECT_EQ((*ctx)->resolve("pellmora-app://localhost/mail-v2.html").status, 200);
}

TEST(AppContextDeathTest, AThreadThatCannotStartEndsWithItsOwnLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitiser needs more address space than the limit below leaves";
#endif
  // The threadsafe style runs the statement in a freshly started copy of the test program, so the
  // lowered limit never touches the process running the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Leave the process too little address space for an 8 MiB stack.
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first field of statm is the total virtual size in pages. A failed read leaves 0,
          // which is turned into exit code 7 below.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit r{};
        r.rlim_cur = r.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(7);
        app::contexte_ou_sortie();
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack\n$");
}

TEST(SemVer, ParsesStrictly) {
  auto v = app::parse_semver("1.20.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  // Besides missing or extra parts, this covers leading zeros ("02", "-01"), empty identifiers
  // after "-", "+" or between dots, a "v" prefix, surrounding space and non-ASCII letters.
  for (const char* bad : {"", "2", "2.0", "2.0.1.4", "02.0.1", "2.0.01", "2.0.1-", "2.0.1+", "2.0.1-01",
                          "2.0.1-a..b", "v2.0.1", "2.0.x", " 2.0.1", "2.0.1-é"})
    EXPECT_FALSE(app::parse_semver(bad)) << bad;
  // "0a" is alphanumeric, so the leading-zero rule for numeric pre-release identifiers does not
  // apply, and build identifiers may start with zeros.
  EXPECT_TRUE(app::parse_semver("2.0.1-0a+001"));
}

TEST(GlobPattern, MatchesWholeLabelsAndRefusesBrokenPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A star may match nothing and also runs across "/", while "?" needs exactly one character. In
  // "w[]]" the first "]" is a member of the set and the second closes it.
  for (const Case& c : std::vector<Case>{{"fenetre-*", "fenetre-", true},
                                         {"fenetre-*", "fenetre-12", true},
                                         {"fenetre-*", "fenetre-1/x", true},
                                         {"*", "", true},
                                         {"a*b*c", "aXbYc", true},
                                         {"a*b*c", "aXbY", false},
                                         {"w?n", "win", true},
                                         {"w?n", "wn", false},
                                         {"w[0-9]", "w7", true},
                                         {"w[!0-9]", "w7", false},
                                         {"w[]]", "w]", true},
                                         {"main", "main", true},
                                         {"main", "MAIN", false}}) {
    auto g = app::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " " << c.label;
  }
  // An unclosed set, a closing bracket without an opening one and a backslash with nothing to
  // escape fail at compile time, before any label is tried.
  for (const char* bad : {"w[0-9", "w]", "trailing\\"}) EXPECT_FALSE(app::GlobPattern::compile(bad)) << bad;
}

}  // namespace
