// The hand-off of a message to the sorting product Kesto and its configuration
// (intake folder, cloud token). In demo mode nothing leaves the machine.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/kesto_bridge.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::commands {

namespace {

using kesto_bridge::KestoPayload;
using kesto_bridge::SendToKestoResultDto;

Outcome answer_config(util::Result<kesto_bridge::MailKestoConfigDto, MailErrorDto> r) {
  if (!r) return Outcome::failed(std::move(r).error());
  return resolved(*r);
}

Outcome mail_send_to_kesto(CommandCall& c) {
  std::string message_id;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<std::string> mode_arg;
  c.args.req("message_id", message_id);
  c.args.opt("attachment_ids", attachment_ids);
  c.args.opt("mode", mode_arg);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  auto sent = kesto_bridge::send_message_to_kesto(*c.state, *c.state->active_db(), message_id, attachment_ids, mode_arg);
  if (!sent) return Outcome::failed(std::move(sent).error());
  return resolved(*sent);
}

Outcome mail_get_kesto_config(CommandCall& c) { return answer_config(kesto_bridge::get_kesto_config_inner(*c.state)); }

Outcome mail_pick_kesto_folder(CommandCall& c) {
  auto dialogs = c.services.dialogs();
  auto answer = dialogs ? dialogs->pick_folder("Choisir le dossier Kesto Cabinet")
                        : platform::DialogAnswer(util::err(std::string("aucun dialogue natif disponible")));
  if (!answer) return Outcome::failed(MailErrorDto::internal("Dialogue dossier interrompu : " + answer.error()));
  if (answer->empty() || !answer->front().path) return answer_config(kesto_bridge::get_kesto_config_inner(*c.state));

  std::filesystem::path chosen(*answer->front().path);
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(chosen, ec);
  if (ec) canon = chosen;
  c.state->allow_kesto_folder(canon);
  db::AppSettingsPatch patch;
  patch.kesto_local_dir = util::to_valid_utf8(canon.string());
  if (auto saved = c.state->active_db()->update_settings(patch); !saved)
    return Outcome::failed(MailErrorDto::internal(std::move(saved).error()));
  return answer_config(kesto_bridge::get_kesto_config_inner(*c.state));
}

Outcome mail_set_kesto_config(CommandCall& c) {
  std::optional<std::string> folder, token;
  std::optional<credentials::SecretString> secret;
  c.args.opt("kesto_local_dir", folder);
  c.args.opt_secret("kesto_cloud_token", secret);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  if (secret) token = std::string(secret->bytes());
  auto out = answer_config(kesto_bridge::set_kesto_config_inner(*c.state, folder, token));
  if (token) util::secure_zero(token->data(), token->capacity());
  return out;
}

}  // namespace

void register_kesto_commands(Registry& r) {
  r.add("mail_send_to_kesto", {mail_send_to_kesto, true, Pool::Long});
  r.add("mail_get_kesto_config", {mail_get_kesto_config});
  r.add("mail_pick_kesto_folder", {mail_pick_kesto_folder, true, Pool::Long});
  r.add("mail_set_kesto_config", {mail_set_kesto_config});
}

}  // namespace mail_v2::commands
