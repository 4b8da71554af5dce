// Certificates and keys from PEM files, for the key database.
#ifndef DZ_KEYDB_PEM_INPUT_H
#define DZ_KEYDB_PEM_INPUT_H

#include <string>
#include <vector>

#include "keydb_writer.h"

namespace dz_keydb {

// Every certificate of a PEM file (a CA bundle may hold several). False,
// with the reason, when the file cannot be read or holds none.
bool read_certificates(const std::string &path, std::vector<X509Ref> *out, std::string *error);

// The one certificate of a PEM file.
bool read_one_certificate(const std::string &path, X509Ref *out, std::string *error);

// An unencrypted private key in PEM (PKCS#8 or the traditional forms).
bool read_private_key(const std::string &path, PkeyRef *out, std::string *error);

// The subject's common name, else the whole subject: the default label of
// a CA certificate.
std::string default_label(X509 *cert);

}  // namespace dz_keydb

#endif
