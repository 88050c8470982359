/*
 * Hands a stored mail message to a document intake, either as files in a local folder or as
 * uploads to a cloud service, and reads and saves the settings for it. send_message_to_kesto loads
 * the message, collects its attachments, picks the destination, calls one of the two senders and
 * stores the resulting status and document id in the same store. Both senders fall back to a text
 * rendering when no attachment is chosen. The folder comes from the settings or the environment,
 * the token from the vault, and each hand-off reads them afresh.
 */
#include "mail_v2/engine/kesto_bridge.hpp"

#include <cstdlib>
#include <set>

#include "core_v2/fs_safe.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/engine/state.hpp"
#include "util/json_record.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/clock.hpp"

namespace mail_v2::kesto_bridge {

namespace fs = std::filesystem;
namespace fs_safe = core_v2::fs_safe;

void write_record(util::RecordWriter& w, const SendToKestoResultDto& v) {
  w.field("ok", v.ok)
      .field("kesto_status", v.kesto_status)
      .field("document_id", v.document_id)
      .field("destination", v.destination)
      .field("message_fr", v.message_fr);
}

// Carries only whether a token exists, not the token, so the secret stays out of the written
// record.
void write_record(util::RecordWriter& w, const MailKestoConfigDto& v) {
  w.field("kesto_local_dir", v.kesto_local_dir).field("has_cloud_token", v.has_cloud_token);
}

namespace {

// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0xC3 is below 0xE0, so "é" (0xC3 0xA9)
    // advances i by 2 and count by 1. This holds only for valid UTF-8, since continuation bytes
    // are not checked.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The clamp covers a last character cut short, where i would have stepped past the end.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// RFC 2045 token characters.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses control characters, the space, DEL and every byte outside ASCII.
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// "type/subtype" with optional "; name=value" parameters of tokens: anything
// else could break the part's header.
bool is_valid_content_type(std::string_view t) {
  auto semi = t.find(';');
  // Without a ';', semi is npos and substr takes the whole text. Only the first '/' splits, and
  // '/' is no token character, so "a/b/c" is refused through its subtype "b/c".
  std::string_view main = util::trim(t.substr(0, semi));
  auto slash = main.find('/');
  if (slash == std::string_view::npos || !is_token(main.substr(0, slash)) || !is_token(main.substr(slash + 1)))
    return false;
  // Each pass drops what was read up to the last ';' and takes the next parameter. "text/plain;
  // charset=utf-8" needs one pass, with "charset" and "utf-8" as tokens. A trailing ';' leaves an
  // empty parameter and is refused, as is a quoted value, because '"' is no token character.
  while (semi != std::string_view::npos) {
    t = t.substr(semi + 1);
    semi = t.find(';');
    std::string_view param = util::trim(t.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) || !is_token(param.substr(eq + 1))) return false;
  }
  return true;
}

// One field of the form. data is only a view, so the bytes behind it must outlive the call to
// multipart_body, which copies them into the body. An absent filename or content_type leaves its
// piece of the header out. name and filename are written between quotes without escaping, so they
// must already fit there.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view data;
};

// A multipart/form-data body whose boundary occurs in none of the parts.
std::pair<std::string, std::string> multipart_body(const std::vector<FormPart>& parts) {
  std::string boundary;
  for (;;) {
    boundary = "pellmora-kesto-" + util::uuid_v4();
    // A boundary found inside a part would end that part early for the receiver, so a new one is
    // drawn until no part's data contains it.
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.data.find(boundary) != std::string_view::npos;
    if (!clash) break;
  }
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    // The empty line ends the part's headers; without it the data would be read as more headers.
    body += "\r\n";
    body.append(p.data);
    // This line break belongs to the next delimiter and not to the data, so a part's bytes arrive
    // without an added ending.
    body += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole body.
  body += "--" + boundary + "--\r\n";
  return {boundary, std::move(body)};
}

// Tells a missing key from one with an unusable value: a missing key leaves present untouched,
// while a key holding a number or null sets present and still returns nothing. The caller must
// start present at false. The contains test comes first because indexing a const object needs an
// existing key.
std::optional<std::string> json_string(const util::Json& j, const char* key, bool& present) {
  if (!j.is_object() || !j.contains(key)) return std::nullopt;
  present = true;
  const auto& v = j[key];
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

// Both senders use this text when there is no attachment to send, so such a message still yields
// one document.
std::string message_text_rendering(const db::MessageDetailDto& m) {
  return "De: " + m.from_name + " <" + m.from_email + ">\n" + "Objet: " + m.subject + "\n" + "\n" + m.body_text;
}

// Publishes the files first and the manifest last, so a manifest in the folder means that the
// writes before it succeeded. An error returns at once, and files already written stay in the
// folder.
util::Result<SendToKestoResultDto, std::string> send_to_kesto_local(const fs::path& dir,
                                                                    const db::MessageDetailDto& message,
                                                                    const std::vector<KestoPayload>& payloads) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return util::err("Creation dossier Kesto local impossible : " + ec.message());

  std::vector<std::string> written;
  auto publish = [&](std::string_view name, std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    auto path = fs_safe::write_without_overwrite(dir, name, bytes, true);
    if (!path) return path.error().display();
    // The name is read back from the returned path and not from the request, so the manifest lists
    // the file as it was really stored.
    std::string final_name = path->filename().string();
    // A name that is not UTF-8 cannot stand in JSON. Its file stays written but is missing from
    // the manifest and from the count in message_fr.
    if (util::is_valid_utf8(final_name)) written.push_back(std::move(final_name));
    return std::nullopt;
  };
  if (!payloads.empty()) {
    for (const auto& p : payloads) {
      if (auto e = publish(p.filename, p.bytes)) return util::err(*e);
    }
  } else {
    // The cut comes after the clean-up and counts characters, not bytes, so the requested name has
    // at most 5 + 48 + 4 = 57 characters and no character is split.
    std::string name = "mail-" + first_chars(fs_safe::sanitize_filename(message.subject), 48) + ".txt";
    std::string text = message_text_rendering(message);
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto e = publish(name, bytes)) return util::err(*e);
  }

  // The same id names the manifest file and is returned as document_id, which links the stored
  // message to its manifest.
  std::string id = "kesto-local-" + util::uuid_v7();
  util::Json manifest = util::Json::object();
  manifest["schema_version"] = 1;
  manifest["source"] = std::string(kSource);
  manifest["message_id"] = message.id;
  manifest["from_email"] = message.from_email;
  manifest["from_name"] = message.from_name;
  manifest["subject"] = message.subject;
  manifest["received_at"] = message.received_at;
  manifest["exported_at"] = util::now_unix();
  manifest["files"] = written;
  // Mail headers may hold invalid UTF-8, on which dump throws by default; the replace handler
  // writes a replacement character instead.
  std::string text = manifest.dump(2, ' ', false, util::Json::error_handler_t::replace);
  const std::size_t files = written.size();
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto path = fs_safe::write_without_overwrite(dir, id + ".manifest.json", bytes, true);
  if (!path) return util::err(path.error().display());

  // ok and kesto_status keep the defaults of their type; send_message_to_kesto stores that status
  // on the message.
  SendToKestoResultDto out;
  out.document_id = id;
  out.destination = "local";
  out.message_fr =
      std::to_string(files) + " fichier(s) depose(s) en local dans Kesto Cabinet (nLPD, zero transfert cloud).";
  return out;
}

// Turns an upload's answer into one of three outcomes: an id, an accepted upload without a usable
// id (an empty optional), or an error text for the user.
util::Result<std::optional<std::string>, std::string> classify_kesto_cloud_response(std::uint16_t status,
                                                                                    std::string_view body) {
  util::Json j;
  // A body that does not parse leaves j null, so the lookups below find nothing and the status
  // alone decides.
  if (auto parsed = util::parse_json_strict(body)) j = std::move(*parsed);
  if (status == 200 || status == 201) {
    // The places are tried in order, and the first key that exists settles it, even if its value
    // is no string: {"document_id": null, "id": "x"} gives no id.
    bool present = false;
    if (auto id = json_string(j, "document_id", present); present) return id;
    if (auto id = json_string(j, "id", present); present) return id;
    if (j.is_object() && j.contains("document")) {
      if (auto id = json_string(j["document"], "id", present); present) return id;
    }
    return std::optional<std::string>();
  }
  if (status == 401) return util::err(std::string("Session Kesto Cloud expiree ou invalide. Reconnectez votre compte Pellmora Kesto."));
  if (status == 402)
    return util::err(std::string(
        "Quota mensuel Pellmora Kesto atteint. Passez sur un forfait superieur ou utilisez Kesto Cabinet local."));
  if (status == 403) {
    // The marker counts wherever it stands in the raw body, even outside JSON, but only in lower
    // case. The code field is compared without regard to ASCII case, so "ACCORD_IA" matches there
    // too.
    bool consent = body.find("accord_ia") != std::string_view::npos;
    if (j.is_object() && j.contains("code") && j["code"].is_string()) {
      std::string code = j["code"].get<std::string>();
      for (char& c : code) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      consent = consent || code == "accord_ia";
    }
    if (consent)
      return util::err(std::string("Accord de traitement IA requis dans Pellmora Kesto avant l'envoi cloud. "
                                   "Activez-le dans vos reglages Kesto."));
    return util::err(std::string("Acces refuse par Pellmora Kesto Cloud (403)."));
  }
  if (status == 429) {
    // Stands when resetInMs is missing, negative or not an integer.
    std::uint64_t secs = 30;
    if (j.is_object() && j.contains("resetInMs")) {
      const auto& v = j["resetInMs"];
      // Rounds milliseconds up to whole seconds, so the user is not told to come back too early:
      // 1500 gives 2499 / 1000 = 2, and 1000 gives 1.
      if (v.is_number_unsigned()) secs = (v.get<std::uint64_t>() + 999) / 1000;
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) secs = (v.get<std::uint64_t>() + 999) / 1000;
    }
    return util::err("Trop de requetes vers Kesto Cloud. Reessayez dans " + std::to_string(secs) + " secondes.");
  }
  // Each status not handled above ends here, 204 and 404 included.
  return util::err("Erreur serveur Pellmora Kesto Cloud (HTTP " + std::to_string(status) +
                   "). Reessayez ulterieurement.");
}

// Sends one POST per file, in list order, and stops at the first failure; files uploaded before it
// are not withdrawn. The message's subject and sender go along with each file.
util::Result<SendToKestoResultDto, std::string> send_to_kesto_cloud(const credentials::SecretString& token,
                                                                    const db::MessageDetailDto& message,
                                                                    const std::vector<KestoPayload>& payloads,
                                                                    const core_v2::http_cloud::ClientNetwork& network) {
  // send_message_to_kesto only checks that a token exists, so an empty one is stopped here, before
  // a client is created.
  if (token.bytes().empty())
    return util::err(std::string("Aucun jeton Kesto Cloud configure. Activez Kesto Cabinet local ou connectez Kesto Cloud."));
  auto cloud = core_v2::http_cloud::CloudHttpClient::create("mail", "2.0.1", network);
  if (!cloud) return util::err("Client HTTP Kesto indisponible : " + cloud.error().display());

  std::vector<KestoPayload> files;
  // Points at the caller's payloads, or at the local files vector once the text rendering is in
  // it, which avoids copying attachment bytes.
  const std::vector<KestoPayload>* list = &payloads;
  if (payloads.empty()) {
    std::string text = message_text_rendering(message);
    files.push_back({"message.txt", "text/plain", std::vector<std::uint8_t>(text.begin(), text.end())});
    list = &files;
  }
  // All sizes are checked before the first upload, so one file that is too large keeps the whole
  // set from being sent in part. A file of exactly kMaxCloudFileBytes passes.
  for (const auto& f : *list) {
    if (f.bytes.size() > kMaxCloudFileBytes)
      return util::err("Le fichier \u00ab " + f.filename + " \u00bb depasse la limite Kesto Cloud de 10 Mo.");
  }
  std::optional<std::string> document_id;
  for (const auto& f : *list) {
    std::string type(util::trim(f.mime_type));
    // A blank type gets the generic binary one, because is_valid_content_type would refuse it for
    // lack of a '/'.
    if (type.empty()) type = "application/octet-stream";
    else type = f.mime_type;
    if (!is_valid_content_type(type)) return util::err("Type MIME piece jointe invalide : " + type);
    std::string_view data(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    auto [boundary, body] = multipart_body({{"file", fs_safe::sanitize_filename(f.filename), type, data},
                                            {"source", std::nullopt, std::nullopt, kSource},
                                            {"subject", std::nullopt, std::nullopt, message.subject},
                                            {"from_email", std::nullopt, std::nullopt, message.from_email}});
    auto url = cloud->build_cloud_url(kUploadPath);
    if (!url) return util::err(url.error().display());
    core_v2::http_cloud::HttpRequest req;
    req.method = "POST";
    req.url = std::move(*url);
    req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    // Must remain the last header added: the wipe after the send finds the token through
    // headers.back().
    req.headers.push_back({"Authorization", "Bearer " + std::string(token.expose_secret())});
    req.body = std::move(body);
    auto answer = cloud->client.send(req);
    auto& auth = req.headers.back().value;
    // Runs before the answer is looked at, so the early returns below also leave this header
    // string wiped. Using capacity covers the whole buffer, not just the text in use.
    util::secure_zero(auth.data(), auth.capacity());
    if (!answer) return util::err("Connexion a Kesto Cloud echouee : " + answer.error().display());
    auto id = classify_kesto_cloud_response(static_cast<std::uint16_t>(answer->status), answer->body);
    if (!id) return util::err(std::move(id).error());
    // The last id received wins, and an answer without one keeps the earlier: "a", none, "c" gives
    // "c", while "a", none gives "a".
    if (*id) document_id = std::move(*id);
  }

  SendToKestoResultDto out;
  // With no id from the service, a locally made one is used, recognisable by its prefix.
  out.document_id = document_id ? *document_id : "kesto-cloud-" + util::uuid_v7();
  out.destination = "cloud";
  out.message_fr = std::to_string(list->size()) + " document(s) classe(s) dans Pellmora Kesto Cloud.";
  return out;
}

// Tries the configured folder, then the environment variable, and takes the first that is an
// existing directory. Blank, missing or unreadable paths count as not set and raise no error. An
// empty result matters to send_message_to_kesto: in automatic mode it opens the way to the cloud,
// otherwise the default folder is used.
std::optional<fs::path> resolve_local_kesto_intake_dir(const std::optional<std::string>& configured) {
  std::error_code ec;
  if (configured) {
    std::string_view c = util::trim(*configured);
    if (!c.empty() && fs::is_directory(fs::path(std::string(c)), ec)) return fs::path(std::string(c));
  }
  if (const char* env = std::getenv(std::string(kIntakeEnvVar).c_str()); env && util::is_valid_utf8(env)) {
    std::string_view e = util::trim(env);
    if (!e.empty() && fs::is_directory(fs::path(std::string(e)), ec)) return fs::path(std::string(e));
  }
  return std::nullopt;
}

util::Result<MailKestoConfigDto, MailErrorDto> get_kesto_config_inner(const commands::MailState& state) {
  auto settings = state.active_db()->get_settings();
  if (!settings) return util::err(MailErrorDto::internal(std::move(settings).error()));
  auto token = state.vault().get_kesto_cloud_token();
  // A vault that cannot be read is an error here, whereas send_message_to_kesto carries on as if
  // there were no token.
  if (!token) return util::err(MailErrorDto::internal("Lecture du coffre Kesto Cloud echouee : " + token.error().debug()));
  MailKestoConfigDto out;
  out.kesto_local_dir = settings->kesto_local_dir;
  out.has_cloud_token = *token && !(*token)->bytes().empty();
  return out;  // the token read is wiped with `token`
}

// An absent argument leaves its setting alone. A blank folder is saved and so clears the setting,
// while a blank token is ignored and does not erase the stored one. The folder is saved first, so
// it stays changed if storing the token then fails. The answer is read back from the store and the
// vault.
util::Result<MailKestoConfigDto, MailErrorDto> set_kesto_config_inner(const commands::MailState& state,
                                                                      const std::optional<std::string>& folder,
                                                                      const std::optional<std::string>& token) {
  if (folder) {
    std::string p(util::trim(*folder));
    if (!p.empty()) {
      // Compares whole path components, so "a..b" passes and "x/../y" is refused. It has to come
      // before canonical, which would resolve the ".." away.
      for (const auto& part : fs::path(p)) {
        if (part == "..")
          return util::err(MailErrorDto::validation("Chemin de dossier Kesto invalide (traversee '..' interdite)."));
      }
      std::error_code ec;
      fs::path canon = fs::canonical(p, ec);
      // canonical fails for a folder that does not exist yet; the path as typed is then allowed
      // instead. The setting below keeps the typed text in both cases.
      state.allow_kesto_folder(ec ? fs::path(p) : canon);
    }
    db::AppSettingsPatch patch;
    patch.kesto_local_dir = p;
    auto saved = state.active_db()->update_settings(patch);
    if (!saved) return util::err(MailErrorDto::internal(std::move(saved).error()));
  }
  if (token) {
    credentials::SecretString trimmed(util::trim(*token));
    if (!trimmed.bytes().empty()) {
      auto stored = state.vault().set_kesto_cloud_token(trimmed);
      if (!stored)
        return util::err(
            MailErrorDto::internal("Enregistrement du jeton Kesto Cloud echoue : " + stored.error().debug()));
    }
  }
  return get_kesto_config_inner(state);
}

namespace {

// The payloads chosen for the hand-off: not inline, asked for (when a set is
// given) and stored in the blob store; anything else is left out silently.
std::vector<KestoPayload> chosen_payloads(const commands::MailState& state, const db::MessageDetailDto& m,
                                          const std::optional<std::vector<std::string>>& ids) {
  // No list means each attachment that is not inline, whereas an empty list chooses none, and the
  // message then goes as text.
  std::optional<std::set<std::string>> wanted;
  if (ids) wanted.emplace(ids->begin(), ids->end());
  std::vector<KestoPayload> out;
  for (const auto& a : m.attachments) {
    // Tested before the requested ids, so an inline part is left out even when asked for by id.
    if (a.is_inline) continue;
    if (wanted && wanted->count(a.id) == 0) continue;
    if (!a.sha256_hex) continue;
    auto got = state.blobs().get(*a.sha256_hex);
    if (!got || !*got) continue;
    out.push_back({a.filename, a.mime_type, std::move(**got)});
  }
  return out;
}

}  // namespace

// Works on the store it is given, for reading the message and settings as well as for writing the
// status, so a caller can pass the main store while another is active. An unknown message is a
// validation error.
util::Result<SendToKestoResultDto, MailErrorDto> send_message_to_kesto(
    const commands::MailState& state, db::MailDb& store_ref, const std::string& message_id,
    const std::optional<std::vector<std::string>>& attachment_ids, const std::optional<std::string>& mode_arg) {
  db::MailDb* store = &store_ref;
  auto found = store->get_message_detail(message_id);
  if (!found) return util::err(MailErrorDto::internal(std::move(found).error()));
  if (!*found) return util::err(MailErrorDto::validation("Message introuvable."));
  // Refers into found, which must stay alive and unmoved until the end of the function.
  const db::MessageDetailDto& m = **found;

  // Only the demo store's messages stay on the machine: a rule's hand-off of
  // real mail synchronised during demo mode goes out as usual.
  if (state.is_demo_mode() && store != state.main_db().get()) {
    SendToKestoResultDto out;
    out.document_id = "demo-kesto-" + util::uuid_v7();
    out.destination = "demo";
    out.message_fr = "Classe dans Kesto (mode demonstration hors-ligne).";
    // Only the status is written: this branch returns before any attachment, token or folder is
    // touched.
    if (auto w = store->set_message_kesto_status(m.id, "classified", out.document_id); !w)
      return util::err(MailErrorDto::internal(std::move(w).error()));
    return out;
  }

  const auto payloads = chosen_payloads(state, m, attachment_ids);
  auto settings_read = store->get_settings();
  // Unreadable settings do not stop the hand-off; the type's defaults take their place.
  const db::AppSettingsDto settings = settings_read ? *settings_read : db::AppSettingsDto{};
  // A blank mode argument counts as none, and the mode from the settings applies.
  const std::string mode = mode_arg && !util::is_blank(*mode_arg) ? *mode_arg : settings.kesto_mode;
  const auto intake = kesto_bridge::resolve_local_kesto_intake_dir(settings.kesto_local_dir);
  std::optional<credentials::SecretString> token;
  // A failed vault read counts as no token: that is an error only in "cloud" mode, and automatic
  // mode goes local.
  if (auto t = state.vault().get_kesto_cloud_token(); t && *t) token = std::move(**t);

  const std::filesystem::path default_intake = state.data_dir() / kesto_bridge::kDefaultIntakeFolder;
  bool cloud = false;
  // The two names must match exactly; any other text, "Cloud" included, means automatic. "local"
  // ignores a token, and "cloud" without one is refused, not redirected to the folder.
  if (mode == "local") {
    cloud = false;
  } else if (mode == "cloud") {
    if (!token)
      return util::err(MailErrorDto::validation(
          "Jeton Kesto Cloud absent dans le trousseau OS. Activez Kesto Cabinet local ou connectez Kesto Cloud."));
    cloud = true;
  } else {
    // Automatic mode prefers an existing intake folder, even with a token at hand. Without a
    // folder, a token selects the cloud; with neither, the default folder is used.
    cloud = !intake && token.has_value();
  }

  // cloud is true only when token holds a value, which the dereference relies on.
  util::Result<SendToKestoResultDto, std::string> sent =
      cloud ? kesto_bridge::send_to_kesto_cloud(*token, m, payloads, state.inner().kesto_cloud_network)
            : kesto_bridge::send_to_kesto_local(intake ? *intake : default_intake, m, payloads);
  if (!sent) {
    return util::err(cloud ? MailErrorDto::network(std::move(sent).error())
                           : MailErrorDto::internal(std::move(sent).error()));
  }
  // The status is stored only after the send has succeeded. If this write fails the caller gets an
  // error although the documents have gone out, so an error does not prove that nothing was sent.
  if (auto w = store->set_message_kesto_status(m.id, sent->kesto_status, sent->document_id); !w)
    return util::err(MailErrorDto::internal(std::move(w).error()));
  return std::move(*sent);
}


}  // namespace mail_v2::kesto_bridge
