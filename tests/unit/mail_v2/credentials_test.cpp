/*
 * Checks that account credentials and one cloud token survive a trip through an encrypted vault
 * file, and that failures come back as the expected error kinds and texts. The fixture opens the
 * same temporary file twice with the same key: the credential store under test, and a raw vault
 * handle that reads what the store wrote or plants records for it to decode. Results have two
 * levels, first whether the call succeeded, then whether a value was there. The last test needs no
 * vault; it checks how vault errors are mapped and printed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core_v2/vault.hpp"
#include "mail_v2/engine/error_dto.hpp"
#include "core_v2/credentials.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core_v2::vault::LocalVault;
using core_v2::vault::MasterKey;
using core_v2::vault::VaultError;
using namespace mail_v2::credentials;
using EKind = CredentialError::Kind;

namespace {

// The bytes are fixed (0, 7, 14 up to 217) so that separate calls give equal keys; the two handles
// of the fixture could not read each other's records otherwise.
MasterKey test_key() {
  MasterKey k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7);
  return k;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Members are built in declaration order and destroyed in reverse: the directory must exist before
// the path and the two handles that use it, and it outlives them.
class CredentialsTest : public ::testing::Test {
 protected:
  pm_test::TempDir tmp{"pm-cred-"};
  fs::path file = fs::path(tmp.path()) / "vault.pmvlt";
  // A second handle on the same file, to look at and plant raw values.
  LocalVault raw{"ch.pellmora.mail", file, test_key()};
  VaultCredentialStore store{LocalVault("ch.pellmora.mail", file, test_key())};

  std::string raw_value(const std::string& key) {
    auto v = raw.get_secret(key);
    EXPECT_TRUE(v);
    return v && *v ? std::string((*v)->expose()) : std::string("<none>");
  }
};

TEST_F(CredentialsTest, PasswordAndOAuth2RoundTripInTheirWireForms) {
  // The password holds a quote, a backslash and a two-byte character. In the stored JSON the first
  // two are escaped, while the é stays as it is.
  ASSERT_TRUE(store.store("a1", PasswordCredential{SecretString("p\"w\\é")}));
  EXPECT_EQ(raw_value("acct:a1"), "{\"kind\":\"password\",\"password\":\"p\\\"w\\\\é\"}");
  auto got = store.get("a1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(std::get<PasswordCredential>(**got).password.expose_secret(), "p\"w\\é");

  // The expiry is the largest unsigned 64-bit value, 2^64 - 1. A detour through a double or a
  // signed integer would change it.
  ASSERT_TRUE(store.store("user@example.com", OAuth2Tokens{SecretString("at"), SecretString("rt"), 18446744073709551615u}));
  EXPECT_EQ(raw_value("acct:user@example.com"),
            "{\"kind\":\"oauth2\",\"access_token\":\"at\",\"refresh_token\":\"rt\","
            "\"expires_at_unix\":18446744073709551615}");
  got = store.get("user@example.com");
  ASSERT_TRUE(got && *got);
  const auto& t = std::get<OAuth2Tokens>(**got);
  EXPECT_EQ(t.access_token.expose_secret(), "at");
  EXPECT_EQ(t.refresh_token.expose_secret(), "rt");
  EXPECT_EQ(t.expires_at_unix, 18446744073709551615u);

  // Replacing an account's credential.
  ASSERT_TRUE(store.store("a1", OAuth2Tokens{SecretString("x"), SecretString("y"), 5}));
  got = store.get("a1");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::holds_alternative<OAuth2Tokens>(**got));

  // An unknown account is a successful call with an empty optional, not an error.
  auto absent = store.get("nobody");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(CredentialsTest, BytesThatAreNotUtf8BecomeTheEmptyText) {
  // The secret keeps its three bytes; only its reading as text is empty.
  SecretString bad("\xff\xfe\xfd");
  EXPECT_EQ(bad.expose_secret(), "");
  EXPECT_EQ(bad.bytes().size(), 3u);
  // 0xC3 opens a two-byte character, but 0x28 cannot continue it. The store succeeds and writes an
  // empty password.
  ASSERT_TRUE(store.store("a1", PasswordCredential{SecretString("\xc3\x28")}));
  EXPECT_EQ(raw_value("acct:a1"), "{\"kind\":\"password\",\"password\":\"\"}");
  ASSERT_TRUE(store.set_kesto_cloud_token(bad));
  auto tok = store.get_kesto_cloud_token();
  ASSERT_TRUE(tok && *tok);
  // The token comes back with zero bytes rather than three: what was written is the text form, so
  // the original bytes are gone.
  EXPECT_EQ((*tok)->bytes(), "");
}

TEST_F(CredentialsTest, AccountIdsAreCheckedWithoutReadingTheVault) {
  // 128 characters is the longest id accepted here; the loop below shows 129 refused.
  const std::string id128(128, 'i');
  ASSERT_TRUE(store.store(id128, PasswordCredential{SecretString("p")}));
  auto ok = store.get(id128);
  ASSERT_TRUE(ok && *ok);

  // A vault file that would read as corrupted.
  std::ofstream(file, std::ios::binary) << "not a vault, but long enough to be read as one";
  // The vault is unreadable by now, so getting InvalidAccountId shows that the id is checked
  // first. Were the file read before the id, these calls would report CorruptedOrTampered.
  for (const std::string& bad : {std::string(129, 'i'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto g = store.get(bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, EKind::InvalidAccountId);
    auto s = store.store(bad, PasswordCredential{SecretString("p")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, EKind::InvalidAccountId);
    auto d = store.remove(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, EKind::InvalidAccountId);
  }
  // The same file gives CorruptedOrTampered to every operation with a valid id.
  auto g = store.get("a1");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, EKind::CorruptedOrTampered);
  auto s = store.store("a1", PasswordCredential{SecretString("p")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, EKind::CorruptedOrTampered);
  auto d = store.remove("a1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, EKind::CorruptedOrTampered);
  auto k = store.get_kesto_cloud_token();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().debug(), "CorruptedOrTampered");
}

TEST_F(CredentialsTest, StoredRecordsDecodeByTheirRules) {
  struct Case {
    const char* json;
    const char* error;  // none when the record reads
  };
  // Fields may come in any order and unknown ones are skipped. A field of the other kind is not
  // even type-checked: the oauth2 record with a numeric password reads. In the last case the text
  // is 33 characters long and lacks its closing brace, hence column 33.
  const Case cases[] = {
      {"{\"password\":\"p\",\"kind\":\"password\",\"note\":[1,{\"x\":null}]}", nullptr},
      {"{\"kind\":\"oauth2\",\"expires_at_unix\":7,\"refresh_token\":\"r\",\"access_token\":\"a\",\"password\":1}",
       nullptr},
      {"{\"kind\":\"oauth2\",\"access_token\":\"a\",\"refresh_token\":\"r\"}", "missing field `expires_at_unix`"},
      {"{\"kind\":\"Password\",\"password\":\"p\"}", "unknown variant `Password`, expected `password` or `oauth2`"},
      {"{\"password\":\"p\"}", "missing field `kind`"},
      {"{\"kind\":\"password\",\"password\":\"p\",\"password\":\"q\"}", "duplicate field `password`"},
      {"{\"kind\":\"password\",\"password\":5}", "invalid type: a number, expected a string"},
      {"{\"kind\":\"oauth2\",\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_at_unix\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"kind\":\"oauth2\",\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_at_unix\":1.5}",
       "invalid type: floating point `1.5`, expected u64"},
      {"[\"password\",\"p\"]", "invalid type: a sequence, expected a map"},
      {"{\"kind\":\"password\",\"password\":\"p\"", "EOF while parsing an object at line 1 column 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The record is planted through the other handle, so the store has to see the file's current
    // content; an answer kept from the previous case would fail.
    ASSERT_TRUE(raw.set_secret("acct:a1", c.json));
    auto g = store.get("a1");
    if (c.error == nullptr) {
      ASSERT_TRUE(g) << g.error().debug();
      EXPECT_TRUE(*g);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().kind, EKind::StorageIo);
      EXPECT_EQ(g.error().text, std::string("erreur de serialisation du coffre : ") + c.error);
    }
  }
}

TEST_F(CredentialsTest, RemoveAnswersWhetherSomethingWentAndRewritesOnlyThen) {
  ASSERT_TRUE(store.store("a1", PasswordCredential{SecretString("p")}));
  // The file is compared byte by byte, so a rewrite that changes its bytes is noticed even if the
  // same secrets still decode.
  const std::string before = read_file(file);
  auto d = store.remove("other");
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_EQ(read_file(file), before);
  d = store.remove("a1");
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  auto g = store.get("a1");
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
}

TEST_F(CredentialsTest, KestoCloudTokenIsPlainTextAndEmptyIsKept) {
  auto none = store.get_kesto_cloud_token();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store.set_kesto_cloud_token(SecretString("jeton-123")));
  // The token is stored bare, without the JSON wrapper of the accounts, under a key outside the
  // "acct:" prefix.
  EXPECT_EQ(raw_value("kesto:cloud_token"), "jeton-123");
  ASSERT_TRUE(store.set_kesto_cloud_token(SecretString("")));
  auto empty = store.get_kesto_cloud_token();
  // An empty token is a present value, unlike the unset one at the start of the test.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->expose_secret(), "");
}

TEST(CredentialErrorTest, VaultErrorsMapAndDebugForms) {
  using core_v2::fs_safe::FsSafeError;
  // Invalid key, corruption and a poisoned lock keep kinds of their own, and the "x" detail is
  // dropped. The other vault errors below become StorageIo and carry their text.
  EXPECT_EQ(map_vault_err(VaultError::invalid_key("x")).debug(), "InvalidAccountId");
  EXPECT_EQ(map_vault_err(VaultError::corrupted()).debug(), "CorruptedOrTampered");
  EXPECT_EQ(map_vault_err(VaultError::lock_poisoned()).debug(), "LockPoisoned");
  EXPECT_EQ(map_vault_err(VaultError::crypto("chiffrement AEAD echoue")).debug(),
            "StorageIo(\"erreur cryptographique : chiffrement AEAD echoue\")");
  EXPECT_EQ(map_vault_err(VaultError::keychain("d")),
            CredentialError::storage_io("erreur trousseau OS : d"));
  // Two prefixes pile up, the vault's and the file layer's, before the system's text for error 13.
  EXPECT_EQ(map_vault_err(VaultError::from_fs(FsSafeError::io(13))).debug(),
            "StorageIo(\"erreur fichier : erreur d'entree/sortie : Permission denied (os error 13)\")");
  EXPECT_EQ(map_vault_err(VaultError::serialization("m")).kind, EKind::StorageIo);

  EXPECT_EQ(CredentialError::storage_io("a \"b\" c\\d\ne\tf\x01g é").debug(),
            "StorageIo(\"a \\\"b\\\" c\\\\d\\ne\\tf\\u{1}g é\")");

  // As the add-account command reports a failed store.
  auto dto = mail_v2::MailErrorDto::internal("Stockage coffre echoue : " +
                                             CredentialError::storage_io("x \"y\"").debug());
  // The text is escaped twice, by the debug form and then by JSON: a quote becomes \" and then
  // \\\".
  EXPECT_EQ(dto.to_json_text(),
            "{\"code\":\"INTERNAL\",\"message_fr\":\"Stockage coffre echoue : StorageIo(\\\"x \\\\\\\"y\\\\\\\"\\\")\","
            "\"retryable\":true}");
}

}  // namespace
