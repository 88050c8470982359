// The hand-off of one message to the sorting product Kesto: files dropped with a
// manifest into the intake folder of the local edition, or uploaded one by one to
// the cloud edition with the user's token; and the hand-off's configuration (the
// intake folder in the settings, the token in the vault).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_v2/http_cloud.hpp"
#include "mail_v2/engine/error_dto.hpp"
#include "core_v2/credentials.hpp"
#include "mail_v2/db/records.hpp"
#include "util/result.hpp"

namespace mail_v2::commands {
class MailState;
}
namespace mail_v2::db {
class MailDb;
}

namespace mail_v2::kesto_bridge {

// Largest file the cloud takes: 10 MiB.
inline constexpr std::uint64_t kMaxCloudFileBytes = 10'485'760;
inline constexpr std::string_view kUploadPath = "/api/kesto/upload";
inline constexpr std::string_view kSource = "pellmora-mail-v2";
// The default intake folder inside the mail data folder.
inline constexpr std::string_view kDefaultIntakeFolder = "kesto-cabinet-intake";
inline constexpr std::string_view kIntakeEnvVar = "PELLMORA_KESTO_INTAKE_DIR";

// One file to hand over, in the caller's order.
struct KestoPayload {
  std::string filename;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

struct SendToKestoResultDto {
  bool ok = true;
  std::string kesto_status = "classified";
  std::optional<std::string> document_id;
  std::string destination;
  std::string message_fr;
};
void write_record(util::RecordWriter& w, const SendToKestoResultDto& v);

struct MailKestoConfigDto {
  std::optional<std::string> kesto_local_dir;
  bool has_cloud_token = false;
};
void write_record(util::RecordWriter& w, const MailKestoConfigDto& v);

// "De: name <email>\nObjet: subject\n\n" and the text body: what is handed over
// when a message has no attachment.
std::string message_text_rendering(const db::MessageDetailDto& m);

// Drops the payloads (or the message's text rendering) into the folder, created
// when missing, with a manifest "<id>.manifest.json" listing the names written.
// Files are private (0600) and never replace anything: each takes the first free
// "name (n).ext" at the moment it is published.
util::Result<SendToKestoResultDto, std::string> send_to_kesto_local(const std::filesystem::path& dir,
                                                                    const db::MessageDetailDto& message,
                                                                    const std::vector<KestoPayload>& payloads);

// Uploads the payloads (or the text rendering as "message.txt") to the cloud, one
// request each, with the token as bearer; every size is checked before the first
// request and the first refusal ends the call. `network` is for tests only.
util::Result<SendToKestoResultDto, std::string> send_to_kesto_cloud(
    const credentials::SecretString& token, const db::MessageDetailDto& message,
    const std::vector<KestoPayload>& payloads, const core_v2::http_cloud::ClientNetwork& network = {});

// An upload answer: the document id the server gave (none when it gave none), or
// the French text of a refusal.
util::Result<std::optional<std::string>, std::string> classify_kesto_cloud_response(std::uint16_t status,
                                                                                    std::string_view body);

// Hands one message of `store` over: the chosen attachments stored locally
// (all of them when `attachment_ids` is none; the text rendering when none is
// left), to the local intake folder or the cloud by `mode` ("local", "cloud",
// else the settings' choice), then records the message's hand-off state. In
// demo mode nothing leaves the machine.
util::Result<SendToKestoResultDto, MailErrorDto> send_message_to_kesto(
    const commands::MailState& state, db::MailDb& store, const std::string& message_id,
    const std::optional<std::vector<std::string>>& attachment_ids = std::nullopt,
    const std::optional<std::string>& mode = std::nullopt);

// The configured folder (trimmed) when it is an existing directory, else the one
// of PELLMORA_KESTO_INTAKE_DIR (trimmed) when it is, else none.
std::optional<std::filesystem::path> resolve_local_kesto_intake_dir(const std::optional<std::string>& configured);

// The folder as stored in the active store's settings and whether the vault holds
// a token.
util::Result<MailKestoConfigDto, MailErrorDto> get_kesto_config_inner(const commands::MailState& state);
// Sets the folder (trimmed; ".." refused; a blank one clears it) and stores the
// token (trimmed; a blank one changes nothing), then answers the configuration.
util::Result<MailKestoConfigDto, MailErrorDto> set_kesto_config_inner(const commands::MailState& state,
                                                                      const std::optional<std::string>& folder,
                                                                      const std::optional<std::string>& token);

}  // namespace mail_v2::kesto_bridge
