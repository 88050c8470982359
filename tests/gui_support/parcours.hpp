#pragma once
// User journeys in the real mail window: the window of FenetreMailTest on a
// fresh data folder, with every outside service of server discovery pointed
// at a local HTTPS stub (which answers 404 to everything and counts what it
// was asked), so nothing leaves loopback; the private Dovecot and Postfix
// when a journey asks for them, trusted through SSL_CERT_FILE; and small
// waits on the page's texts.
#include <memory>
#include <string>

#include "gui_support/fenetre_mail.hpp"
#include "support/http_test_server.hpp"
#include "support/mail_peers.hpp"
#include "support/scoped_env.hpp"

namespace pm_test {

class ParcoursTest : public FenetreMailTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts Dovecot and Postfix for this test (stopped at its end) and trusts
  // their test CA beside the stub's; null after a failure, which is reported.
  const MailPeersEnv* demarrer_pairs();
  const MailPeers& pairs() const { return *pairs_; }

  // Submits a message from bob to `a` through Postfix (submission with
  // STARTTLS, authenticated), then waits until Dovecot holds it in the inbox.
  ::testing::AssertionResult soumettre(const MailUser& de, const MailUser& a, const std::string& sujet,
                                       const std::string& corps);

  // The text of the first element matching `selecteur` ("<absent>" without one).
  std::string texte(const std::string& selecteur);
  // Whether the element is shown: present, not inside a hidden element, with a box.
  bool visible(const std::string& selecteur);
  // Waits until the expression is true in the page.
  ::testing::AssertionResult attendre_vrai(const std::string& expr, int secondes = 30);
  // Waits until the element's text is exactly `attendu`; the failure names what it read.
  ::testing::AssertionResult attendre_texte(const std::string& selecteur, const std::string& attendu,
                                            int secondes = 30);
  ::testing::AssertionResult attendre_visible(const std::string& selecteur, bool voulu = true,
                                              int secondes = 30);
  // Clicks once the element shows; the failure names the selector.
  ::testing::AssertionResult clic(const std::string& selecteur);
  // Puts the pointer in a field, selects what it holds (Ctrl+A) and types.
  ::testing::AssertionResult saisir(const std::string& selecteur, const std::string& valeur);
  // Resizes the page to that inner size and zoom factor (the window cannot be
  // made narrower than its minimum: a narrow page is a zoomed one) and waits
  // until the page's viewport is the size divided by the zoom.
  ::testing::AssertionResult redimensionner(int largeur, int hauteur, double zoom = 1.0);
  // A screenshot into build/test-artefacts/window/<nom>.png; a failure is reported.
  void capture(const std::string& nom);
  // Console errors, uncaught exceptions and policy violations of the page so far.
  std::vector<std::string> fautes_page();

  // Requests the discovery stub answered: the proof that discovery asked it.
  int requetes_souche() { return souche_->total_requests(); }

 private:
  void mettre_confiance();
  std::unique_ptr<HttpTestServer> souche_;
  std::string ca_souche_;
  std::unique_ptr<MailPeers> pairs_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace pm_test
