/*
 * Supplies the key material and settings that the SSL tests run on. A registry file naming the
 * build's toolkit directory is written on first use, and its path is then published through the
 * environment. Server certificates are built in memory with OpenSSL, signed with the fixture CA's
 * key and written out as PEM pairs. Keys, certificates and FILE handles are held in unique_ptrs,
 * so a throw part of the way through still releases them.
 */
#include "ssl_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "platform/env.h"
#include "plugin_host.h"
#include "slapd_fixture.h"
#include "test_tempdir.h"

namespace plugin_e2e {

namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr needs no
// function pointer at run time.
template <typename T, void (*Free)(T *)>
struct OsslFree {
  void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, OsslFree<X509, X509_free>>;

struct FileClose {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

File open_file(const std::filesystem::path &path, const char *mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) throw std::runtime_error("cannot open " + path.string());
  return f;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension made here must be freed.
void add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
  X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (e == nullptr) throw std::runtime_error("certificate extension " + value);
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

}  // namespace

const std::filesystem::path &toolkit_registry() {
  static dz::test::TempDir dir("ssl-registry");
  // If opening the file throws, the static stays uninitialised and the next call tries again. The
  // File closes as the lambda returns, so the text is flushed before a caller can see the path.
  static const std::filesystem::path file = [] {
    std::filesystem::path p = dir / "registry.reg";
    File f = open_file(p, "w");
    std::fprintf(f.get(), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n\"LibPath\"=\"%s\"\n",
                 DZ_TOOLKIT_DIR);
    return p;
  }();
  return file;
}

void use_build_toolkit() {
  dz::platform::env_set("DIDIZUVO_REGISTRY", toolkit_registry().c_str());
  for (const char *name : {"ZEKIT_CLIENT_VERSION", "ZEKIT_LOCAL_INSTALL_MODE", "ZEKIT_SHIPPED_OCZ",
                           "DIDIZUVO_ALTHOME", "LDAP_OPT_SECURITY_PROTOCOL",
                           "WEX_SSL_CLIENT_SECURITY_PROTOCOL"})
    dz::platform::env_unset(name);
}

std::string ssl_config_for(const std::string &host_port, const std::filesystem::path &keydb,
                           const std::string &password, const std::string &extra) {
  std::string lines = "ENABLE_SSL=true\n";
  if (!keydb.empty()) lines += "SSL_KEYFILE=" + keydb.string() + "\n";
  if (!password.empty()) lines += "SSL_PW=" + password + "\n";
  return config_for(host_port, lines + extra);
}

void make_server_cert(const std::filesystem::path &dir, const std::string &name, long not_before_days,
                      long not_after_days, const std::vector<std::string> &sans) {
  const dz::test::TestCerts &ca = dz::test::test_certs();
  // The temporary File lives until the end of the full expression, so it closes only after the PEM
  // read. An unreadable key gives null, which is caught below.
  Key ca_key(PEM_read_PrivateKey(open_file(ca.dir / "ca.key", "r").get(), nullptr, nullptr, nullptr));
  Cert ca_cert(PEM_read_X509(open_file(ca.ca_cert(), "r").get(), nullptr, nullptr, nullptr));
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!ca_key || !ca_cert || !key || !cert) throw std::runtime_error("OpenSSL objects for " + name);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr) & 0x7fffffff));
  // Offsets count in days from now and may be negative: -10 and -1 give a certificate that expired
  // yesterday.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), static_cast<int>(not_before_days), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(not_after_days), 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  std::string names;
  for (const std::string &s : sans) names += (names.empty() ? "" : ",") + s;
  if (!names.empty()) add_extension(cert.get(), &ctx, NID_subject_alt_name, names);
  // Signing comes after every field and extension is set, because the signature covers them all.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing " + name);
  PEM_write_X509(open_file(dir / (name + ".pem"), "w").get(), cert.get());
  PEM_write_PrivateKey(open_file(dir / (name + ".key"), "w").get(), key.get(), nullptr, nullptr, 0, nullptr,
                       nullptr);
}

bool holds(const std::string &text, const std::string &needle) {
  return !needle.empty() && text.find(needle) != std::string::npos;
}

}  // namespace plugin_e2e
