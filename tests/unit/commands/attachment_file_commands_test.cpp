// The attach dialog and the saving of attachments, through the IPC host with
// scripted dialogs, on a data folder seeded before the host starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core_v2/blob_store.hpp"
#include "support/ipc_host.hpp"
#include "support/mail_store.hpp"
#include "support/temp_dir.hpp"

using util::Json;
namespace fs = std::filesystem;

namespace {

const char* kCacheText = "Contenu de la piece jointe absent du cache local. Synchronisez le dossier puis reessayez.";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next step looks at it.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Seeds a mail store and its blob folder, then starts a host on them. Message m-1 holds two cached
// files of the same name, one whose bytes are absent and one inline image; m-2 holds nothing but
// an inline image. The tests script the dialogs and compare the answers with what lands on disk.
class AttachmentFiles : public testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    {
      // The block closes the store and the blob folder before the host opens the same files.
      auto db = pm_test::open_store(data_ + "/mail.sqlite3");
      pm_test::seed_account(*db, "acc", "a@example.test");
      pm_test::seed_folder(*db, "inbox", "acc", "INBOX", "inbox");
      fs::create_directories(fs::path(data_) / "blobs");
      core_v2::blob_store::BlobStore blobs(fs::path(data_) / "blobs");
      // Puts the bytes in the blob store and returns a row that refers to them by hash, which is
      // how the host finds them again. EXPECT is used because a fatal assertion cannot stand in a
      // function that returns a value.
      auto cached = [&](const std::string& id, const std::string& name, const std::string& bytes, bool inline_part) {
        auto meta = blobs.put(bytes);
        EXPECT_TRUE(meta.ok());
        mail_v2::db::AttachmentDto a;
        a.id = id;
        a.filename = name;
        a.mime_type = "application/pdf";
        a.size_bytes = bytes.size();
        a.is_inline = inline_part;
        a.sha256_hex = meta->sha256_hex;
        a.is_downloaded = true;
        return a;
      };
      mail_v2::db::AttachmentDto missing;
      missing.id = "att-absente";
      missing.filename = "manquant.pdf";
      missing.sha256_hex = std::string(64, 'a');  // never stored
      mail_v2::db::UpsertMessageInput m1;
      m1.id = "m-1";
      m1.account_id = "acc";
      m1.folder_id = "inbox";
      m1.imap_uid = 1;
      m1.uid_validity = 1;
      m1.subject = "Factures";
      m1.received_at = 1700000000;
      // The order counts: the save-all test expects the first "facture.pdf" to take the number (1)
      // and the second (2).
      m1.attachments = {cached("att-1", "facture.pdf", "premiere", false), missing,
                        cached("att-2", "facture.pdf", "seconde", false),
                        cached("att-img", "logo.png", "png", true)};
      EXPECT_TRUE(db->upsert_message(m1).ok());
      // Copies the first message, then gives the copy its own id, UID and attachments.
      auto m2 = m1;
      m2.id = "m-2";
      m2.imap_uid = 2;
      m2.attachments = {cached("att-img2", "a/b:c.png", "png2", true)};
      EXPECT_TRUE(db->upsert_message(m2).ok());
    }
    files_ = fs::path(tmp_.path()) / "fichiers";
    fs::create_directories(files_);
    // Started last, once the data it reads is complete.
    host_ = std::make_unique<pm_test::IpcHostSession>(data_);
  }
  // A test also fails if the host does not end with exit code 0.
  void TearDown() override { EXPECT_EQ(host_->finish(), 0); }

  // Queues the reply for a dialog that a later command will open, so it has to be sent before that
  // command. Two calls in a row serve two dialogs.
  void answer(const Json& entries) { host_->test_line({{"test", "dialog_answer"}, {"entries", entries}}); }
  // The same request without entries stands for a user who closes the dialog.
  void cancel() { host_->test_line({{"test", "dialog_answer"}}); }
  Json shown() { return host_->test_line({{"test", "dialogs_shown"}}); }
  // Asks the host whether a pick has made this path sendable.
  bool picked(const fs::path& p) { return host_->test_line({{"test", "path_picked"}, {"path", p.string()}}) == true; }
  // Setting the size without writing data gives a file of many megabytes that takes next to no
  // disk space where the file system supports holes.
  fs::path sparse(const std::string& name, std::uintmax_t size) {
    fs::path p = files_ / name;
    write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }
  // The expected error object. Every code but VALIDATION is marked retryable, since asking again
  // with the same bad input cannot help.
  static Json failure(const char* code, const std::string& text) {
    return Json{{"code", code}, {"message_fr", text}, {"retryable", std::string(code) != "VALIDATION"}};
  }

  // Declared first and so destroyed last: the folder is still there while the host session is torn
  // down.
  pm_test::TempDir tmp_;
  std::string data_;
  fs::path files_;
  std::unique_ptr<pm_test::IpcHostSession> host_;
};

}  // namespace

TEST_F(AttachmentFiles, PickMeasuresNamesAndAllowsFilesUpToTheTotalLimit) {
  auto& h = *host_;
  cancel();
  // Cancelling is an ordinary outcome, answered with an empty list and not an error.
  EXPECT_EQ(h.value("mail_pick_attachment_files"), Json::array());
  EXPECT_EQ(shown(), Json::array({{{"kind", "files"}, {"title", "Joindre des fichiers"}, {"proposed_name", nullptr}}}));

  // Exactly the limit passes, and the canonical paths become sendable.
  auto a = sparse("a.bin", 18'350'080), b = sparse("b.bin", 18'350'080);
  answer({a.string(), b.string()});
  auto both = h.value("mail_pick_attachment_files");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["size_bytes"], 18'350'080);
  EXPECT_EQ(both[1]["local_path"], fs::canonical(b).string());
  EXPECT_EQ(both[0]["id"].get<std::string>().size(), 36u);
  EXPECT_NE(both[0]["id"], both[1]["id"]);
  EXPECT_TRUE(picked(a));

  // One byte more: refused, but the files before the one that crossed stay picked.
  auto c = sparse("c.bin", 18'350'080), d = sparse("d.bin", 18'350'081), e = sparse("e.bin", 1);
  // The total reaches 36,700,161 at the second file, so that one is refused and the third is not
  // looked at.
  answer({c.string(), d.string(), e.string()});
  EXPECT_EQ(h.error("mail_pick_attachment_files"),
            failure("VALIDATION", "La taille totale des pieces jointes selectionnees depasse 35 Mo."));
  EXPECT_TRUE(picked(c));
  EXPECT_FALSE(picked(d));
  EXPECT_FALSE(picked(e));

  // A link is followed to its target; names and types come from the target.
  write_file(files_ / "vrai.txt", "bonjour");
  fs::create_symlink(files_ / "vrai.txt", files_ / "lien.pdf");
  answer({(files_ / "lien.pdf").string(), Json{{"uri", "sftp://serveur.localhost/x.pdf"}}});
  auto link = h.value("mail_pick_attachment_files");
  ASSERT_EQ(link.size(), 1u) << "an entry that is not a local file is skipped";
  EXPECT_EQ(link[0]["filename"], "vrai.txt");
  EXPECT_EQ(link[0]["mime_type"], "text/plain");
  EXPECT_EQ(link[0]["size_bytes"], 7);
  EXPECT_EQ(link[0]["local_path"], fs::canonical(files_ / "vrai.txt").string());

  struct Row {
    const char* name;
    const char* filename;
    const char* type;
  };
  // The type comes from the last extension, in any case: "Rapport.PDF" is a PDF and "a.tar.gz" is
  // gzip. A name without an extension gets the generic type, and ".profile" is listed without its
  // leading dot.
  for (const Row& r : {Row{"Rapport.PDF", "Rapport.PDF", "application/pdf"},
                       Row{"notes", "notes", "application/octet-stream"},
                       Row{".profile", "profile", "application/octet-stream"}, Row{"d.xml", "d.xml", "text/xml"},
                       Row{"a.tar.gz", "a.tar.gz", "application/gzip"}, Row{"m.eml", "m.eml", "message/rfc822"}}) {
    write_file(files_ / r.name, "x");
    answer({(files_ / r.name).string()});
    auto one = h.value("mail_pick_attachment_files");
    ASSERT_EQ(one.size(), 1u) << r.name;
    EXPECT_EQ(one[0]["filename"], r.filename) << r.name;
    EXPECT_EQ(one[0]["mime_type"], r.type) << r.name;
  }

  // A file that cannot be read is still listed: the pick never opens it.
  write_file(files_ / "secret.pdf", "s");
  // Clean-up still works, since deleting a file needs rights on its folder and not on the file
  // itself.
  fs::permissions(files_ / "secret.pdf", fs::perms::none);
  answer({(files_ / "secret.pdf").string()});
  EXPECT_EQ(h.value("mail_pick_attachment_files").size(), 1u);

  // A chosen path that does not exist fails the whole pick, unlike an entry that is not local, and
  // the system's error text is passed on.
  answer({(files_ / "absent.pdf").string()});
  EXPECT_EQ(h.error("mail_pick_attachment_files"),
            failure("INTERNAL", "Lecture fichier impossible : No such file or directory"));
  h.test_line({{"test", "dialog_answer"}, {"fail", "panneau perdu"}});
  EXPECT_EQ(h.error("mail_pick_attachment_files"), failure("INTERNAL", "Dialogue fichiers interrompu : panneau perdu"));
}

TEST_F(AttachmentFiles, SaveOneLoadsTheBytesBeforeAnyDialogAndWritesWhereTheUserChose) {
  auto& h = *host_;
  // An unknown id is the caller's mistake and gives VALIDATION. A known attachment whose bytes are
  // not in the blob store gives INTERNAL, which can be retried after a synchronisation.
  EXPECT_EQ(h.error("mail_save_attachment", {{"attachment_id", "inconnue"}}),
            failure("VALIDATION", "Piece jointe introuvable."));
  EXPECT_EQ(h.error("mail_save_attachment", {{"attachment_id", "att-absente"}}), failure("INTERNAL", kCacheText));
  EXPECT_EQ(shown(), Json::array()) << "no dialog for an attachment that cannot be saved";

  cancel();
  // A cancelled save succeeds with a null path, so the caller can tell it from a failure.
  EXPECT_EQ(h.value("mail_save_attachment", {{"attachment_id", "att-1"}}), Json({{"saved_path", nullptr}}));
  EXPECT_EQ(shown()[0], Json({{"kind", "save"}, {"title", "Enregistrer la piece jointe"}, {"proposed_name", "facture.pdf"}}));

  // The message id plays no part; an existing file at the chosen path is replaced.
  fs::path target = files_ / "sous" / "dossier" / "ma facture.pdf";
  fs::create_directories(target.parent_path());
  // The old content is longer than the new "premiere", so a write that did not truncate the file
  // would leave a visible tail.
  write_file(target, "ancien contenu plus long");
  answer({target.string()});
  // att-1 belongs to m-1, yet the call names m-2 and still saves the right bytes: the attachment
  // id alone decides.
  EXPECT_EQ(h.value("mail_save_attachment", {{"attachment_id", "att-1"}, {"message_id", "m-2"}}),
            Json({{"saved_path", target.string()}}));
  EXPECT_EQ(read_file(target), "premiere");
  // The umask can be read just by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // With a umask of 022, for example, the expected mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a saved attachment is the user's file, not a private one";

  answer(Json::array({Json{{"uri", "sftp://serveur.localhost/f.pdf"}}}));
  EXPECT_EQ(h.error("mail_save_attachment", {{"attachment_id", "att-1"}}),
            failure("INTERNAL", "Chemin de destination invalide : sftp://serveur.localhost/f.pdf"));
  h.test_line({{"test", "dialog_answer"}, {"fail", "panneau perdu"}});
  EXPECT_EQ(h.error("mail_save_attachment", {{"attachment_id", "att-1"}}),
            failure("INTERNAL", "Dialogue d'enregistrement interrompu : panneau perdu"));
  fs::path blocked = files_ / "fichier-ordinaire";
  write_file(blocked, "x");
  // One component of the path is an ordinary file, so the write must fail whatever rights the test
  // runs with.
  answer({(blocked / "f.pdf").string()});
  auto write_err = h.error("mail_save_attachment", {{"attachment_id", "att-2"}});
  EXPECT_EQ(write_err["code"], "INTERNAL");
  // rfind with position 0 tests for a prefix, which leaves the system's own wording after it open.
  EXPECT_EQ(write_err["message_fr"].get<std::string>().rfind("Ecriture fichier echouee : ", 0), 0u) << write_err;
  // Without an attachment id the frame refuses the call, hence a plain string and not an error
  // object.
  EXPECT_TRUE(h.error("mail_save_attachment", {{"message_id", "m-1"}}).is_string());
}

TEST_F(AttachmentFiles, SaveAllNeverReplacesAFileAndSkipsWhatIsNotCached) {
  auto& h = *host_;
  // Nothing to save gives the same answer as a cancelled dialog: a null folder and a count of 0.
  EXPECT_EQ(h.value("mail_save_all_attachments", {{"message_id", "m-2"}}), Json({{"saved_dir", nullptr}, {"count", 0}}));
  EXPECT_EQ(h.error("mail_save_all_attachments", {{"message_id", "inconnu"}}),
            failure("VALIDATION", "Message introuvable."));
  EXPECT_EQ(shown(), Json::array()) << "only inline parts: no dialog";

  cancel();
  EXPECT_EQ(h.value("mail_save_all_attachments", {{"message_id", "m-1"}}), Json({{"saved_dir", nullptr}, {"count", 0}}));
  EXPECT_EQ(shown()[0], Json({{"kind", "folder"}, {"title", "Choisir un dossier de destination"}, {"proposed_name", nullptr}}));

  fs::path dir = files_ / "dest";
  fs::create_directories(dir);
  // The name is taken beforehand, so both attachments called "facture.pdf" have to move on to a
  // numbered name.
  write_file(dir / "facture.pdf", "ancien");
  answer({dir.string()});
  // The count covers files really written: of the four attachments, the inline image and the one
  // without bytes are left out.
  EXPECT_EQ(h.value("mail_save_all_attachments", {{"message_id", "m-1"}}), Json({{"saved_dir", dir.string()}, {"count", 2}}));
  EXPECT_EQ(read_file(dir / "facture.pdf"), "ancien");
  EXPECT_EQ(read_file(dir / "facture (1).pdf"), "premiere");
  EXPECT_EQ(read_file(dir / "facture (2).pdf"), "seconde");
  EXPECT_FALSE(fs::exists(dir / "logo.png")) << "inline parts are not saved";
  EXPECT_FALSE(fs::exists(dir / "manquant.pdf"));

  // Two runs at once into one folder keep every file.
  fs::path both = files_ / "ensemble";
  fs::create_directories(both);
  // One folder answer for each of the two runs below.
  answer({both.string()});
  answer({both.string()});
  auto answers = h.call_many({{{"cmd", "mail_save_all_attachments"}, {"args", {{"message_id", "m-1"}}}},
                              {{"cmd", "mail_save_all_attachments"}, {"args", {{"message_id", "m-1"}}}}});
  EXPECT_EQ(answers[0]["value"]["count"], 2);
  EXPECT_EQ(answers[1]["value"]["count"], 2);
  // Which run gets which number is not fixed, so the contents are compared and not the names. A
  // multiset keeps duplicates: two runs of two files must leave four, and an overwritten one would
  // be missing here.
  std::multiset<std::string> contents;
  for (const auto& f : fs::directory_iterator(both)) contents.insert(read_file(f.path()));
  EXPECT_EQ(contents, (std::multiset<std::string>{"premiere", "premiere", "seconde", "seconde"}));

  // A folder must be local too; the refused address is repeated in the message.
  answer(Json::array({Json{{"uri", "sftp://serveur.localhost/d"}}}));
  EXPECT_EQ(h.error("mail_save_all_attachments", {{"message_id", "m-1"}}),
            failure("INTERNAL", "Dossier invalide : sftp://serveur.localhost/d"));
  h.test_line({{"test", "dialog_answer"}, {"fail", "panneau perdu"}});
  EXPECT_EQ(h.error("mail_save_all_attachments", {{"message_id", "m-1"}}),
            failure("INTERNAL", "Dialogue dossier interrompu : panneau perdu"));
}
