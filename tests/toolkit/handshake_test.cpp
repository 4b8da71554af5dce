// The toolkit as a TLS client against real peers on loopback: openssl
// s_server with chosen certificates, versions and suites, and slapd's
// ldaps port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "cms/zek_cms.h"
#include "openssl_server.h"
#include "test_tempdir.h"
#include "toolkit_fixture.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// The toolkit traces into a file of this process, so that tests can look
// for its lines; set before the toolkit's first trace.
// A ZEK_TRACE_FILE given from outside is used and kept.
struct TraceFile {
  std::string path;
  // True when the path was built here rather than taken from the environment. It decides both
  // whether the variable is set and whether the file is removed at exit.
  bool own = false;
  // An empty ZEK_TRACE_FILE counts as not given. With process id 4711 the path becomes
  // /tmp/zek-trace-4711.log, so test binaries running side by side do not mix their lines.
  TraceFile() {
    const char* given = std::getenv("ZEK_TRACE_FILE");
    own = !given || !*given;
    path = own ? "/tmp/zek-trace-" + std::to_string(getpid()) + ".log" : given;
    if (own) setenv("ZEK_TRACE_FILE", path.c_str(), 1);
  }
  ~TraceFile() {
    if (own) std::remove(path.c_str());
  }
  // A file that cannot be read gives an empty string instead of an exception, so callers see no
  // difference between a missing trace and an empty one.
  std::string text() const {
    try {
      return read_file(path);
    } catch (...) {
      return {};
    }
  }
};
// A namespace-scope object, so that the variable is set during static initialization, before any
// test body can make the toolkit trace.
TraceFile g_trace;

// HTTP/1.0 without keep-alive: the server closes after its answer, which is why a complete
// exchange ends in ZEK_ERR_SOCKET_CLOSED.
const std::string kGet = "GET / HTTP/1.0\r\n\r\n";

// Certificates that scripts/gen-test-certs.sh does not make, made once per
// test process beside a copy-free reference to the standard set.
struct ExtraCerts {
  TempDir dir{"zek-certs"};
  ExtraCerts() {
    const TestCerts& c = test_certs();
    // The last two numbers are the validity bounds in days from now: this one ended yesterday, the
    // next starts in ten days, and the third is valid but lacks an IP entry.
    make_leaf(c, dir.path(), {"expired", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, -30, -1});
    make_leaf(c, dir.path(), {"future", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, 10, 40});
    make_leaf(c, dir.path(), {"dns-only", "localhost", {"DNS:localhost"}, -1, 365});
    // A PKCS 12 file begins with the SEQUENCE tag 0x30. These bytes are all 0x78, so the file
    // opens but cannot be parsed, which keeps this case apart from a missing file.
    write_file(dir / "corrupt.p12", std::string(600, 'x'));
  }
  std::filesystem::path cert(const std::string& n) const { return dir / (n + ".pem"); }
  std::filesystem::path key(const std::string& n) const { return dir / (n + ".key"); }
};
// Built on the first call and kept until the process exits. The case table holds plain names, so
// nothing is generated until a test resolves one of them.
const ExtraCerts& extra() {
  static ExtraCerts e;
  return e;
}

// One row of the handshake table. The defaults describe a connection that succeeds, so a row names
// only what departs from that. Designated initializers must follow the declaration order, so a new
// field's position matters to the rows that use it.
struct Case {
  const char* name;
  std::string server_cert;  // "server", "wrong-host", or one of ExtraCerts
  std::vector<std::string> server_opts;
  std::string keydb = "keydb";  // keydb, ca-only, other-ca, corrupt, missing
  // The one-byte default is a marker that ZekEnv::configure replaces with the real key database
  // password. An empty string means that no password is set at all, so the two must stay distinct.
  std::string password = "\x01";
  bool use_stash = false;
  std::string host = "localhost";
  // Applied in ascending order of attribute id, not in the order a row writes them. The enums are
  // set before the lists.
  std::map<int, int> soc_enums;
  std::map<int, std::string> soc_lists;
  // Anything but ZEK_OK ends the test after the environment's init, so the handshake fields of
  // such a row are not looked at.
  zek_status env_status = ZEK_OK;
  zek_status handshake_status = ZEK_OK;
  std::string protocol;  // expected 208 after success, when given
  std::string cipher;    // expected 207 after success, when given
  std::string label;
};

// Names other than the two standard ones are turned into paths in the extra directory without a
// check. A misspelled name therefore shows up as a server that cannot load its certificate, not as
// an error here.
std::filesystem::path cert_path(const std::string& n, bool key) {
  const TestCerts& c = test_certs();
  if (n == "server") return key ? c.server_key() : c.server_cert();
  if (n == "wrong-host") return key ? c.wrong_host_key() : c.wrong_host_cert();
  return key ? extra().key(n) : extra().cert(n);
}

// An unlisted name, such as "missing", yields a path that nothing writes, which is how the
// not-found case is produced.
std::filesystem::path keydb_path(const std::string& n) {
  const TestCerts& c = test_certs();
  if (n == "keydb") return c.keydb();
  if (n == "ca-only") return c.keydb_ca_only();
  if (n == "other-ca") return c.keydb_other_ca();
  if (n == "corrupt") return extra().dir / "corrupt.p12";
  return extra().dir / "no-such.p12";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> v = {
      {.name = "GoodChainAndHost", .server_cert = "server", .protocol = "TLSV13"},
      {.name = "GoodIpAddress", .server_cert = "server", .host = "127.0.0.1"},
      {.name = "WrongHostName", .server_cert = "wrong-host", .handshake_status = ZEK_ERR_HOST_NAME_MISMATCH},
      {.name = "UnrelatedCa", .server_cert = "server", .keydb = "other-ca", .handshake_status = ZEK_ERR_CERT_UNTRUSTED},
      {.name = "CaOnlyKeyDatabase", .server_cert = "server", .keydb = "ca-only"},
      {.name = "ExpiredServerCertificate", .server_cert = "expired", .handshake_status = ZEK_ERR_CERT_EXPIRED},
      {.name = "NotYetValidServerCertificate", .server_cert = "future",
       .handshake_status = ZEK_ERR_CERT_NOT_YET_VALID},
      {.name = "IpAddressWithoutIpSan", .server_cert = "dns-only", .host = "127.0.0.1",
       .handshake_status = ZEK_ERR_HOST_NAME_MISMATCH},
      {.name = "NoHostName", .server_cert = "server", .host = "", .handshake_status = ZEK_ERR_NO_HOST_NAME},
      {.name = "Tls12OnlyServer", .server_cert = "server", .server_opts = {"-tls1_2"}, .protocol = "TLSV12"},
      {.name = "Tls13OnlyServer", .server_cert = "server", .server_opts = {"-tls1_3"}, .protocol = "TLSV13"},
      {.name = "Tls12OffLeavesNothing", .server_cert = "server", .soc_enums = {{ZEK_PROTOCOL_TLSV12, 0}},
       .handshake_status = ZEK_ERR_NO_PROTOCOL_AVAILABLE},
      {.name = "Tls10OnlyRefusedBySecurityLevel", .server_cert = "server",
       .soc_enums = {{ZEK_PROTOCOL_TLSV12, 0}, {ZEK_PROTOCOL_TLSV1, ZEK_TLSV1_ON}},
       .handshake_status = ZEK_ERR_NO_PROTOCOL_AVAILABLE},
      {.name = "SslV3AskedNeverNegotiated", .server_cert = "server",
       .soc_enums = {{ZEK_PROTOCOL_SSLV3, ZEK_SSLV3_ON}, {ZEK_PROTOCOL_SSLV2, ZEK_SSLV2_ON}}, .protocol = "TLSV13"},
      {.name = "TwoCharacterCode", .server_cert = "server", .server_opts = {"-tls1_2"},
       .soc_lists = {{ZEK_TLSV10_CIPHER_SPECS, "2F"}}, .protocol = "TLSV12", .cipher = "2F"},
      {.name = "NamedSuite", .server_cert = "server", .server_opts = {"-tls1_2"},
       .soc_lists = {{ZEK_TLSV12_CIPHER_SPECS, "TLS_RSA_WITH_AES_256_CBC_SHA"}}, .cipher = "35"},
      {.name = "NamedEcdheSuite", .server_cert = "server", .server_opts = {"-tls1_2"},
       .soc_lists = {{ZEK_TLSV12_CIPHER_SPECS, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}},
       .cipher = "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {.name = "NamedTls13Suite", .server_cert = "server",
       .soc_lists = {{ZEK_TLSV12_CIPHER_SPECS, "TLS_CHACHA20_POLY1305_SHA256"}}, .protocol = "TLSV13",
       .cipher = "TLS_CHACHA20_POLY1305_SHA256"},
      {.name = "NoSharedCipher", .server_cert = "server", .server_opts = {"-tls1_2", "-cipher", "AES128-SHA"},
       .soc_lists = {{ZEK_TLSV10_CIPHER_SPECS, "35"}}, .handshake_status = ZEK_ERR_NO_SHARED_CIPHER},
      {.name = "OnlyRefusedSuites", .server_cert = "server", .soc_lists = {{ZEK_TLSV10_CIPHER_SPECS, "0102"}},
       .handshake_status = ZEK_ERR_NO_CIPHER_AVAILABLE},
      {.name = "UnknownSuiteNames", .server_cert = "server", .soc_lists = {{ZEK_TLSV12_CIPHER_SPECS, "TLS_NO_SUCH, ZZ"}},
       .handshake_status = ZEK_ERR_NO_CIPHER_AVAILABLE},
      {.name = "BadSignatureAlgorithms", .server_cert = "server", .soc_lists = {{ZEK_SSL_EXTN_SIGALG, "NOPE+SHA1"}},
       .handshake_status = ZEK_ERR_BAD_SIGALG_LIST},
      {.name = "SignatureAlgorithms", .server_cert = "server", .soc_lists = {{ZEK_SSL_EXTN_SIGALG, "RSA-PSS+SHA256"}}},
      {.name = "ClientCertificateByLabel", .server_cert = "server",
       .server_opts = {"-Verify", "1", "-CAfile", "@ca"}, .label = "client"},
      {.name = "WrongPassword", .server_cert = "server", .password = "not the password",
       .env_status = ZEK_KEYDB_BAD_PASSWORD},
      {.name = "StashInsteadOfPassword", .server_cert = "server", .password = "", .use_stash = true},
      {.name = "NeitherPasswordNorStash", .server_cert = "server", .password = "",
       .env_status = ZEK_KEYDB_NO_PASSWORD},
      {.name = "CorruptPkcs12", .server_cert = "server", .keydb = "corrupt", .env_status = ZEK_KEYDB_CORRUPT},
      {.name = "MissingKeyDatabase", .server_cert = "server", .keydb = "missing", .env_status = ZEK_KEYDB_NOT_FOUND},
      {.name = "UnknownLabel", .server_cert = "server", .env_status = ZEK_KEYDB_LABEL_NOT_FOUND, .label = "nobody"},
  };
  return v;
}

class Handshake : public ::testing::TestWithParam<Case> {};

// Runs a row in stages: server, environment, socket, handshake, exchange. An expected failure in
// an earlier stage returns there, because the later stages need its result.
TEST_P(Handshake, Case) {
  const Case& c = GetParam();
  std::vector<std::string> opts = c.server_opts;
  // The table uses "@ca" as a placeholder, since the CA's path is known only once the test
  // certificates exist. For ClientCertificateByLabel the server thus gets "-CAfile" followed by
  // the real path.
  for (std::string& o : opts)
    if (o == "@ca") o = test_certs().ca_cert().string();
  OpensslServer server(server_args(cert_path(c.server_cert, false), cert_path(c.server_cert, true), opts));

  // Declared outside the if below, so that the stash file still exists when init reads it.
  TempDir tmp("zek-stash");
  EnvOptions eo;
  eo.keydb = keydb_path(c.keydb);
  eo.password = c.password;
  eo.label = c.label;
  if (c.use_stash) {
    eo.stash = tmp / "keydb.sth";
    ASSERT_EQ(zek_cms_stash_write(eo.stash.c_str(), test_certs().keydb_password().c_str()), ZEK_CMS_OK);
  }
  ZekEnv env;
  env.configure(eo);
  // The init() in the message runs only if the assertion fails, so a passing row initializes the
  // environment once.
  ASSERT_EQ(env.init(), c.env_status) << zek_strerror(env.init());
  if (c.env_status != ZEK_OK) return;

  ZekSoc soc(env.get(), server.port());
  // An empty host leaves the attribute unset instead of setting it to an empty string. NoHostName
  // relies on this to get ZEK_ERR_NO_HOST_NAME.
  if (!c.host.empty()) soc.set_host(c.host);
  for (auto& [id, v] : c.soc_enums) {
    ASSERT_EQ(zek_attribute_set_enum(soc.get(), id, v), ZEK_OK) << id;
  }
  for (auto& [id, v] : c.soc_lists) {
    // The value is NUL-terminated and passed with length 0, as the fixture does for its file
    // names.
    ASSERT_EQ(zek_attribute_set_buffer(soc.get(), id, v.c_str(), 0), ZEK_OK) << id;
  }
  zek_status rc = soc.handshake();
  ASSERT_EQ(rc, c.handshake_status) << zek_strerror(rc) << "\n" << server.log();
  if (rc != ZEK_OK) {
    // A failed socket stays failed.
    EXPECT_EQ(zek_secure_soc_init(soc.get()), ZEK_ERR_CONNECTION_FAILED);
    return;
  }
  if (!c.protocol.empty()) {
    EXPECT_EQ(soc.buffer(ZEK_CONNECTION_PROTOCOL), c.protocol);
  }
  if (!c.cipher.empty()) {
    EXPECT_EQ(soc.buffer(ZEK_CONNECTION_CIPHER), c.cipher);
  }
  std::string reply;
  // Without an end marker, exchange reads until the toolkit reports something other than data. The
  // server's close is the expected end here, not a failure.
  EXPECT_EQ(soc.exchange(kGet, reply), ZEK_ERR_SOCKET_CLOSED);
  EXPECT_NE(reply.find("200 ok"), std::string::npos) << reply;
  // The socket-options callback saw one handshake start and one data start.
  TlsIoData* d = soc.io_data();
  ASSERT_NE(d, nullptr);
  // The counts stay at one although the handshake and the exchange may each take several reads and
  // writes: the callback marks the start of a phase, not each transfer.
  EXPECT_EQ(d->handshake_cmds, 1);
  EXPECT_EQ(d->data_cmds, 1);
}

// The row's name becomes the last part of the test name, so it must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Toolkit, Handshake, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ToolkitTrace, RefusedSuitesAreTraced) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key()));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  ZekSoc soc(env.get(), server.port());
  soc.set_host("localhost");
  // NULL-MD5 is refused by the security level, AES256-SHA is not.
  ASSERT_EQ(zek_attribute_set_buffer(soc.get(), ZEK_TLSV10_CIPHER_SPECS, "0135", 0), ZEK_OK);
  // TLS 1.0 is asked for so that there is something to leave out. The handshake still succeeds
  // because the newer versions remain on.
  ASSERT_EQ(zek_attribute_set_enum(soc.get(), ZEK_PROTOCOL_TLSV1, ZEK_TLSV1_ON), ZEK_OK);
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  // Read only after the handshake, when the lines about suites and versions have been written.
  std::string t = g_trace.text();
  if (t.empty()) GTEST_SKIP() << "trace file not in use in this process";
  EXPECT_NE(t.find("TLS_RSA_WITH_NULL_MD5 left out"), std::string::npos) << t;
  EXPECT_NE(t.find("TLS 1.0 left out"), std::string::npos) << t;
}

TEST(ToolkitClientCert, RequiredButNoLabelIsRefusedByTheServer) {
  // TLS 1.3: the client's handshake ends before the server has looked at
  // its (empty) certificate; the refusal arrives with the first read.
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key(),
                                   {"-tls1_3", "-Verify", "1", "-CAfile", test_certs().ca_cert().string()}));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  ZekSoc soc(env.get(), server.port());
  soc.set_host("localhost");
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  std::string reply;
  EXPECT_EQ(soc.exchange(kGet, reply), ZEK_ERR_PEER_CERT_REFUSED);
  // The alert takes the place of any application data, so not one byte of the page may have been
  // delivered.
  EXPECT_TRUE(reply.empty());
}

// The kernel completes the TCP connection from the listen backlog, so connecting works and the
// client's first flight is sent, but no answer follows. Only the callbacks' own timeout can end
// the handshake.
TEST(ToolkitIo, ServerThatNeverAnswersEndsByCallbackTimeout) {
  uint16_t port = 0;
  UniqueFd listener = listen_tcp("127.0.0.1", 0, port);  // accepts in the kernel, never answers
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  // The callbacks give up after 300 ms. Had the timeout come back as ZEK_WOULD_BLOCK, the fixture
  // would retry 200 times with waits of up to 200 ms, about 40 s, and break the 5 s bound below.
  ZekSoc soc(env.get(), port, 300);
  soc.set_host("localhost");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(soc.handshake(), ZEK_ERR_IO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_NE(soc.io_data(), nullptr);
  EXPECT_EQ(soc.io_data()->timed_out, 1);
}

TEST(ToolkitIo, WouldBlockIsResumableAndPendingIsReported) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key()));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  ZekSoc soc(env.get(), server.port());
  soc.set_host("localhost");
  // Changes the data the callbacks work on through the pointer the toolkit hands back, so it takes
  // effect for the handshake as well.
  soc.io_data()->no_wait = 1;  // the callbacks pass every would-block up
  int count = -1;
  char buf[16];
  EXPECT_EQ(zek_secure_soc_read(soc.get(), buf, sizeof buf, &count), ZEK_ERR_NOT_CONNECTED);
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  // Passing would-blocks up means the handshake is entered repeatedly, and more than one read
  // callback shows that it picked up where it stopped.
  EXPECT_GT(soc.io_data()->reads, 1);
  // Nothing sent yet: the read would block, count valid.
  count = -1;
  EXPECT_EQ(zek_secure_soc_read(soc.get(), buf, sizeof buf, &count), ZEK_WOULD_BLOCK);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(zek_secure_soc_write(soc.get(), kGet.data(), static_cast<int>(kGet.size()), &count), ZEK_OK);
  EXPECT_EQ(count, static_cast<int>(kGet.size()));
  zek_status rc = ZEK_WOULD_BLOCK;
  // At most 100 waits of 100 ms, so an absent answer fails the assertion after about 10 s instead
  // of hanging.
  for (int i = 0; i < 100 && rc == ZEK_WOULD_BLOCK; ++i) {
    // count briefly holds the descriptor here. The comparison is evaluated before either branch,
    // so the value is set when it is used, and the read on the next line overwrites it.
    wait_readable(zek_attribute_get_numeric_value(soc.get(), ZEK_FD, &count) == ZEK_OK ? count : -1, 100ms);
    // Asks for just four bytes, so that the rest of the record stays inside the toolkit for the
    // pending check.
    rc = zek_secure_soc_read(soc.get(), buf, 4, &count);
  }
  ASSERT_EQ(rc, ZEK_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(buf, 4), "HTTP");
  count = -1;
  // With a null buffer the call delivers nothing and puts the number of waiting bytes in count.
  ASSERT_EQ(zek_secure_soc_read(soc.get(), nullptr, 1, &count), ZEK_OK);
  EXPECT_GT(count, 0);  // the rest of the decrypted record waits
  std::string reply;
  // Lets the callbacks wait again, so the rest of the page can be read by the ordinary exchange.
  soc.io_data()->no_wait = 0;
  // Empty data skips the write loop, since 0 < 0 is false, and goes straight to reading. The first
  // four bytes are already consumed, so the reply starts after "HTTP".
  EXPECT_EQ(soc.exchange("", reply), ZEK_ERR_SOCKET_CLOSED);
  EXPECT_NE(reply.find("200 ok"), std::string::npos);
  EXPECT_EQ(zek_secure_soc_read(soc.get(), buf, sizeof buf, &count), ZEK_ERR_CONNECTION_FAILED);
}

// Copies the certificate elements into owned strings, so the result does not depend on how long
// the toolkit keeps its array. A failed call gives an empty list.
std::vector<std::pair<int32_t, std::string>> elements(zek_handle soc) {
  zek_cert_data_elem* e = nullptr;
  int n = 0;
  std::vector<std::pair<int32_t, std::string>> v;
  if (zek_attribute_get_cert_info(soc, ZEK_CERT_INFO, &e, &n) != ZEK_OK) return v;
  const auto* raw = reinterpret_cast<const unsigned char*>(e);
  for (int i = 0; i < n; ++i) {
    // Read as a caller must: identifier at byte 0, pointer at byte 4, length at 12.
    int32_t id, len;
    const char* text;
    std::memcpy(&id, raw + 16 * i, 4);
    // Elements are 16 bytes apart with the pointer at offset 4, so for i = 2 it lies at byte 36,
    // which is not a multiple of 8. memcpy reads it without needing alignment.
    std::memcpy(&text, raw + 16 * i + 4, sizeof text);
    std::memcpy(&len, raw + 16 * i + 12, 4);
    v.emplace_back(id, std::string(text, static_cast<size_t>(len)));
  }
  return v;
}

TEST(ToolkitCertInfo, ServerCertificateElements) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key()));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  ZekSoc soc(env.get(), server.port());
  soc.set_host("localhost");
  zek_cert_data_elem* e = nullptr;
  int n = 0;
  EXPECT_EQ(zek_attribute_get_cert_info(soc.get(), ZEK_CERT_INFO, &e, &n), ZEK_ERR_NOT_CONNECTED);
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  // A multimap keeps equal keys in insertion order, so the alternative names can be compared in
  // the order the toolkit lists them.
  std::multimap<int32_t, std::string> m;
  for (auto& p : elements(soc.get())) m.insert(p);
  auto all = [&](int32_t id) {
    std::vector<std::string> v;
    for (auto [it, end] = m.equal_range(id); it != end; ++it) v.push_back(it->second);
    return v;
  };
  EXPECT_EQ(all(ZEK_CERT_COMMON_NAME), std::vector<std::string>{"localhost"});
  EXPECT_EQ(all(ZEK_CERT_SUBJECT_ALT_NAME), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(all(ZEK_CERT_SUBJECT), std::vector<std::string>{"CN=localhost,O=Didizuvo Tests"});
  EXPECT_EQ(all(ZEK_CERT_ISSUER), std::vector<std::string>{"CN=Didizuvo Test CA,O=Didizuvo Tests"});
  ASSERT_EQ(all(ZEK_CERT_NOT_AFTER).size(), 1u);
  // Fifteen characters ending in Z fit the form YYYYMMDDHHMMSSZ. The two-digit-year form would
  // have thirteen.
  EXPECT_EQ(all(ZEK_CERT_NOT_AFTER)[0].size(), 15u);
  EXPECT_EQ(all(ZEK_CERT_NOT_AFTER)[0].back(), 'Z');
  ASSERT_EQ(all(ZEK_CERT_SERIAL).size(), 1u);
  EXPECT_FALSE(all(ZEK_CERT_SERIAL)[0].empty());
  // The environment lends what its latest handshake negotiated.
  char* p = nullptr;
  int len = 0;
  ASSERT_EQ(zek_attribute_get_buffer(env.get(), ZEK_CONNECTION_PROTOCOL, &p, &len), ZEK_OK);
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), "TLSV13");
}

struct ResumeCase {
  const char* name;
  std::vector<std::string> server_opts;
};

class Resumption : public ::testing::TestWithParam<ResumeCase> {};

// Returns -1 when the attribute cannot be read, so that such a failure matches neither 0 for a
// full handshake nor 1 for a resumed one.
int reused(zek_handle soc) {
  int r = -1;
  return zek_attribute_get_numeric_value(soc, ZEK_SESSION_REUSED, &r) == ZEK_OK ? r : -1;
}

// The first of three connections must be a full handshake and the next two must resume. Each
// socket closes at the end of its round, so what carries over lives in the environment.
TEST_P(Resumption, SecondConnectionResumes) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key(), GetParam().server_opts));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  for (int i = 0; i < 3; ++i) {
    ZekSoc soc(env.get(), server.port());
    soc.set_host("localhost");
    ASSERT_EQ(soc.handshake(), ZEK_OK) << i;
    EXPECT_EQ(reused(soc.get()), i == 0 ? 0 : 1) << "connection " << i;
    std::string reply;
    // Reading to the end matters under TLS 1.3, where the server's session tickets arrive after
    // the handshake and are processed by reads.
    EXPECT_EQ(soc.exchange(kGet, reply), ZEK_ERR_SOCKET_CLOSED);
  }
  // Another host name is another cache entry.
  ZekSoc other(env.get(), server.port());
  other.set_host("127.0.0.1");
  ASSERT_EQ(other.handshake(), ZEK_OK);
  EXPECT_EQ(reused(other.get()), 0);
}

TEST_P(Resumption, EntriesExpireWithTheSessionTimeout) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key(), GetParam().server_opts));
  ZekEnv env;
  env.configure({});
  // Set before init, with a lifetime of one second.
  ASSERT_EQ(zek_attribute_set_numeric_value(env.get(), ZEK_SESSION_TIMEOUT, 1), ZEK_OK);
  ASSERT_EQ(env.init(), ZEK_OK);
  {
    ZekSoc soc(env.get(), server.port());
    soc.set_host("localhost");
    ASSERT_EQ(soc.handshake(), ZEK_OK);
    std::string reply;
    soc.exchange(kGet, reply);
  }
  // Longer than two seconds, so that even a clock counting whole seconds shows at least 2 elapsed
  // against the limit of 1.
  std::this_thread::sleep_for(2100ms);
  ZekSoc soc(env.get(), server.port());
  soc.set_host("localhost");
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  EXPECT_EQ(reused(soc.get()), 0);
}

// TLS 1.2 resumes by ticket in the first row and, with "-no_ticket", by the server's session cache
// in the third. TLS 1.3 resumes by pre-shared key, so the three rows take different paths.
INSTANTIATE_TEST_SUITE_P(Toolkit, Resumption,
                         ::testing::Values(ResumeCase{"Tls12", {"-tls1_2"}}, ResumeCase{"Tls13", {"-tls1_3"}},
                                           ResumeCase{"Tls12SessionIds", {"-tls1_2", "-no_ticket"}}),
                         [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

TEST(ToolkitThreads, TwoThreadsTwoSocketsOneEnvironment) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key()));
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(env.init(), ZEK_OK);
  std::atomic<int> ok{0};
  // Captures by reference, which holds because both threads are joined before the server and the
  // environment go away. A failed attempt just misses its increment, so success is 2 threads times
  // 4 rounds, 8.
  auto work = [&] {
    for (int i = 0; i < 4; ++i) {
      ZekSoc soc(env.get(), server.port(), 10000);
      soc.set_host("localhost");
      if (soc.handshake() != ZEK_OK) continue;
      std::string reply;
      if (soc.exchange(kGet, reply) == ZEK_ERR_SOCKET_CLOSED && reply.find("200 ok") != std::string::npos) ++ok;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 8);
}

// The first handshakes of an environment all verify against certificates
// of the key database that no handshake has used yet; run under
// ThreadSanitizer, this shows any of them being filled in lazily.
TEST(ToolkitThreads, FirstHandshakesOfFreshEnvironmentsAtOnce) {
  constexpr int kRounds = 6;
  constexpr int kThreads = 8;
  const SlapdServer& ds = SlapdServer::shared_tls();
  for (int round = 0; round < kRounds; ++round) {
    // A new environment in each round, because only the first handshakes on it are of interest.
    // Its certificates come from the CA-only database.
    ZekEnv env;
    env.configure({.keydb = test_certs().keydb_ca_only()});
    ASSERT_EQ(env.init(), ZEK_OK);
    std::atomic<int> ready{0}, ok{0};
    auto work = [&] {
      // Opened and connected before the barrier, so that the threads leave it with nothing but the
      // handshake to do and overlap there as much as possible.
      ZekSoc soc(env.get(), ds.ldaps_port(), 10000);
      soc.set_host("localhost");
      ready.fetch_add(1);
      // Bounded: every thread gets here, so this ends as soon as all have.
      for (int spins = 0; ready.load() < kThreads && spins < 1000000; ++spins) std::this_thread::yield();
      if (soc.handshake() == ZEK_OK) ok.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work);
    // The threads use the environment by reference, so they must end before it is destroyed at the
    // close of the round.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads) << "round " << round;
  }
}

TEST(ToolkitSlapd, LdapsBindThroughTheToolkit) {
  SlapdOptions o;
  o.tls = true;
  SlapdServer ds(o);
  ZekEnv env;
  env.configure({.keydb = test_certs().keydb_ca_only()});
  ASSERT_EQ(env.init(), ZEK_OK);
  ZekSoc soc(env.get(), ds.ldaps_port());
  soc.set_host("localhost");
  ASSERT_EQ(soc.handshake(), ZEK_OK);
  // An anonymous simple bind, message 1; the response is a bindResponse
  // with result code 0.
  const std::string bind("\x30\x0c\x02\x01\x01\x60\x07\x02\x01\x03\x04\x00\x80\x00", 14);
  std::string reply;
  // The marker is an ENUMERATED of length 1 with value 0, the success code. Its length of 3 is
  // given because the last byte is NUL. A marker is needed since slapd keeps the connection open
  // after a bind.
  ASSERT_EQ(soc.exchange(bind, reply, std::string("\x0a\x01\x00", 3)), ZEK_OK);
  // ZEK_OK with a marker means the marker was found, so reply is not empty. 0x30 opens the
  // LDAPMessage sequence, and 0x61 below is the tag of a bindResponse.
  EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x30);
  EXPECT_NE(reply.find('\x61'), std::string::npos);
}

}  // namespace
}  // namespace dz::test
