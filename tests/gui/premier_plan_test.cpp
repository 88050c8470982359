// Under a window manager that prevents focus stealing (openbox), a mailto:
// handed over by a later launch brings the window "main" forward with the
// keyboard focus, also when another window of the program has it.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "gui_support/main_loop.hpp"
#include "lib/liens_profonds.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/commands/ipc.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using pm_test::attendre;
using pm_test::pomper;

class PremierPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    app::OptionsShell o;
    auto s = app::ShellGtk::creer(std::move(o));
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);

    std::string wm = "/usr/bin/openbox";
    char* argv[] = {wm.data(), nullptr};
    ASSERT_EQ(posix_spawn(&wm_, wm.c_str(), nullptr, nullptr, argv, environ), 0);
    GdkScreen* ecran = gdk_screen_get_default();
    ASSERT_TRUE(attendre([&] { return gdk_x11_screen_supports_net_wm_hint(ecran, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")); }))
        << "no window manager";
  }

  void TearDown() override {
    shell_.reset();
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }

  static bool actif(const std::shared_ptr<app::FenetreGtk>& f) { return f && gtk_window_is_active(f->fenetre()); }

  pm_test::TempDir dir_;
  std::unique_ptr<app::ShellGtk> shell_;
  pid_t wm_ = -1;
};

TEST_F(PremierPlan, MailtoHandOverFocusesMainOverAnotherFocusedWindow) {
  shell_->demarrer_sans_boucle();
  auto principale = shell_->fenetre("main");
  ASSERT_TRUE(principale);
  ASSERT_TRUE(attendre([&] { return actif(principale); }));

  shell_->menu("fenetre_nouvelle");
  ASSERT_TRUE(attendre([&] { return actif(shell_->fenetre("fenetre-2")); }));
  pomper(300);
  ASSERT_FALSE(actif(principale));

  // What a later launch with a mailto: does in the running program: the
  // second-launch callback, then the link handed to the mail engine.
  app::reprendre_focus(*shell_);
  ASSERT_TRUE(shell_->services());
  (void)mail_v2::commands::handle_mailto_url(*shell_->services()->app_ptr(), "mailto:anne@mail.localhost");
  ASSERT_TRUE(attendre([&] { return actif(principale); }, 10)) << "main stayed behind";
  pomper(300);
  EXPECT_TRUE(actif(principale));
  EXPECT_FALSE(actif(shell_->fenetre("fenetre-2")));
}

}  // namespace
