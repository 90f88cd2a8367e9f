/*
 * Makes a P-256 key and a certificate signed by that same key in memory, then writes both as PEM
 * files, the key first. The key, the certificate and its extensions sit in unique_ptrs, so the
 * exception Fail throws releases them. No file is touched until signing has succeeded, so a
 * failure before that leaves an existing pair as it was.
 */
#include "http/self_signed_certificate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "http/http_server_request.h"

namespace qel {

namespace {

template <class T, void (*Free)(T*)>
struct TOpenSslFree {
  void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using TCertificate = std::unique_ptr<X509, TOpenSslFree<X509, X509_free>>;
using TExtension = std::unique_ptr<X509_EXTENSION, TOpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void Fail(const std::string& what) {
  throw EHttpApiServer("Self-signed certificate: " + what);
}

void AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  TExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) Fail("extension");
}

// Writes through `write` into a new file of the given mode, then renames it into place.
template <class Write>
void WritePemFile(const std::string& path, mode_t mode, Write write) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL refuses a name that exists, hence the unlink of a leftover just before. The mode
  // therefore applies to a file created here, not to one that already has wider permissions.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail("cannot create " + temporary);
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    Fail("cannot open " + temporary);
  }
  // The text goes from the stdio buffer to the kernel and then to disk before the rename, so the
  // final name doesn't come to point at a half-written file.
  const bool written = write(file) == 1 && std::fflush(file) == 0 && ::fsync(fd) == 0;
  std::fclose(file);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    Fail("cannot write " + path);
  }
}

}  // namespace

void MakeSelfSignedCertificate(const std::string& certificate_file,
                               const std::string& private_key_file) {
  TKey key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  TCertificate certificate(X509_new());
  if (!certificate) Fail("X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  FILE* random = std::fopen("/dev/urandom", "rb");
  const bool have_serial = random && std::fread(serial, 1, sizeof serial, random) == sizeof serial;
  if (random) std::fclose(random);
  if (!have_serial) Fail("serial number");
  // BN_bin2bn reads the highest byte first, so this clears the number's top bit: 0xFF becomes
  // 0x7F, and the DER integer needs no extra zero byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Starts an hour back, so that a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The signature covers the name, dates, key and extensions, so all of them must be set before
  // this.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) Fail("signing");

  WritePemFile(private_key_file, 0600, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  WritePemFile(certificate_file, 0644,
               [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
}

}  // namespace qel
