/*
 * Builds X.509 certificates with OpenSSL and writes them as PEM files. The CA and the leaves go
 * through the same steps: a fresh key, an unsigned certificate from make_cert, the extensions,
 * then the signature, which comes last because it covers everything set before it. make_test_ca
 * issues its server leaf from the CA pair it still holds in memory, while issue_cert reads that
 * pair back from disk, so the files must still be there. Failures travel up as strings, and
 * shared_test_ca turns one into an abort.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "temp_dir.hpp"

namespace pm_test {
namespace {

// One deleter overloaded for the OpenSSL types used here, so the early returns below release what
// was already made.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Empties the thread's OpenSSL error queue, oldest entry first. Entries left behind would show up
// in the message of a later, unrelated failure.
std::string ssl_error(const std::string& what) {
  std::string out = what;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

Key new_key() { return Key(EVP_EC_gen("P-256")); }

// The value uses OpenSSL's configuration syntax, such as "critical,CA:FALSE". The context gives
// the issuer and subject certificates, from which the key identifier extensions are computed, so
// the public key must be set before. X509_add_ext stores a copy, hence the extension made here is
// still freed here; -1 appends it.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // A first byte of 0xff becomes 0x7f. With the top bit clear, DER needs no extra leading zero
  // byte and the serial fits in 16 bytes.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  // Writes into the serial object the certificate already owns, so only the BIGNUM has to be
  // freed.
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key`, named `cn`, signed by issuer/issuer_key (self-signed when null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               long not_before_s, long not_after_s) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // This points into the certificate, so the entries added below change its subject directly.
  // Without an issuer the same name is copied as the issuer name, which is why that step follows O
  // and CN.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s) ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Pellmora test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(),
                           issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

// X509_sign returns the signature's size, not 1, so any positive value is success.
bool sign(X509* cert, EVP_PKEY* key) { return X509_sign(cert, key, EVP_sha256()) > 0; }

bool write_file(const std::string& path, const std::string& data, mode_t mode) {
  // Deleting first makes the write create a new file, so neither the mode nor a link left at that
  // path carries over. A path that does not exist is no error.
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out) return false;
  }
  // The stream is closed by the end of the block above, and chmod then sets the exact mode
  // whatever the umask is.
  return ::chmod(path.c_str(), mode) == 0;
}

// Returns an empty string on failure, as pem_key does; valid PEM text is never empty.
std::string pem_cert(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_key(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

util::Result<Cert, std::string> read_cert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return util::err(ssl_error("cannot open " + path));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return util::err(ssl_error("cannot read certificate " + path));
  return cert;
}

util::Result<Key, std::string> read_key(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return util::err(ssl_error("cannot open " + path));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return util::err(ssl_error("cannot read key " + path));
  return key;
}

// Makes a leaf with its own new key and writes its three files. Files already there under the same
// stem are replaced.
util::Result<CertFiles, std::string> issue(X509* ca_cert, EVP_PKEY* ca_key,
                                           const std::string& dir, const std::string& stem,
                                           const CertOptions& o) {
  Key key = new_key();
  if (!key) return util::err(ssl_error("key generation failed"));
  Cert cert = make_cert(key.get(), o.common_name, ca_cert, ca_key, o.not_before_s, o.not_after_s);
  if (!cert) return util::err(ssl_error("certificate set-up failed"));
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!add_ext(cert.get(), ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !add_ext(cert.get(), ca_cert, NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), ca_cert, NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !add_ext(cert.get(), ca_cert, NID_subject_alt_name, san)))
    return util::err(ssl_error("certificate extensions failed"));
  if (!sign(cert.get(), ca_key)) return util::err(ssl_error("signing failed"));

  CertFiles files;
  files.cert = dir + "/" + stem + ".pem";
  files.key = dir + "/" + stem + ".key";
  files.chain = dir + "/" + stem + "-chain.pem";
  std::string leaf = pem_cert(cert.get()), k = pem_key(key.get());
  if (leaf.empty() || k.empty()) return util::err(ssl_error("PEM encoding failed"));
  if (!write_file(files.cert, leaf, 0644) || !write_file(files.key, k, 0600) ||
      !write_file(files.chain, leaf + pem_cert(ca_cert), 0644))
    return util::err(std::string("cannot write certificate files in ") + dir);
  return files;
}

}  // namespace

util::Result<TestCa, std::string> make_test_ca(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::err("cannot create " + dir + ": " + ec.message());

  Key key = new_key();
  if (!key) return util::err(ssl_error("CA key generation failed"));
  // Valid from an hour ago for 365 days, a span that covers the default leaf validity of 30 days.
  Cert cert = make_cert(key.get(), "Pellmora Test CA", nullptr, nullptr, -3600,
                        365L * 24 * 3600);
  if (!cert) return util::err(ssl_error("CA certificate set-up failed"));
  // The certificate is its own issuer here. The subject key identifier has to be added before the
  // authority one, because "keyid:always" copies it from the issuer and fails if it is absent. A
  // pathlen of 0 lets this CA sign leaves but no CA below it.
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always"))
    return util::err(ssl_error("CA extensions failed"));
  if (!sign(cert.get(), key.get())) return util::err(ssl_error("CA signing failed"));

  TestCa ca;
  ca.dir = dir;
  ca.ca_cert = dir + "/ca.pem";
  ca.ca_key = dir + "/ca.key";
  std::string c = pem_cert(cert.get()), k = pem_key(key.get());
  if (c.empty() || k.empty()) return util::err(ssl_error("PEM encoding failed"));
  if (!write_file(ca.ca_cert, c, 0644) || !write_file(ca.ca_key, k, 0600))
    return util::err("cannot write CA files in " + dir);

  auto server = issue(cert.get(), key.get(), dir, "server", CertOptions{});
  if (!server) return util::err(std::move(server).error());
  ca.server = std::move(*server);
  return ca;
}

// Reloads the CA from its files, so a TestCa carries just paths and no OpenSSL objects. The stem
// "server" would overwrite the leaf made with the CA.
util::Result<CertFiles, std::string> issue_cert(const TestCa& ca, const std::string& stem,
                                                const CertOptions& options) {
  auto cert = read_cert(ca.ca_cert);
  if (!cert) return util::err(std::move(cert).error());
  auto key = read_key(ca.ca_key);
  if (!key) return util::err(std::move(key).error());
  return issue(cert->get(), key->get(), ca.dir, stem, options);
}

const TestCa& shared_test_ca() {
  // Declared before the CA because the initialiser below uses its path. Both statics are set up
  // once, even with several threads calling, and the folder goes away at exit after the CA object.
  static TempDir dir("pm-test-ca-");
  static TestCa ca = [] {
    auto made = make_test_ca(dir.path());
    if (!made) {
      std::fprintf(stderr, "test CA: %s\n", made.error().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return ca;
}

}  // namespace pm_test
