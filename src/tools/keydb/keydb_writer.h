// Writing a key database: a PKCS#12 file with OpenSSL 3's modern
// protection (AES-256-CBC with PBKDF2 and HMAC-SHA-256 for the safes and the
// keys, an HMAC-SHA-256 integrity MAC), written private to its owner.
#ifndef DZ_KEYDB_KEYDB_WRITER_H
#define DZ_KEYDB_KEYDB_WRITER_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace dz_keydb {

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ref = std::unique_ptr<X509, X509Free>;
using PkeyRef = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate with its key (a client identity) or without (trusted).
struct KeydbEntry {
  X509Ref cert;
  PkeyRef key;
  std::string label;
};

// Writes entries to path, mode 0600, through a new file renamed into
// place. An existing path is refused unless replace is set.
bool write_keydb(const std::string &path, const std::vector<KeydbEntry> &entries, const char *password,
                 bool replace, std::string *error);

// A name as one line, RFC 2253 order and escapes ("CN=...,O=...").
std::string name_text(const X509_NAME *name);

}  // namespace dz_keydb

#endif
