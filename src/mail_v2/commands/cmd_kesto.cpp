// The hand-off of a message to the sorting product Kesto and its configuration
// (intake folder, cloud token). In demo mode nothing leaves the machine.
#include <set>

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

// The payloads chosen for the hand-off: not inline, asked for (when a set is
// given) and stored in the blob store; anything else is left out silently.
std::vector<KestoPayload> chosen_payloads(const MailState& state, const db::MessageDetailDto& m,
                                          const std::optional<std::vector<std::string>>& ids) {
  std::optional<std::set<std::string>> wanted;
  if (ids) wanted.emplace(ids->begin(), ids->end());
  std::vector<KestoPayload> out;
  for (const auto& a : m.attachments) {
    if (a.is_inline) continue;
    if (wanted && wanted->count(a.id) == 0) continue;
    if (!a.sha256_hex) continue;
    auto got = state.blobs().get(*a.sha256_hex);
    if (!got || !*got) continue;
    out.push_back({a.filename, a.mime_type, std::move(**got)});
  }
  return out;
}

Outcome mail_send_to_kesto(CommandCall& c) {
  std::string message_id;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<std::string> mode_arg;
  c.args.req("message_id", message_id);
  c.args.opt("attachment_ids", attachment_ids);
  c.args.opt("mode", mode_arg);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  const MailState& state = *c.state;
  auto store = state.active_db();
  auto found = store->get_message_detail(message_id);
  if (!found) return Outcome::failed(MailErrorDto::internal(std::move(found).error()));
  if (!*found) return Outcome::failed(MailErrorDto::validation("Message introuvable."));
  const db::MessageDetailDto& m = **found;

  if (state.is_demo_mode()) {
    SendToKestoResultDto out;
    out.document_id = "demo-kesto-" + util::uuid_v7();
    out.destination = "demo";
    out.message_fr = "Classe dans Kesto (mode demonstration hors-ligne).";
    if (auto w = store->set_message_kesto_status(m.id, "classified", out.document_id); !w)
      return Outcome::failed(MailErrorDto::internal(std::move(w).error()));
    return resolved(out);
  }

  const auto payloads = chosen_payloads(state, m, attachment_ids);
  auto settings_read = store->get_settings();
  const db::AppSettingsDto settings = settings_read ? *settings_read : db::AppSettingsDto{};
  const std::string mode = mode_arg && !util::is_blank(*mode_arg) ? *mode_arg : settings.kesto_mode;
  const auto intake = kesto_bridge::resolve_local_kesto_intake_dir(settings.kesto_local_dir);
  std::optional<credentials::SecretString> token;
  if (auto t = state.vault().get_kesto_cloud_token(); t && *t) token = std::move(**t);

  const std::filesystem::path default_intake = state.data_dir() / kesto_bridge::kDefaultIntakeFolder;
  bool cloud = false;
  if (mode == "local") {
    cloud = false;
  } else if (mode == "cloud") {
    if (!token)
      return Outcome::failed(MailErrorDto::validation(
          "Jeton Kesto Cloud absent dans le trousseau OS. Activez Kesto Cabinet local ou connectez Kesto Cloud."));
    cloud = true;
  } else {
    cloud = !intake && token.has_value();
  }

  util::Result<SendToKestoResultDto, std::string> sent =
      cloud ? kesto_bridge::send_to_kesto_cloud(*token, m, payloads, state.inner().kesto_cloud_network)
            : kesto_bridge::send_to_kesto_local(intake ? *intake : default_intake, m, payloads);
  if (!sent) {
    return Outcome::failed(cloud ? MailErrorDto::network(std::move(sent).error())
                                 : MailErrorDto::internal(std::move(sent).error()));
  }
  if (auto w = store->set_message_kesto_status(m.id, sent->kesto_status, sent->document_id); !w)
    return Outcome::failed(MailErrorDto::internal(std::move(w).error()));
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
