// The sorting-product bridge: answer classification, the local drop and the
// intake folder's resolution.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mail_v2/engine/kesto_bridge.hpp"
#include "support/temp_dir.hpp"

using namespace mail_v2;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the exact bytes. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the subject varies, because the text rendering takes its file name from it.
db::MessageDetailDto sample_message(const std::string& subject) {
  db::MessageDetailDto m;
  m.id = "m-1";
  m.from_name = "Claire";
  m.from_email = "claire@example.test";
  m.subject = subject;
  m.body_text = "Bonjour";
  m.received_at = 1700000000;
  return m;
}

// The bytes are short markers that tell which drop wrote which file; the declared type stays
// application/pdf whatever they hold.
kesto_bridge::KestoPayload payload(const std::string& name, const std::string& bytes) {
  return {name, "application/pdf", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

TEST(KestoBridge, CloudAnswersAreClassified) {
  const std::string consent =
      "Accord de traitement IA requis dans Pellmora Kesto avant l'envoi cloud. Activez-le dans vos reglages Kesto.";
  const std::string denied = "Acces refuse par Pellmora Kesto Cloud (403).";
  auto wait = [](const char* s) { return std::string("Trop de requetes vers Kesto Cloud. Reessayez dans ") + s + " secondes."; };
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> id;  // success with this id (empty: no id)
    std::string error;
  };
  // document_id wins over id, and one that is not text gives no id at all, without trying id. A
  // 200 succeeds even when its body is not JSON, while 202 and 204 count as server errors. On 403,
  // the consent text needs the code ACCORD_IA or a message holding accord_ia in lower case. On
  // 429, 1500 ms gives 2 seconds, 1000 gives 1 and 0 gives 0; a negative, fractional or absent
  // value gives 30.
  const std::vector<Row> rows = {
      {200, R"({"document_id":"d-1","id":"x"})", "d-1", ""},
      {200, R"({"document_id":7,"id":"x"})", "", ""},
      {201, R"({"id":"i-2"})", "i-2", ""},
      {200, R"({"document":{"id":"n-3"}})", "n-3", ""},
      {200, "pas du json", "", ""},
      {202, "{}", std::nullopt, "Erreur serveur Pellmora Kesto Cloud (HTTP 202). Reessayez ulterieurement."},
      {204, "", std::nullopt, "Erreur serveur Pellmora Kesto Cloud (HTTP 204). Reessayez ulterieurement."},
      {401, "", std::nullopt, "Session Kesto Cloud expiree ou invalide. Reconnectez votre compte Pellmora Kesto."},
      {402, "", std::nullopt,
       "Quota mensuel Pellmora Kesto atteint. Passez sur un forfait superieur ou utilisez Kesto Cabinet local."},
      {403, R"({"code":"ACCORD_IA"})", std::nullopt, consent},
      {403, R"({"message":"voir accord_ia"})", std::nullopt, consent},
      {403, R"({"message":"voir ACCORD_IA"})", std::nullopt, denied},
      {429, R"({"resetInMs":1500})", std::nullopt, wait("2")},
      {429, R"({"resetInMs":1000})", std::nullopt, wait("1")},
      {429, R"({"resetInMs":0})", std::nullopt, wait("0")},
      {429, R"({"resetInMs":-1})", std::nullopt, wait("30")},
      {429, R"({"resetInMs":1.5})", std::nullopt, wait("30")},
      {429, "{}", std::nullopt, wait("30")},
      {500, "", std::nullopt, "Erreur serveur Pellmora Kesto Cloud (HTTP 500). Reessayez ulterieurement."},
  };
  for (const auto& r : rows) {
    auto got = kesto_bridge::classify_kesto_cloud_response(static_cast<std::uint16_t>(r.status), r.body);
    if (r.id) {
      ASSERT_TRUE(got.ok()) << r.status << " " << r.body << " -> " << got.error();
      // A success without an id compares as the empty string, which is how the table writes it.
      EXPECT_EQ(got->value_or(""), *r.id) << r.status << " " << r.body;
    } else {
      ASSERT_FALSE(got.ok()) << r.status << " " << r.body;
      EXPECT_EQ(got.error(), r.error) << r.status << " " << r.body;
    }
  }
}

TEST(KestoBridge, LocalDropsNeverOverwriteAndListWhatTheyWrote) {
  pm_test::TempDir tmp;
  // Neither level of this path exists yet, so the first drop also has to create the folders.
  const fs::path dir = fs::path(tmp.path()) / "intake" / "sous";
  auto m = sample_message("Plan");
  auto first = kesto_bridge::send_to_kesto_local(dir, m, {payload("plan.pdf", "A")});
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = kesto_bridge::send_to_kesto_local(dir, m, {payload("plan.pdf", "B")});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_file(dir / "plan.pdf"), "A");
  // On a name clash the number goes before the extension, and the first file keeps its bytes.
  EXPECT_EQ(read_file(dir / "plan (1).pdf"), "B");
  EXPECT_EQ(first->destination, "local");
  EXPECT_EQ(first->message_fr, "1 fichier(s) depose(s) en local dans Kesto Cabinet (nLPD, zero transfert cloud).");
  ASSERT_EQ(first->document_id->rfind("kesto-local-", 0), 0u);
  // The id also names the manifest file, so two drops with the same id would compete for one
  // manifest.
  EXPECT_NE(first->document_id, second->document_id);
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // Covers attachments and manifests alike: both hold mail data, and only the owning account may
    // read or write them.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  const std::string manifest = read_file(dir / (*second->document_id + ".manifest.json"));
  // The export time differs on every run, so it is cut out here and put back into the expected
  // text; all the rest must match byte for byte. 15 is the length of the key with its quotes,
  // colon and space.
  auto exported = manifest.substr(manifest.find("\"exported_at\": ") + 15);
  exported = exported.substr(0, exported.find(','));
  // The files list holds the name really written, plan (1).pdf, not the attachment's own name;
  // otherwise the manifest would point to the first drop's file.
  EXPECT_EQ(manifest, "{\n  \"schema_version\": 1,\n  \"source\": \"pellmora-mail-v2\",\n  \"message_id\": \"m-1\",\n"
                      "  \"from_email\": \"claire@example.test\",\n  \"from_name\": \"Claire\",\n  \"subject\": \"Plan\",\n"
                      "  \"received_at\": 1700000000,\n  \"exported_at\": " +
                          exported + ",\n  \"files\": [\n    \"plan (1).pdf\"\n  ]\n}");

  // No attachment: the text rendering, named after the subject cut to 48 characters.
  const std::string subject(60, 's');
  auto text = kesto_bridge::send_to_kesto_local(dir, sample_message("\u00e9" + subject), {});
  ASSERT_TRUE(text.ok());
  // The cut counts characters, not bytes: the accented letter takes two bytes in UTF-8 but counts
  // as one, which leaves room for 47 of the 60 letters. The text inside the file keeps the whole
  // subject.
  const std::string name = "mail-\u00e9" + std::string(47, 's') + ".txt";
  EXPECT_EQ(read_file(dir / name), "De: Claire <claire@example.test>\nObjet: \u00e9" + subject + "\n\nBonjour");
  EXPECT_NE(read_file(dir / (*text->document_id + ".manifest.json")).find("\"files\": [\n    \"" + name + "\"\n  ]"),
            std::string::npos);
  EXPECT_TRUE(kesto_bridge::send_to_kesto_local(dir, sample_message(""), {}).ok());
  // An empty subject still gives a usable name, through a fixed word in its place.
  EXPECT_TRUE(fs::exists(dir / "mail-telechargement.txt"));

  // Drops of the same name at the same time keep every file.
  const fs::path race = fs::path(tmp.path()) / "course";
  std::vector<std::thread> threads;
  // The folder does not exist yet, so the six threads race both to create it and to find a free
  // name for devis.pdf.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { (void)kesto_bridge::send_to_kesto_local(race, m, {payload("devis.pdf", std::to_string(i))}); });
  // The threads use race and m by reference and must be finished before the folder is listed.
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& e : fs::directory_iterator(race)) {
    if (e.path().extension() == ".pdf") contents.insert(read_file(e.path()));
  }
  // Each drop wrote a different digit, so an overwritten or lost file leaves fewer than six
  // distinct contents.
  EXPECT_EQ(contents.size(), 6u);

  // A folder that cannot be created.
  std::ofstream(fs::path(tmp.path()) / "fichier") << "x";
  // The parent is a regular file, so creating a folder below it fails whatever rights the test
  // runs with.
  auto blocked = kesto_bridge::send_to_kesto_local(fs::path(tmp.path()) / "fichier" / "d", m, {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Creation dossier Kesto local impossible : ", 0), 0u) << blocked.error();
}

TEST(KestoBridge, IntakeFolderFallsBackToTheEnvironment) {
  pm_test::TempDir tmp;
  const fs::path a = fs::path(tmp.path()) / "a", b = fs::path(tmp.path()) / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  ::unsetenv("PELLMORA_KESTO_INTAKE_DIR");
  // With the variable unset, only the given path counts; the spaces around it are trimmed.
  EXPECT_EQ(kesto_bridge::resolve_local_kesto_intake_dir(" " + a.string() + " "), a);
  // A folder that does not exist is not returned as it stands: with nothing to fall back on, the
  // result is empty.
  EXPECT_EQ(kesto_bridge::resolve_local_kesto_intake_dir((fs::path(tmp.path()) / "absent").string()), std::nullopt);
  ::setenv("PELLMORA_KESTO_INTAKE_DIR", (" " + b.string()).c_str(), 1);
  // The same absent folder now yields the variable's folder, whose leading space is trimmed as
  // well.
  EXPECT_EQ(kesto_bridge::resolve_local_kesto_intake_dir((fs::path(tmp.path()) / "absent").string()), b);
  EXPECT_EQ(kesto_bridge::resolve_local_kesto_intake_dir(std::nullopt), b);
  // A given folder that exists wins over the variable.
  EXPECT_EQ(kesto_bridge::resolve_local_kesto_intake_dir(a.string()), a);
  ::unsetenv("PELLMORA_KESTO_INTAKE_DIR");
}
