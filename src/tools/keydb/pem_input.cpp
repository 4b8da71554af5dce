// Certificates and keys from PEM files.
#include "pem_input.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace dz_keydb {
namespace {

using BioRef = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Gives a null BIO, with error set, when the file cannot be opened.
BioRef open_file(const std::string &path, std::string *error) {
  BioRef bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) *error = path + ": cannot be read";
  return bio;
}

// Never a prompt: an encrypted key is an error, not a question.
extern "C" int no_passphrase(char *, int, int, void *) { return -1; }

}  // namespace

bool read_certificates(const std::string &path, std::vector<X509Ref> *out, std::string *error) {
  BioRef bio = open_file(path, error);
  if (!bio) return false;
  // out may already hold certificates; this mark tells them from the ones this file adds.
  size_t before = out->size();
  for (;;) {
    // Blocks of other kinds and text between blocks are skipped, so a file that also holds a key
    // still yields its certificates. Each x passes into the vector's ownership.
    X509 *x = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
    if (!x) break;
    out->emplace_back(x);
  }
  // Running out of blocks leaves "no start line" as the last error, even for an empty file, so
  // that one code is the normal end. The count further down catches a file without certificates.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // The loop ends at the end of the file; anything else is a bad block.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    // A file is taken whole or not at all: if its third certificate is broken, the two read before
    // it are dropped again.
    out->resize(before);
    *error = path + ": not a valid PEM certificate file";
    return false;
  }
  if (out->size() == before) {
    *error = path + ": holds no PEM certificate";
    return false;
  }
  return true;
}

// Reads into a list of its own, so out changes only when the file held exactly one certificate; a
// chain is refused.
bool read_one_certificate(const std::string &path, X509Ref *out, std::string *error) {
  std::vector<X509Ref> certs;
  if (!read_certificates(path, &certs, error)) return false;
  if (certs.size() != 1) {
    *error = path + ": holds " + std::to_string(certs.size()) +
             " certificates; give the client certificate alone and its CA certificates with --ca";
    return false;
  }
  *out = std::move(certs[0]);
  return true;
}

bool read_private_key(const std::string &path, PkeyRef *out, std::string *error) {
  BioRef bio = open_file(path, error);
  if (!bio) return false;
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  // Each failure gets the same message, be it an encrypted key, damaged data or no key at all, so
  // the queued details are dropped.
  ERR_clear_error();
  if (!key) {
    *error = path + ": not an unencrypted PEM private key (decrypt it first, e.g. with openssl pkey)";
    return false;
  }
  out->reset(key);
  return true;
}

std::string default_label(X509 *cert) {
  X509_NAME *subject = X509_get_subject_name(cert);
  // The -1 starts the search at the beginning, so the first common name is used when there are
  // several.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    // n is negative when the conversion fails; cn then stays empty and the whole subject is used
    // instead.
    std::string cn = n > 0 ? std::string(reinterpret_cast<char *>(utf8), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(utf8);
    // Labels are passed on as C strings, so a name with a NUL inside would be cut short there; it
    // falls back to the whole subject.
    if (!cn.empty() && cn.find('\0') == std::string::npos) return cn;
  }
  return name_text(subject);
}

}  // namespace dz_keydb
