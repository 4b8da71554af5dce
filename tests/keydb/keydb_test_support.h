// Small helpers for the key database tests: PEM files read into OpenSSL
// objects that free themselves.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace dz::test {

// Deleters for the pointers below. Wrap only objects the test owns: what an open key database
// hands out is lent and must not be freed here.
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the first certificate in the file and ignores others after it. Throws instead of returning
// null, so callers use the result unchecked.
inline X509Ptr read_cert(const std::filesystem::path &path) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  X509Ptr x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!x) throw std::runtime_error("no certificate in " + path.string());
  return x;
}

// Works like read_cert, for a private key; the file is closed on each way out.
inline PkeyPtr read_key(const std::filesystem::path &path) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  PkeyPtr k(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!k) throw std::runtime_error("no key in " + path.string());
  return k;
}

}  // namespace dz::test
