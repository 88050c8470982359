// The sorting-product configuration through the IPC host: folder and token,
// the folder dialog, demo mode, and folders that never become sendable files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/ipc_host.hpp"
#include "support/temp_dir.hpp"

using util::Json;
namespace fs = std::filesystem;

TEST(KestoConfig, FolderAndTokenAreSetReadAndChosen) {
  pm_test::TempDir tmp;
  const fs::path env_dir = fs::path(tmp.path()) / "env";
  fs::create_directories(env_dir);
  ::setenv("PELLMORA_KESTO_INTAKE_DIR", env_dir.c_str(), 1);  // inherited by the host, ignored by get
  pm_test::IpcHostSession h(tmp.path() + "/data");
  ::unsetenv("PELLMORA_KESTO_INTAKE_DIR");
  auto config = [](Json dir, bool token) { return Json{{"kesto_local_dir", dir}, {"has_cloud_token", token}}; };
  EXPECT_EQ(h.value("mail_get_kesto_config"), config(nullptr, false));

  const Json refused = {{"code", "VALIDATION"},
                        {"message_fr", "Chemin de dossier Kesto invalide (traversee '..' interdite)."},
                        {"retryable", false}};
  for (const char* bad : {"../x", "/a/../b"})
    EXPECT_EQ(h.error("mail_set_kesto_config", {{"kesto_local_dir", bad}, {"kesto_cloud_token", "jeton"}}), refused) << bad;
  EXPECT_EQ(h.value("mail_get_kesto_config"), config(nullptr, false)) << "nothing changed, not even the token";

  EXPECT_EQ(h.value("mail_set_kesto_config", {{"kesto_local_dir", "  /pas/encore/la  "}, {"kesto_cloud_token", "  tok  "}}),
            config("/pas/encore/la", true));
  EXPECT_EQ(h.value("mail_set_kesto_config", {{"kesto_cloud_token", "   "}}), config("/pas/encore/la", true))
      << "a blank token keeps the stored one";
  EXPECT_EQ(h.value("mail_set_kesto_config", {{"kesto_local_dir", "  "}}), config(nullptr, true));
  EXPECT_EQ(h.value("mail_set_kesto_config"), config(nullptr, true));

  // A folder typed or chosen never makes a file sendable.
  h.value("mail_set_kesto_config", {{"kesto_local_dir", "/root/.ssh/id_rsa"}});
  EXPECT_EQ(h.test_line({{"test", "path_picked"}, {"path", "/root/.ssh/id_rsa"}}), false);

  // The dialog: a cancel changes nothing; a folder reached through a link is stored resolved.
  h.test_line({{"test", "dialog_answer"}});
  EXPECT_EQ(h.value("mail_pick_kesto_folder"), config("/root/.ssh/id_rsa", true));
  const fs::path real = fs::path(tmp.path()) / "vrai", link = fs::path(tmp.path()) / "lien";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  h.test_line({{"test", "dialog_answer"}, {"entries", Json::array({link.string()})}});
  EXPECT_EQ(h.value("mail_pick_kesto_folder"), config(fs::canonical(real).string(), true));
  EXPECT_EQ(h.test_line({{"test", "path_picked"}, {"path", fs::canonical(real).string()}}), false);
  EXPECT_EQ(h.test_line({{"test", "dialogs_shown"}})[1],
            Json({{"kind", "folder"}, {"title", "Choisir le dossier Kesto Cabinet"}, {"proposed_name", nullptr}}));
  h.test_line({{"test", "dialog_answer"}, {"fail", "panneau perdu"}});
  EXPECT_EQ(h.error("mail_pick_kesto_folder")["message_fr"], "Dialogue dossier interrompu : panneau perdu");

  // Demo mode: the folder in the demo store's settings, the token still in the vault.
  h.value("mail_enter_demo_mode");
  EXPECT_EQ(h.value("mail_get_kesto_config"), config(nullptr, true));
  EXPECT_EQ(h.value("mail_set_kesto_config", {{"kesto_local_dir", "/demo"}}), config("/demo", true));
  h.value("mail_exit_demo_mode");
  EXPECT_EQ(h.value("mail_get_kesto_config"), config(fs::canonical(real).string(), true));
  EXPECT_EQ(h.finish(), 0);
}
