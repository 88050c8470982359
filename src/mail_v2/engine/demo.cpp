/*
 * Writes a fixed set of fictional mail data into a store, and deletes that store's files again.
 * Seeding runs in dependency order: accounts first, then the folders looked up under them, then
 * the PDF blobs, then the messages that carry the ids and blob records obtained before. Contacts,
 * a signature and a rule follow, and the folder counts are recomputed last. Record ids are
 * constants, while message times are offsets from one clock reading, so the mails look recent
 * whenever the data is seeded.
 */
#include "mail_v2/engine/demo.hpp"

#include "core_v2/blob_store.hpp"
#include "mail_v2/db/mail_db.hpp"
#include "mail_v2/safety/sanitize.hpp"
#include "util/clock.hpp"

namespace mail_v2::demo {

namespace {

// The fictional cast: A the user's workshop, B an architecture partner, C a
// timber supplier, M a municipality.
constexpr const char* kFirmAFull = "Menuiserie Dubois et Fils Sarl";
constexpr const char* kFirmAShort = "Menuiserie Dubois";
constexpr const char* kAccount1Email = "info@pellmora.example";
constexpr const char* kAccount1Host = "mail.pellmora.example";
constexpr const char* kFirmBFull = "Atelier d'architecture Rochat SA";
constexpr const char* kAccount2Email = "comptabilite@rochat-architectes.example";
constexpr const char* kAccount2Name = "Comptabilite Rochat Architectes";
constexpr const char* kAccount2Host = "mail.infomaniak.example";
constexpr const char* kFirmBTechnical = "technique@rochat-architectes.example";
constexpr const char* kPersonBName = "Claire Rochat";
constexpr const char* kPersonBEmail = "claire.rochat@rochat-architectes.example";
constexpr const char* kFirmCFull = "Scierie du Jorat SA";
constexpr const char* kPersonCName = "Marc Favre";
constexpr const char* kPersonCEmail = "facturation@scierie-jorat.example";
constexpr const char* kMunicipalityName = "Commune de Morges";
constexpr const char* kMunicipalityEmail = "voirie@commune-morges.example";

// Just a PDF header, a comment and an end marker, without pages: enough to give the blob store
// real bytes with a size and a hash.
constexpr std::string_view kStub1 = "%PDF-1.4\n% Pellmora Mail Demo Plan Chantier Morges (.example)\n%%EOF\n";
constexpr std::string_view kStub2 = "%PDF-1.4\n% Pellmora Mail Demo Facture QR 2026-0842 (.example)\n%%EOF\n";

// One host serves both IMAP and SMTP, and the address doubles as the user name. The mode is
// password, yet seeding stores no credential: it is handed only the mail store and the blob store.
db::NewAccountRecord account(const char* id, const char* email, const char* name, const char* provider,
                             const char* host, const char* color) {
  db::NewAccountRecord r;
  r.id = id;
  r.email = email;
  r.username = email;
  r.display_name = name;
  r.provider_id = provider;
  r.auth_mode = "password";
  r.imap_host = host;
  r.imap_port = 993;
  r.imap_security = "implicit_tls";
  r.smtp_host = host;
  r.smtp_port = 465;
  r.smtp_security = "implicit_tls";
  r.badge_color = color;
  r.auto_save_sent_by_server = false;
  r.sync_status = "connected";
  return r;
}

// Fills what the four messages share. The header id is built from the arguments: demo-m-1 with
// rochat-architectes.example gives demo-m-1@rochat-architectes.example in angle brackets. UIDs
// must differ within one folder, as 1001 and 1002 do in the first inbox. The body is marked as
// fetched because the caller fills it in itself.
db::UpsertMessageInput message(const char* id, const std::string& account_id, const std::string& folder_id,
                               std::uint32_t uid, std::uint64_t modseq, const std::string& domain) {
  db::UpsertMessageInput m;
  m.id = id;
  m.account_id = account_id;
  m.folder_id = folder_id;
  m.imap_uid = uid;
  m.uid_validity = 1;
  m.modseq = modseq;
  m.message_id_hdr = "<" + std::string(id) + "@" + domain + ">";
  m.body_fetched = true;
  return m;
}

// Size, hash and path come from the blob's own record, so the attachment matches the stored bytes;
// the blob must therefore be put before its message is built.
db::AttachmentDto pdf(const char* id, const char* filename, const core_v2::blob_store::BlobMeta& blob) {
  db::AttachmentDto a;
  a.id = id;
  a.part_id = "2";
  a.filename = filename;
  a.mime_type = "application/pdf";
  a.size_bytes = blob.size_bytes;
  a.sha256_hex = blob.sha256_hex;
  a.local_blob_relpath = blob.relpath;
  a.is_downloaded = true;
  return a;
}

// Runs a store step, keeping its error text.
template <class R>
std::optional<std::string> failed(R&& r) {
  // Serves the steps whose value is not needed. Account, folder and blob results are tested by
  // hand instead, because later steps use them.
  if (r) return std::nullopt;
  return std::string(std::move(r).error());
}

}  // namespace

util::Result<void, std::string> seed_demo_database(db::MailDb& store, const core_v2::blob_store::BlobStore& blobs) {
  const std::int64_t now = util::now_unix();

  auto acc1 = store.insert_account(
      account("demo-acc-pellmora", kAccount1Email, kFirmAFull, "pellmora", kAccount1Host, "#123A63"));
  if (!acc1) return util::err(acc1.error());
  auto acc2 = store.insert_account(
      account("demo-acc-infomaniak", kAccount2Email, kAccount2Name, "infomaniak", kAccount2Host, "#1F7A4D"));
  if (!acc2) return util::err(acc2.error());

  // The folder is not created here: inserting the account must already have made it. The lookup
  // can end the seeding in two ways, by a store error with its own text or by a successful answer
  // that holds no folder.
  auto inbox1 = store.get_folder_by_special_use(acc1->id, "inbox");
  if (!inbox1) return util::err(inbox1.error());
  if (!*inbox1) return util::err(std::string("INBOX demo absent"));
  auto sent1 = store.get_folder_by_special_use(acc1->id, "sent");
  if (!sent1) return util::err(sent1.error());
  if (!*sent1) return util::err(std::string("Sent demo absent"));
  if (auto e = failed(store.upsert_folder(acc1->id, "Chantiers", "Chantiers 2026", "/", "custom", "[]")))
    return util::err(*e);
  auto inbox2 = store.get_folder_by_special_use(acc2->id, "inbox");
  if (!inbox2) return util::err(inbox2.error());
  if (!*inbox2) return util::err(std::string("INBOX demo 2 absent"));

  auto stub1 = blobs.put(kStub1);
  if (!stub1) return util::err(stub1.error().display());
  auto stub2 = blobs.put(kStub2);
  if (!stub2) return util::err(stub2.error().display());

  // The image tag gives the sanitizer a remote image to deal with; the count it answers is stored
  // with the message below.
  const std::string html1 =
      "<p>Bonjour,</p><p>Pourriez-vous passer <strong>jeudi matin entre 08:30 et 10:00</strong> a Morges afin de "
      "valider les plans mis a jour ?</p><img src=\"" +
      std::string(kDemoTrackerUrl) + "\" alt=\"pixel\" /><p>Meilleures salutations,<br>" + kPersonBName + "</p>";
  auto clean1 = sanitize::sanitize_email_html(html1);
  auto m1 = message("demo-m-1", acc1->id, (*inbox1)->id, 1001, 1, "rochat-architectes.example");
  m1.from_name = kPersonBName;
  m1.from_email = kPersonBEmail;
  m1.to = {{kFirmAShort, kAccount1Email}};
  m1.cc = {{"Bureau technique", kFirmBTechnical}};
  m1.subject = "Plans finaux chantier Morges et devis";
  m1.snippet = "Bonjour, pourriez-vous valider les deux plans mis a jour pour jeudi matin ?";
  m1.body_text = std::string("Bonjour,\n\nPourriez-vous passer jeudi matin entre 08:30 et 10:00 a Morges afin de "
                             "valider les plans mis a jour ?\n\nMeilleures salutations,\n") +
                 kPersonBName;
  m1.body_html_sanitized = clean1.html;
  m1.remote_images_count = static_cast<std::int64_t>(clean1.remote_count);
  m1.size_bytes = 1452000;
  // Sent six minutes and received five minutes before seeding: 360 and 300 seconds.
  m1.sent_at = now - 360;
  m1.received_at = now - 300;
  m1.is_unread = true;
  m1.is_starred = true;
  m1.attachments = {pdf("demo-att-1", "plan-chantier-morges.pdf", *stub1)};
  if (auto e = failed(store.upsert_message(m1))) return util::err(*e);

  const std::string html2 =
      "<p>Madame, Monsieur,</p><p>Veuillez trouver ci-joint la facture QR <strong>2026-0842</strong> d'un montant "
      "de CHF 1'240.00 payable a 30 jours.</p><p>Cordialement,<br>" +
      std::string(kPersonCName) + "</p>";
  auto clean2 = sanitize::sanitize_email_html(html2);
  auto m2 = message("demo-m-2", acc2->id, (*inbox2)->id, 2001, 1, "scierie-jorat.example");
  m2.from_name = kPersonCName;
  m2.from_email = kPersonCEmail;
  m2.to = {{kAccount2Name, kAccount2Email}};
  m2.subject = "Facture QR fournitures bois CHF 1'240.00";
  m2.snippet = "Veuillez trouver ci-joint la facture QR numero 2026-0842 payable a 30 jours.";
  m2.body_text = std::string("Madame, Monsieur,\n\nVeuillez trouver ci-joint la facture QR 2026-0842 d'un montant de "
                             "CHF 1'240.00 payable a 30 jours.\n\nCordialement,\n") +
                 kPersonCName;
  m2.body_html_sanitized = clean2.html;
  m2.size_bytes = 312000;
  m2.sent_at = now - 1900;
  m2.received_at = now - 1800;
  m2.is_unread = true;
  m2.attachments = {pdf("demo-att-2", "facture-qr-2026-0842.pdf", *stub2)};
  if (auto e = failed(store.upsert_message(m2))) return util::err(*e);

  auto m3 = message("demo-m-3", acc1->id, (*inbox1)->id, 1002, 2, "commune-morges.example");
  m3.from_name = kMunicipalityName;
  m3.from_email = kMunicipalityEmail;
  m3.to = {{kFirmAShort, kAccount1Email}};
  m3.subject = "Autorisation chantier 2026-412";
  m3.snippet = "Votre demande de stationnement utilitaire pour le 14 decembre est acceptee.";
  m3.body_text = "Votre autorisation de stationnement 2026-412 est acceptee.";
  // Goes straight into the sanitized field without passing through the sanitizer, which the first
  // two messages do use. An edit here has to keep to markup that needs no cleaning.
  m3.body_html_sanitized = "<p>Votre autorisation de stationnement <strong>2026-412</strong> est acceptee.</p>";
  m3.size_bytes = 1800;
  m3.sent_at = now - 86500;
  m3.received_at = now - 86400;
  m3.kesto_status = "classified";
  if (auto e = failed(store.upsert_message(m3))) return util::err(*e);

  auto m4 = message("demo-m-4", acc1->id, (*sent1)->id, 3001, 1, "pellmora.example");
  m4.in_reply_to = m2.message_id_hdr;
  m4.references = {*m2.message_id_hdr};
  m4.from_name = kFirmAFull;
  m4.from_email = kAccount1Email;
  m4.to = {{kPersonCName, kPersonCEmail}};
  m4.subject = "Accuse de reception facture 2026-0842";
  m4.snippet = "Merci pour votre facture, le reglement est programme.";
  m4.body_text = m4.snippet;
  m4.body_html_sanitized = "<p>Merci pour votre facture, le reglement est programme.</p>";
  m4.size_bytes = 1200;
  m4.sent_at = now - 90000;
  m4.received_at = now - 90000;
  if (auto e = failed(store.upsert_message(m4))) return util::err(*e);

  // Name and address repeat the sender of the first message, so contact and mail refer to the same
  // person; the second contact does the same for the sender of the invoice.
  if (auto e = failed(store.upsert_contact(std::string("demo-c-1"), acc1->id, kPersonBEmail, kPersonBName,
                                           kFirmBFull, "+41 21 555 01 23",
                                           "Architecte partenaire (demonstration RFC 2606)", "manual", true, false)))
    return util::err(*e);
  if (auto e = failed(store.upsert_contact(std::string("demo-c-2"), acc2->id, kPersonCEmail, kPersonCName,
                                           kFirmCFull, "+41 21 555 04 56", "Fournisseur bois (demonstration RFC 2606)",
                                           "manual", false, false)))
    return util::err(*e);
  // The HTML and the plain text carry the same three lines and must be edited together.
  if (auto e = failed(store.upsert_signature(
          std::string("demo-sig-1"), acc1->id, std::string("Signature ") + kFirmAShort,
          std::string("<p>Meilleures salutations,<br>") + kFirmAFull + "<br>Suisse romande</p>",
          std::string("Meilleures salutations,\n") + kFirmAFull + "\nSuisse romande", true, false)))
    return util::err(*e);
  // No account is given here, where the contacts and the signature pass an account id. The
  // condition fits the subject of the second message, which begins with "Facture QR", but not that
  // of the reply, which lacks "QR".
  if (auto e = failed(store.upsert_rule(std::string("demo-rule-1"), std::nullopt, "Factures PDF vers Kesto", 100, true,
                                        "all", {{"subject", "contains", "Facture QR"}}, {{"send_to_kesto", std::nullopt}},
                                        true)))
    return util::err(*e);

  // Has to come after the last message, since the counts are taken from what the store holds by
  // then.
  if (auto e = failed(store.recompute_folder_counts(std::nullopt))) return util::err(*e);
  return util::ok_void;
}

// The store should be closed first: on Windows a file still held open usually cannot be deleted,
// and the failure would go unnoticed here. The PDF stubs in the blob store are not touched.
void purge_demo_database(const std::filesystem::path& data_dir) {
  const std::filesystem::path db = data_dir / kDemoDbFileName;
  // The empty suffix is the database itself. The others are the files SQLite keeps beside it in
  // WAL mode, such as mail-demo.sqlite3-wal, which can hold committed pages not yet in the main
  // file.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    // With an error code argument, remove reports a failure there instead of throwing, so one
    // stuck file does not stop the removal of the others.
    std::error_code ec;
    std::filesystem::remove(db.string() + suffix, ec);
  }
}

}  // namespace mail_v2::demo
