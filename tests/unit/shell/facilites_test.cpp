/*
 * Covers the registration of platform facilities and the storage of window geometry.
 * enregistrer_facilites takes a struct of shared pointers, some of which may be empty, and fills a
 * registry in an order of its own, whatever order the fields were set in. The window state tests
 * write through one WindowStateFile and read through a fresh one, so that what they compare has
 * been through the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "lib/facilites.hpp"
#include "lib/fenetres.hpp"
#include "platform/deep_links.hpp"
#include "platform/scripted_facilities.hpp"
#include "platform/window_state_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::FacilityKind;

struct FakeInstance : platform::SingleInstance {};
using FakeOpener = platform::RecordingOpener;
using FakeDialogs = platform::ScriptedDialogs;
// notify is overridden only so that the type can be instantiated; the tests look at the
// registration order and send nothing.
struct FakeNotifications : platform::Notifications {
  void notify(const std::string&, const std::string&) override {}
};

TEST(Facilites, RegisteredInFixedOrder) {
  app::FacilitesFournies f;
  // Given in another order than they must be registered in.
  f.notifications = std::make_shared<FakeNotifications>();
  f.liens_profonds = std::make_shared<platform::ArgumentDeepLinks>(std::vector<std::string>{});
  f.dialogues = std::make_shared<FakeDialogs>();
  f.ouvreur = std::make_shared<FakeOpener>();
  f.geometrie = std::make_shared<platform::WindowStateFile>("/nonexistent/x.json");
  f.instance_unique = std::make_shared<FakeInstance>();
  platform::FacilityRegistry r;
  app::enregistrer_facilites(r, f);
  // updater and process close the list although the struct was given nothing for them:
  // enregistrer_facilites adds these two itself.
  EXPECT_EQ(r.order(), (std::vector<FacilityKind>{FacilityKind::single_instance, FacilityKind::window_state,
                                                  FacilityKind::opener, FacilityKind::dialogs,
                                                  FacilityKind::notifications, FacilityKind::deep_link,
                                                  FacilityKind::updater, FacilityKind::process}));
  EXPECT_EQ(r.get<platform::SystemOpener>(), f.ouvreur);
  EXPECT_FALSE(r.add(std::make_shared<FakeOpener>()));  // one per kind
}

TEST(Facilites, MissingFacilityKeepsTheOthersInOrder) {
  app::FacilitesFournies f;
  f.ouvreur = std::make_shared<FakeOpener>();
  platform::FacilityRegistry r;
  app::enregistrer_facilites(r, f);
  // The absent facilities leave no gap or empty slot; the opener simply moves up to first place.
  EXPECT_EQ(r.order(), (std::vector<FacilityKind>{FacilityKind::opener, FacilityKind::updater, FacilityKind::process}));
}

TEST(Facilites, DeepLinksDeliverToListeners) {
  platform::ArgumentDeepLinks d({"mailto:a@b.localhost"});
  EXPECT_EQ(d.launch_urls(), (std::vector<std::string>{"mailto:a@b.localhost"}));
  std::vector<std::string> recus;
  // The listener sees only what deliver brings after it was registered. The launch URL given to
  // the constructor stays in launch_urls and is not replayed, so it is absent from recus.
  d.on_open_urls([&](const std::vector<std::string>& u) { recus.insert(recus.end(), u.begin(), u.end()); });
  d.deliver({"mailto:x@y.localhost", "pellmora-mail://z"});
  EXPECT_EQ(recus, (std::vector<std::string>{"mailto:x@y.localhost", "pellmora-mail://z"}));
}

TEST(WindowState, ConfigDirFromEnvironment) {
  // The value is copied before the first setenv, since that call may invalidate the pointer from
  // getenv. Afterwards old_xdg serves only to tell an unset variable from an empty one.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(platform::config_dir("ch.pellmora.mail"), "/tmp/cfg/ch.pellmora.mail");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(platform::config_dir("ch.pellmora.mail"), "/home/u/.config/ch.pellmora.mail");
  setenv("XDG_DATA_HOME", "/tmp/data", 1);
  EXPECT_EQ(platform::data_dir("ch.pellmora.mail"), "/tmp/data/ch.pellmora.mail");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::data_dir("ch.pellmora.mail"), "/home/u/.local/share/ch.pellmora.mail");
  // With XDG_DATA_HOME unset and HOME empty there is no base folder, and the result is an empty
  // string rather than a path starting at the root.
  setenv("HOME", "", 1);
  EXPECT_EQ(platform::data_dir("ch.pellmora.mail"), "");
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(WindowState, SavedPerLabelAndReadBack) {
  pm_test::TempDir dir;
  // The ch.pellmora.mail folder does not exist yet, so the first save has to create it.
  std::string path = dir.path() + "/ch.pellmora.mail/.window-state.json";
  {
    platform::WindowStateFile f(path);
    EXPECT_FALSE(f.load("main"));
    f.save("main", {1400, 900, 10, 20, false});
    f.save("fenetre-2", {1000, 700, std::nullopt, std::nullopt, true});
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second object on the same path holds nothing from the first, so its answers come from the
  // file.
  platform::WindowStateFile g(path);
  auto m = g.load("main");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 1400);
  EXPECT_EQ(m->height, 900);
  EXPECT_EQ(m->x, 10);
  EXPECT_EQ(m->y, 20);
  EXPECT_FALSE(m->maximized);
  auto f2 = g.load("fenetre-2");
  ASSERT_TRUE(f2);
  EXPECT_TRUE(f2->maximized);
  EXPECT_FALSE(f2->x);
  EXPECT_FALSE(g.load("fenetre-3"));
}

TEST(WindowState, DamagedFileOrEntriesAreIgnored) {
  pm_test::TempDir dir;
  std::string path = dir.path() + "/.window-state.json";
  {
    // Damage is judged entry by entry. A width that is a string or negative, or an entry that is
    // an array, loses that entry; a lone x, or a maximized that is not a boolean, loses just that
    // detail and the size is kept. The temporary stream closes at the end of the statement, so the
    // text is on disk before it is read.
    std::ofstream(path) << R"({"main":{"width":"x","height":5},"a":{"width":800,"height":600,"x":1},)"
                           R"("b":{"width":-3,"height":600},"c":[1,2],"d":{"width":900,"height":700,"maximized":1}})";
  }
  platform::WindowStateFile f(path);
  EXPECT_FALSE(f.load("main"));
  EXPECT_FALSE(f.load("b"));
  EXPECT_FALSE(f.load("c"));
  auto a = f.load("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->x);  // a position needs both coordinates
  auto d = f.load("d");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->maximized);
  {
    std::ofstream(path, std::ios::trunc) << "not json";
  }
  platform::WindowStateFile g(path);
  EXPECT_FALSE(g.load("a"));
  // An unreadable file must not block later saves: the new state replaces it and can be loaded
  // again.
  g.save("main", {1280, 820, 0, 0, false});
  platform::WindowStateFile h(path);
  EXPECT_TRUE(h.load("main"));
}

}  // namespace
