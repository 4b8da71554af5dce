/*
 * Drives the toolkit as an application would, over a loopback connection, and makes the
 * certificates that tests need beyond the standard set. An environment is opened, configured and
 * initialized before sockets are opened on it; each socket connects at once, then takes its host
 * name, the handshake and the data exchange in that order. Setup failures throw, while handshake
 * and exchange return the toolkit's status for the test to judge. The socket's callback data is
 * given to the toolkit and fetched back from it, so tests and callbacks share one set of switches
 * and counters.
 */
#include "toolkit_fixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "test_tempdir.h"

namespace dz::test {

namespace {

void check(zek_status rc, const char* what) {
  if (rc != ZEK_OK) throw std::runtime_error(std::string(what) + ": " + std::to_string(rc) + " " + zek_strerror(rc));
}

// Waits up to 200 ms for input. The result is ignored, because the callers retry the toolkit call
// whether data came or time ran out.
void wait_io(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, 200);
}

}  // namespace

ZekEnv::ZekEnv() { check(zek_environment_open(&h_), "zek_environment_open"); }

ZekEnv::~ZekEnv() { zek_environment_close(&h_); }

void ZekEnv::configure(const EnvOptions& o) {
  const TestCerts& c = test_certs();
  std::string keydb = o.keydb.empty() ? c.keydb().string() : o.keydb.string();
  check(zek_attribute_set_buffer(h_, ZEK_KEYRING_FILE, keydb.c_str(), 0), "key database");
  // Only the one-byte marker stands for the real password. An empty string stays empty and skips
  // the attribute, leaving the stash file or nothing.
  std::string pw = o.password == "\x01" ? c.keydb_password() : o.password;
  if (!pw.empty()) check(zek_attribute_set_buffer(h_, ZEK_KEYRING_PW, pw.data(), static_cast<int>(pw.size())), "password");
  if (!o.stash.empty()) check(zek_attribute_set_buffer(h_, ZEK_KEYRING_STASH_FILE, o.stash.c_str(), 0), "stash");
  if (!o.label.empty()) check(zek_attribute_set_buffer(h_, ZEK_KEYRING_LABEL, o.label.c_str(), 0), "label");
  if (o.register_io) check(zek_attribute_set_callback(h_, ZEK_IO_CALLBACK, tls_io_table()), "callbacks");
}

ZekSoc::ZekSoc(zek_handle env, uint16_t port, int io_timeout_ms) {
  check(zek_secure_soc_open(env, &h_), "zek_secure_soc_open");
  fd_ = connect_tcp("127.0.0.1", port, std::chrono::milliseconds(5000));
  if (!fd_.valid()) throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  // As a connection layer would: small TLS records must not wait for ACKs.
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  check(zek_attribute_set_numeric_value(h_, ZEK_FD, fd_.get()), "fd");
  check(zek_attribute_set_numeric_value(h_, ZEK_SERVER_PORT, port), "port");
  TlsIoData d;
  // d ends with this constructor, so the toolkit has to keep its own copy of these bytes;
  // io_data() reaches that copy.
  d.timeout_ms = io_timeout_ms;
  check(zek_attribute_set_buffer(h_, ZEK_USER_DATA, reinterpret_cast<const char*>(&d), sizeof d), "user data");
}

ZekSoc::~ZekSoc() {
  if (h_) zek_secure_soc_close(&h_);
}

void ZekSoc::set_host(const std::string& host) {
  check(zek_attribute_set_buffer(h_, ZEK_SERVER_HOST_NAME, host.c_str(), 0), "host name");
}

// Re-enters the init call while it would block. With 200 rounds of up to 200 ms it gives up after
// about 40 s and returns ZEK_WOULD_BLOCK.
zek_status ZekSoc::handshake() {
  zek_status rc = ZEK_WOULD_BLOCK;
  for (int i = 0; i < 200 && rc == ZEK_WOULD_BLOCK; ++i) {
    rc = zek_secure_soc_init(h_);
    if (rc == ZEK_WOULD_BLOCK) wait_io(fd_.get());
  }
  return rc;
}

// Sends data, then appends what is read to reply until the marker appears or a read fails. With an
// empty marker, ZEK_OK is never returned; the peer's close is the normal end.
zek_status ZekSoc::exchange(const std::string& data, std::string& reply, const std::string& until) {
  size_t done = 0;
  for (int i = 0; i < 200 && done < data.size(); ++i) {
    int n = -1;
    zek_status rc = zek_secure_soc_write(h_, data.data() + done, static_cast<int>(data.size() - done), &n);
    if (rc == ZEK_WOULD_BLOCK) continue;
    if (rc != ZEK_OK) return rc;
    // A write may take only part of the data: after 10 of 18 bytes the next round offers the
    // remaining 8.
    done += static_cast<size_t>(n);
  }
  char buf[4096];
  for (int i = 0; i < 400; ++i) {
    int n = -1;
    zek_status rc = zek_secure_soc_read(h_, buf, sizeof buf, &n);
    if (rc == ZEK_WOULD_BLOCK) {
      wait_io(fd_.get());
      continue;
    }
    if (rc != ZEK_OK) return rc;
    reply.append(buf, static_cast<size_t>(n));
    // Searches the whole reply, not just the new bytes, so a marker split across two reads is
    // found.
    if (!until.empty() && reply.find(until) != std::string::npos) return ZEK_OK;
  }
  return ZEK_WOULD_BLOCK;
}

TlsIoData* ZekSoc::io_data() {
  char* p = nullptr;
  int len = 0;
  // The size check guards the cast: a block of another length is not treated as a TlsIoData.
  if (zek_attribute_get_buffer(h_, ZEK_USER_DATA, &p, &len) != ZEK_OK || len != sizeof(TlsIoData)) return nullptr;
  return reinterpret_cast<TlsIoData*>(p);
}

std::string ZekSoc::buffer(int id) {
  char* p = nullptr;
  int len = 0;
  if (zek_attribute_get_buffer(h_, id, &p, &len) != ZEK_OK) return "<unset>";
  return std::string(p, static_cast<size_t>(len));
}

void make_leaf(const TestCerts& ca, const std::filesystem::path& dir, const LeafSpec& leaf) {
  auto fail = [&](const char* what) { throw std::runtime_error(leaf.name + ": " + what); };
  FILE* f = fopen(ca.dir.string().append("/ca.key").c_str(), "r");
  if (!f) fail("CA key");
  EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  f = fopen(ca.ca_cert().c_str(), "r");
  if (!f) fail("CA certificate");
  X509* ca_cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!ca_key || !ca_cert || !key || !x) fail("OpenSSL objects");
  // X.509 numbers versions from zero, so 2 means version 3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr) & 0x7fffffff));
  // Offsets are whole days from the present, so -30 gives a start thirty days ago.
  X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(leaf.not_before_days), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(leaf.not_after_days), 0, nullptr);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Didizuvo Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(leaf.common_name.c_str()), -1, -1, 0);
  // Must equal the CA's subject, since a verifier finds the issuer by this name.
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca_cert, x, nullptr, nullptr, 0);
  std::string sans;
  for (const std::string& s : leaf.sans) sans += (sans.empty() ? "" : ",") + s;
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_ext_key_usage, "serverAuth"}};
  if (!sans.empty()) exts.emplace_back(NID_subject_alt_name, sans);
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!e) fail("extension");
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!X509_sign(x, ca_key, EVP_sha256())) fail("sign");
  f = fopen((dir / (leaf.name + ".pem")).c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen((dir / (leaf.name + ".key")).c_str(), "w");
  // Written without a cipher, so the server can load the key without asking for a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  X509_free(ca_cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

std::vector<std::string> server_args(const std::filesystem::path& cert, const std::filesystem::path& key,
                                     std::vector<std::string> more) {
  // "-www" makes s_server answer a GET with a status page, where the tests look for "200 ok".
  std::vector<std::string> a = {"-cert", cert.string(), "-key", key.string(), "-www"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

}  // namespace dz::test
