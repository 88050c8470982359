#include "lib/router.hpp"

#include <string_view>

#include "util/json_record.hpp"

namespace app {

InvokeHandler construire_invoke_handler() {
  return [](const std::shared_ptr<mail_v2::commands::Services>& services, mail_v2::commands::Invocation&& call) {
    // Decided from the name alone, byte for byte, before anything is decoded.
    std::string_view name = call.name;
    if (name.size() < 5 || name.substr(0, 5) != "mail_") return false;
    return mail_v2::commands::invoke_handler_mail(mail_v2::commands::mail_registry(), services, std::move(call));
  };
}

std::string rejet_commande_inconnue(const std::string& name) {
  return util::dump_json(util::Json("command " + name + " not found"));
}

}  // namespace app
