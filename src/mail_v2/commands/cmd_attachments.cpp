// Attachment files and the user's disk: the attach dialog (files measured and
// named, never opened; their paths become sendable), saving one attachment and
// saving all of a message's attachments. Dialogs run on the main thread while
// the command waits on the long pool.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core_v2/fs_safe.hpp"
#include "mail_v2/commands/args.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/smtp/smtp_client.hpp"
#include "mail_v2/mime/mime_types.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace mail_v2::commands {

namespace fs = std::filesystem;

namespace {

// One picked file as the page receives it. Nothing here carries the file's contents: size_bytes is
// what stat reported at pick time, and local_path is the path text, converted to valid UTF-8 so
// that it can be put in JSON.
struct PickedAttachmentDto {
  std::string id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string local_path;
};

void write_record(util::RecordWriter& w, const PickedAttachmentDto& v) {
  w.field("id", v.id)
      .field("filename", v.filename)
      .field("mime_type", v.mime_type)
      .field("size_bytes", v.size_bytes)
      .field("local_path", v.local_path);
}

// saved_path stays empty when the dialog answers with no entry, so the page can tell "nothing
// chosen" from a failure, which arrives as an error instead.
struct SaveAttachmentResultDto {
  std::optional<std::string> saved_path;
};

void write_record(util::RecordWriter& w, const SaveAttachmentResultDto& v) { w.field("saved_path", v.saved_path); }

// saved_dir is empty when there was nothing to save or no folder was chosen. A saved_dir together
// with count 0 means that a folder was chosen but no file was written to it.
struct SaveAllAttachmentsResultDto {
  std::optional<std::string> saved_dir;
  std::uint64_t count = 0;
};

void write_record(util::RecordWriter& w, const SaveAllAttachmentsResultDto& v) {
  w.field("saved_dir", v.saved_dir).field("count", v.count);
}

// Stands in for a dialog's answer when the services offer no dialogs. Being an error of the same
// type, it goes through the same `!answer` branch as a dialog that failed.
platform::DialogAnswer no_dialogs() { return util::err(std::string("aucun dialogue natif disponible")); }

Outcome mail_pick_attachment_files(CommandCall& c) {
  auto dialogs = c.services.dialogs();
  auto answer = dialogs ? dialogs->pick_files("Joindre des fichiers", {}, true) : no_dialogs();
  if (!answer) return Outcome::failed(MailErrorDto::internal("Dialogue fichiers interrompu : " + answer.error()));

  std::vector<PickedAttachmentDto> picked;
  std::uint64_t total = 0;
  // One bad entry ends the whole command with an error and no list. An answer without entries
  // skips the loop and resolves to an empty list.
  for (const auto& entry : *answer) {
    if (!entry.path) continue;  // a remote location, not a file on this disk
    const fs::path chosen(*entry.path);
    struct stat st {};
    // The size comes from stat, which follows symbolic links, so a picked link is measured by its
    // target.
    if (::stat(chosen.c_str(), &st) != 0)
      return Outcome::failed(MailErrorDto::internal("Lecture fichier impossible : " + std::string(std::strerror(errno))));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The sum stops at the largest 64-bit value instead of wrapping. With a total 10 below that
    // maximum and a size of 11, plain addition would give 0 and pass the limit check below; here
    // the total becomes the maximum and is refused.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    // Checked inside the loop, before the path is allowed, so the file that crosses the limit is
    // never registered. A total exactly equal to the limit still passes.
    if (total > smtp_client::kMaxAttachmentBytes)
      return Outcome::failed(
          MailErrorDto::validation("La taille totale des pieces jointes selectionnees depasse 35 Mo."));

    std::error_code ec;
    // Resolves links and relative parts, so a picked link named a.pdf that points to /docs/b.pdf
    // is registered, named and reported as /docs/b.pdf. If resolving fails, the path is kept as
    // the dialog gave it.
    fs::path path = fs::canonical(chosen, ec);
    if (ec) path = chosen;
    std::string last = path.filename().string();
    // A path can end without a name, and a file name on disk may hold bytes that are not UTF-8.
    // Both cases get the fixed name, since the name goes into the JSON answer.
    std::string filename =
        !last.empty() && util::is_valid_utf8(last) ? core_v2::fs_safe::sanitize_filename(last) : "piece-jointe";
    // Derived from the cleaned name, not from the file's contents, and computed before that name
    // is moved into the record below.
    std::string mime(mime::mime_type_for_filename_or_default(filename));
    c.state->allow_picked_path(path);
    picked.push_back({util::uuid_v4(), std::move(filename), std::move(mime), size, util::to_valid_utf8(path.string())});
  }
  return resolved(picked);
}

// Looks the attachment up, loads its bytes, asks for a destination, then writes. A store failure
// answers as internal, an unknown id as a validation error.
Outcome mail_save_attachment(CommandCall& c) {
  std::string attachment_id;
  std::optional<std::string> message_id;  // the attachment is found by its own id
  c.args.req("attachment_id", attachment_id);
  c.args.opt("message_id", message_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto found = c.state->active_db()->get_attachment(attachment_id);
  if (!found) return Outcome::failed(MailErrorDto::internal(std::move(found).error()));
  if (!*found) return Outcome::failed(MailErrorDto::validation("Piece jointe introuvable."));
  // The bytes first: an attachment that is not cached fails without a dialog.
  auto bytes = load_attachment_bytes(*c.state, **found);
  if (!bytes) return Outcome::failed(MailErrorDto::internal(std::move(bytes).error()));

  auto dialogs = c.services.dialogs();
  // The stored name is only a suggestion for the dialog; the file is written to the path that
  // comes back.
  std::string proposed = core_v2::fs_safe::sanitize_filename((*found)->filename);
  auto answer = dialogs ? dialogs->pick_save_path("Enregistrer la piece jointe", proposed) : no_dialogs();
  if (!answer)
    return Outcome::failed(MailErrorDto::internal("Dialogue d'enregistrement interrompu : " + answer.error()));
  // No entry means that nothing was chosen, which is a normal answer. It has to be tested before
  // front(), which is undefined on an empty list.
  if (answer->empty()) return resolved(SaveAttachmentResultDto{});
  const auto& entry = answer->front();
  if (!entry.path) return Outcome::failed(MailErrorDto::internal("Chemin de destination invalide : " + entry.uri));

  // The user chose this path and confirmed any replacement in the dialog.
  auto written = core_v2::fs_safe::atomic_write(fs::path(*entry.path), std::span<const std::uint8_t>(*bytes), false);
  if (!written) return Outcome::failed(MailErrorDto::internal("Ecriture fichier echouee : " + written.error().display()));
  return resolved(SaveAttachmentResultDto{util::to_valid_utf8(*entry.path)});
}

// Needs one folder choice for the whole message, then writes the files one after the other and
// reports how many reached the folder.
Outcome mail_save_all_attachments(CommandCall& c) {
  std::string message_id;
  c.args.req("message_id", message_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto detail = c.state->active_db()->get_message_detail(message_id);
  if (!detail) return Outcome::failed(MailErrorDto::internal(std::move(detail).error()));
  if (!*detail) return Outcome::failed(MailErrorDto::validation("Message introuvable."));
  std::vector<db::AttachmentDto> files;
  for (const auto& a : (*detail)->attachments) {
    // Inline parts are left out. A message with two inline images and no other attachment
    // therefore answers count 0 without opening a dialog.
    if (!a.is_inline) files.push_back(a);
  }
  if (files.empty()) return resolved(SaveAllAttachmentsResultDto{});

  auto dialogs = c.services.dialogs();
  auto answer = dialogs ? dialogs->pick_folder("Choisir un dossier de destination") : no_dialogs();
  if (!answer) return Outcome::failed(MailErrorDto::internal("Dialogue dossier interrompu : " + answer.error()));
  if (answer->empty()) return resolved(SaveAllAttachmentsResultDto{});
  const auto& entry = answer->front();
  if (!entry.path) return Outcome::failed(MailErrorDto::internal("Dossier invalide : " + entry.uri));

  // Each file takes the first free "name (n).ext" at the moment it is published,
  // so nothing in the folder is replaced, even by a save running at the same time.
  SaveAllAttachmentsResultDto out{util::to_valid_utf8(*entry.path), 0};
  // A file that cannot be loaded or written is passed over and the rest still go on. With three
  // files of which one fails to load, the answer is the folder and count 2.
  for (const auto& a : files) {
    auto bytes = load_attachment_bytes(*c.state, a);
    if (!bytes) continue;
    auto written = core_v2::fs_safe::write_without_overwrite(fs::path(*entry.path), a.filename,
                                                              std::span<const std::uint8_t>(*bytes), false);
    if (written) ++out.count;
  }
  return resolved(out);
}

}  // namespace

// All three bodies use c.state without a null test, so they are registered as needing the state.
// The long pool takes them because each may wait for as long as the user leaves a dialog open.
void register_attachment_file_commands(Registry& r) {
  r.add("mail_pick_attachment_files", {mail_pick_attachment_files, true, Pool::Long});
  r.add("mail_save_attachment", {mail_save_attachment, true, Pool::Long});
  r.add("mail_save_all_attachments", {mail_save_all_attachments, true, Pool::Long});
}

}  // namespace mail_v2::commands
