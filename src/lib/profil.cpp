#include "lib/profil.hpp"

namespace app {

namespace {
constexpr ProfilApplication kProfilMail{
    /*code=*/CODE_MAIL,
    /*nom=*/"Pellmora Mail",
    /*identifiant=*/IDENTIFIANT_APPLICATION,
    /*mode=*/MODE_NATIF_LOCAL,
    /*entree=*/"mail-v2.html",
    /*hotes=*/{},
    /*liens=*/{},
};
}  // namespace

const ProfilApplication& profil_mail() { return kProfilMail; }

}  // namespace app
