// The three native panels of the attachment commands under Xvfb: each appears
// with its title and kind, and a cancel answers no entry.
#include <gtk/gtk.h>

#include <future>

#include <gtest/gtest.h>

#include "gui_support/main_loop.hpp"
#include "lib/facilites_gtk.hpp"
#include "lib/fil_principal.hpp"

namespace {

// The visible file chooser window with that title, or null.
GtkWidget* panneau(const std::string& titre) {
  GtkWidget* trouve = nullptr;
  GList* l = gtk_window_list_toplevels();
  for (GList* i = l; i; i = i->next) {
    GtkWidget* w = GTK_WIDGET(i->data);
    const gchar* t = gtk_window_get_title(GTK_WINDOW(w));
    if (GTK_IS_FILE_CHOOSER(w) && gtk_widget_get_visible(w) && t && titre == t) trouve = w;
  }
  g_list_free(l);
  return trouve;
}

}  // namespace

TEST(DialoguesNatifs, EachPanelAppearsWithItsTitleAndACancelAnswersNothing) {
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  app::marquer_fil_principal();
  auto dialogues = app::dialogues_gtk();
  struct Cas {
    std::string titre;
    GtkFileChooserAction action;
    std::function<platform::DialogAnswer()> montrer;
  };
  std::vector<Cas> cas = {
      {"Joindre des fichiers", GTK_FILE_CHOOSER_ACTION_OPEN,
       [&] { return dialogues->pick_files("Joindre des fichiers", {}, true); }},
      {"Enregistrer la piece jointe", GTK_FILE_CHOOSER_ACTION_SAVE,
       [&] { return dialogues->pick_save_path("Enregistrer la piece jointe", "facture.pdf"); }},
      {"Choisir un dossier de destination", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
       [&] { return dialogues->pick_folder("Choisir un dossier de destination"); }},
  };
  for (auto& c : cas) {
    // The panel runs its own loop inside the main loop's dispatch: it is looked
    // for and answered from a timer source, which that inner loop also runs.
    struct Regard {
      Cas* cas;
      bool vu = false;
      int tours = 0;
    } regard{&c};
    g_timeout_add(
        50,
        +[](gpointer p) -> gboolean {
          auto* r = static_cast<Regard*>(p);
          GtkWidget* w = panneau(r->cas->titre);
          if (!w) return ++r->tours < 600 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
          r->vu = true;
          GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
          EXPECT_EQ(gtk_file_chooser_get_action(fc), r->cas->action) << r->cas->titre;
          if (r->cas->action == GTK_FILE_CHOOSER_ACTION_OPEN) {
            EXPECT_TRUE(gtk_file_chooser_get_select_multiple(fc));
          }
          if (r->cas->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gchar* nom = gtk_file_chooser_get_current_name(fc);
            EXPECT_STREQ(nom, "facture.pdf");
            g_free(nom);
            EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc)) << "replacing a file is confirmed first";
          }
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
          return G_SOURCE_REMOVE;
        },
        &regard);
    // The command's side: a worker thread that waits while the main thread shows the panel.
    auto reponse = std::async(std::launch::async, c.montrer);
    ASSERT_TRUE(pm_test::attendre([&] { return reponse.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(regard.vu) << c.titre;
    auto r = reponse.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty()) << c.titre;
  }
}
