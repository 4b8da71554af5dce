// Writing a key database (PKCS#12).
#include "keydb_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cerrno>
#include <cstring>

namespace dz_keydb {
namespace {

// One count serves the shrouded keys, the certificate safe and the MAC. Raising it slows both
// writing a database and opening it.
constexpr int kIterations = PKCS12_DEFAULT_ITER;

// Frees the bags along with the stack that holds them; freeing the stack alone would leak them.
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) *sk) const { sk_PKCS12_SAFEBAG_pop_free(sk, PKCS12_SAFEBAG_free); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) *sk) const { sk_PKCS7_pop_free(sk, PKCS7_free); }
};
struct P12Free {
  void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using P12Ref = std::unique_ptr<PKCS12, P12Free>;

// The local key ID that ties a key to its certificate: the certificate's
// SHA-1 fingerprint, as openssl pkcs12 makes it.
bool add_bags(const KeydbEntry &e, STACK_OF(PKCS12_SAFEBAG) **certs, STACK_OF(PKCS12_SAFEBAG) **keys,
              const char *password) {
  // Makes the stack when *certs is still null and appends to it otherwise. The returned bag
  // belongs to that stack, so it is not freed here.
  PKCS12_SAFEBAG *bag = PKCS12_add_cert(certs, e.cert.get());
  if (!bag || !PKCS12_add_friendlyname_utf8(bag, e.label.c_str(), -1)) return false;
  // A trusted certificate is finished here, with a label but neither a local key ID nor a key bag.
  if (!e.key) return true;
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int id_len = 0;
  if (!X509_digest(e.cert.get(), EVP_sha1(), id, &id_len) || !PKCS12_add_localkeyid(bag, id, int(id_len)))
    return false;
  // The key is encrypted inside its own bag, under the password. build relies on this when it adds
  // the key safe without encryption.
  PKCS12_SAFEBAG *kbag =
      PKCS12_add_key_ex(keys, e.key.get(), 0, kIterations, NID_aes_256_cbc, password, nullptr, nullptr);
  return kbag && PKCS12_add_friendlyname_utf8(kbag, e.label.c_str(), -1) &&
         PKCS12_add_localkeyid(kbag, id, int(id_len));
}

// Returns null on a failure and also for an empty list, since no certificate bag exists then.
P12Ref build(const std::vector<KeydbEntry> &entries, const char *password) {
  STACK_OF(PKCS12_SAFEBAG) *cert_bags = nullptr;
  STACK_OF(PKCS12_SAFEBAG) *key_bags = nullptr;
  bool ok = true;
  for (const KeydbEntry &e : entries) {
    ok = ok && add_bags(e, &cert_bags, &key_bags, password);
  }
  // add_bags creates the stacks through the raw pointers, so they get owners only after the loop,
  // and before the first return. They are freed on success too, because a safe holds its bags in
  // encoded form.
  Bags certs_owner(cert_bags), keys_owner(key_bags);
  if (!ok || !cert_bags) return nullptr;
  // In the second call below, -1 asks for no encryption at all, whereas 0 would pick OpenSSL's
  // default cipher.
  STACK_OF(PKCS7) *safes = nullptr;
  // Certificates in an encrypted safe; keys are shrouded one by one, so
  // their safe needs no second layer.
  ok = PKCS12_add_safe_ex(&safes, cert_bags, NID_aes_256_cbc, kIterations, password, nullptr, nullptr) &&
       (!key_bags || PKCS12_add_safe_ex(&safes, key_bags, -1, 0, nullptr, nullptr, nullptr));
  // Takes ownership before ok is tested, so the certificate safe is freed even when adding the key
  // safe failed.
  Safes safes_owner(safes);
  if (!ok) return nullptr;
  P12Ref p12(PKCS12_add_safes_ex(safes, 0, nullptr, nullptr));
  // The MAC comes last because it covers the finished safes. The null salt makes OpenSSL generate
  // one, and -1 takes the password's length up to its NUL.
  if (!p12 || !PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, kIterations, EVP_sha256())) return nullptr;
  return p12;
}

// One write may take only part of the data: of 5000 bytes it may accept 4096, and the next round
// then sends the remaining 904.
bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure as well, or the loop could spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string name_text(const X509_NAME *name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Without the ESC_MSB flag, bytes above 127 are printed as they are, so a UTF-8 name stays
  // readable instead of turning into \C3\BC pairs.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  char *data = nullptr;
  // data points into the BIO's memory and has no terminating NUL, so it is copied by length while
  // bio still exists.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

// The database is built and encoded in memory before a file is made, so a failure up to there
// leaves nothing on disk.
bool write_keydb(const std::string &path, const std::vector<KeydbEntry> &entries, const char *password,
                 bool replace, std::string *error) {
  P12Ref p12 = build(entries, password);
  ERR_clear_error();
  if (!p12) {
    *error = "cannot make the PKCS#12 data";
    return false;
  }
  unsigned char *der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) {
    *error = "cannot encode the PKCS#12 data";
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char *)> der_owner(der,
                                                                     [](unsigned char *p) { OPENSSL_free(p); });
  // The temporary file sits in the same directory as path, because neither rename nor link works
  // across file systems. mkostemp writes the chosen name back into tmp.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot create a file beside it: " + std::strerror(errno);
    return false;
  }
  // The mode is set before the first byte goes in, and the data is flushed before the file gets
  // its final name, so that name is given only to complete content.
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, der, static_cast<size_t>(len)) && fsync(fd) == 0;
  // Kept now because close and unlink may change errno before the message is made.
  int saved = errno;
  // close stands first in the condition so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (ok) {
    // link() refuses an existing name, so "create" never replaces a
    // database by accident, not even one made meanwhile.
    ok = replace ? rename(tmp.c_str(), path.c_str()) == 0 : link(tmp.c_str(), path.c_str()) == 0;
    saved = errno;
  }
  // After a link the file has two names and the temporary one must go. After a successful rename
  // it is already gone, and after a failure it is still there.
  if (!ok || !replace) unlink(tmp.c_str());
  if (!ok) {
    *error = path + ": cannot be written: " + std::strerror(saved);
    if (saved == EEXIST && !replace) *error += " (--force replaces it)";
    return false;
  }
  return true;
}

}  // namespace dz_keydb
