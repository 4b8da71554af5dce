// The toolkit's attributes and handles, FIPS selection, and its promise to
// leave the host's own OpenSSL alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "openssl_server.h"
#include "toolkit_fixture.h"

namespace dz::test {
namespace {

// Each bad call has to be answered with the status for its own kind of mistake, so callers can
// tell a wrong handle from a wrong attribute or value.
TEST(ToolkitAttributes, HandlesAndIdentifiersAreChecked) {
  ZekEnv env;
  zek_handle soc = nullptr;
  EXPECT_EQ(zek_secure_soc_open(env.get(), &soc), ZEK_ERR_NOT_INITIALIZED);
  // A failed open leaves the output handle null, so there is nothing to close.
  EXPECT_EQ(soc, nullptr);
  // The address of a plain int plays a non-null pointer that is no toolkit handle; it has to get
  // the same answer as the null handle below.
  int dummy = 0;
  EXPECT_EQ(zek_attribute_set_buffer(&dummy, ZEK_KEYRING_FILE, "x", 0), ZEK_ERR_BAD_HANDLE);
  EXPECT_EQ(zek_attribute_set_enum(nullptr, ZEK_PROTOCOL_TLSV12, 1), ZEK_ERR_BAD_HANDLE);
  EXPECT_EQ(zek_attribute_set_buffer(env.get(), 999, "x", 0), ZEK_ERR_BAD_ATTRIBUTE_ID);
  EXPECT_EQ(zek_attribute_set_buffer(env.get(), ZEK_KEYRING_FILE, "x", -1), ZEK_ERR_BAD_ARGUMENT);
  EXPECT_EQ(zek_attribute_set_enum(env.get(), ZEK_PROTOCOL_TLSV12, 7), ZEK_ERR_BAD_ATTRIBUTE_VALUE);
  EXPECT_EQ(zek_attribute_set_enum(env.get(), ZEK_PROTOCOL_SSLV3, 518), ZEK_ERR_BAD_ATTRIBUTE_VALUE);
  EXPECT_EQ(zek_attribute_set_enum(env.get(), 12345, 1), ZEK_ERR_BAD_ATTRIBUTE_ID);
  EXPECT_EQ(zek_attribute_set_callback(env.get(), 801, tls_io_table()), ZEK_ERR_BAD_ATTRIBUTE_ID);
  EXPECT_EQ(zek_attribute_set_callback(env.get(), ZEK_IO_CALLBACK, nullptr), ZEK_ERR_BAD_ARGUMENT);
  // Session time-out: whole seconds 0 to 86400, 0 meaning 12 hours.
  EXPECT_EQ(zek_attribute_set_numeric_value(env.get(), ZEK_SESSION_TIMEOUT, 86401), ZEK_ERR_BAD_ATTRIBUTE_VALUE);
  // 86401 and -1 each lie one step outside the allowed range, which pins both of its ends.
  EXPECT_EQ(zek_attribute_set_numeric_value(env.get(), ZEK_SESSION_TIMEOUT, -1), ZEK_ERR_BAD_ATTRIBUTE_VALUE);
  ASSERT_EQ(zek_attribute_set_numeric_value(env.get(), ZEK_SESSION_TIMEOUT, 0), ZEK_OK);
  int v = 0;
  ASSERT_EQ(zek_attribute_get_numeric_value(env.get(), ZEK_SESSION_TIMEOUT, &v), ZEK_OK);
  // The stored 0 reads back as the time it stands for: 12 * 3600 = 43200 seconds.
  EXPECT_EQ(v, 43200);
  // Without key database or callbacks, init says which is missing.
  EXPECT_EQ(env.init(), ZEK_ERR_NO_KEYDB);
  EnvOptions o;
  // Only the callbacks are left out now, so the status has to move on from the key database. It
  // also shows that a failed init leaves the environment open to further configuration and another
  // try.
  o.register_io = false;
  env.configure(o);
  EXPECT_EQ(env.init(), ZEK_ERR_NO_IO_CALLBACK);
  zek_handle nothing = nullptr;
  // Closing through a null handle is reported as an error, not silently accepted.
  EXPECT_EQ(zek_environment_close(&nothing), ZEK_ERR_BAD_HANDLE);
}

TEST(ToolkitAttributes, BuffersAreCopiedAndLent) {
  ZekEnv env;
  const char file[] = "/some/where.p12";
  char copy[sizeof file];
  std::memcpy(copy, file, sizeof file);
  // Length 0 means that the text runs to its terminator: the value read back below has the 15
  // characters of the path, without the NUL.
  ASSERT_EQ(zek_attribute_set_buffer(env.get(), ZEK_KEYRING_FILE, copy, 0), ZEK_OK);
  copy[0] = 'X';  // the toolkit kept its own copy
  char* p = nullptr;
  int len = 0;
  ASSERT_EQ(zek_attribute_get_buffer(env.get(), ZEK_KEYRING_FILE, &p, &len), ZEK_OK);
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), file);
  // An explicit length is taken as it is.
  ASSERT_EQ(zek_attribute_set_buffer(env.get(), ZEK_TLSV12_CIPHER_SPECS, "TLS_AES_128_GCM_SHA256XYZ", 22), ZEK_OK);
  ASSERT_EQ(zek_attribute_get_buffer(env.get(), ZEK_TLSV12_CIPHER_SPECS, &p, &len), ZEK_OK);
  // The 22 characters given as the length end just before XYZ, so the rest of the literal must not
  // show up.
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), "TLS_AES_128_GCM_SHA256");
  ASSERT_EQ(zek_attribute_set_buffer(env.get(), ZEK_KEYRING_PW, "secret", 0), ZEK_OK);
  // The password can be set but not read back, and that answer differs from the one for an
  // attribute that was never set, on the next line.
  EXPECT_EQ(zek_attribute_get_buffer(env.get(), ZEK_KEYRING_PW, &p, &len), ZEK_ERR_ATTRIBUTE_WRITE_ONLY);
  EXPECT_EQ(zek_attribute_get_buffer(env.get(), ZEK_KEYRING_LABEL, &p, &len), ZEK_ERR_ATTRIBUTE_NOT_SET);
  int e = 0;
  ASSERT_EQ(zek_attribute_get_enum(env.get(), ZEK_PROTOCOL_TLSV12, &e), ZEK_OK);
  // configure has not been called in this test, so this and the FIPS mode below are the values an
  // environment starts with.
  EXPECT_EQ(e, 1);
  ASSERT_EQ(zek_attribute_get_enum(env.get(), ZEK_FIPS_MODE_PROCESSING, &e), ZEK_OK);
  EXPECT_EQ(e, ZEK_FIPS_MODE_OFF);
}

// Values set on the environment before init have to be readable on a socket opened from it
// afterwards. User data is set on the socket itself, and its address has to stay the same when it
// is set again.
TEST(ToolkitAttributes, SocketsInheritTheEnvironmentAndKeepUserDataInPlace) {
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(zek_attribute_set_enum(env.get(), ZEK_PROTOCOL_TLSV11, 1), ZEK_OK);
  ASSERT_EQ(zek_attribute_set_buffer(env.get(), ZEK_TLSV10_CIPHER_SPECS, "352F", 0), ZEK_OK);
  ASSERT_EQ(env.init(), ZEK_OK);
  // A second init is refused with a status of its own, and the environment stays usable, as the
  // socket opened next shows.
  EXPECT_EQ(env.init(), ZEK_ERR_ALREADY_INITIALIZED);
  zek_handle soc = nullptr;
  ASSERT_EQ(zek_secure_soc_open(env.get(), &soc), ZEK_OK);
  int e = 0;
  ASSERT_EQ(zek_attribute_get_enum(soc, ZEK_PROTOCOL_TLSV11, &e), ZEK_OK);
  EXPECT_EQ(e, 1);
  char* p = nullptr;
  int len = 0;
  ASSERT_EQ(zek_attribute_get_buffer(soc, ZEK_TLSV10_CIPHER_SPECS, &p, &len), ZEK_OK);
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), "352F");
  // FIPS settings belong to the environment.
  EXPECT_EQ(zek_attribute_set_enum(soc, ZEK_FIPS_MODE_PROCESSING, ZEK_FIPS_MODE_ON), ZEK_ERR_BAD_ATTRIBUTE_ID);
  // User data: one copy per socket whose address the callbacks get.
  TlsIoData d;
  ASSERT_EQ(zek_attribute_set_buffer(soc, ZEK_USER_DATA, reinterpret_cast<const char*>(&d), sizeof d), ZEK_OK);
  ASSERT_EQ(zek_attribute_get_buffer(soc, ZEK_USER_DATA, &p, &len), ZEK_OK);
  EXPECT_EQ(len, static_cast<int>(sizeof d));
  // The I/O callbacks cast this buffer to a TlsIoData pointer and read its fields, so the
  // toolkit's copy needs that type's alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(TlsIoData), 0u);
  char* again = nullptr;
  d.timeout_ms = 1;
  ASSERT_EQ(zek_attribute_set_buffer(soc, ZEK_USER_DATA, reinterpret_cast<const char*>(&d), sizeof d), ZEK_OK);
  ASSERT_EQ(zek_attribute_get_buffer(soc, ZEK_USER_DATA, &again, &len), ZEK_OK);
  // Setting data of the same size again overwrites the copy in place, so a pointer fetched earlier
  // stays good and sees the new time-out of 1.
  EXPECT_EQ(again, p);
  EXPECT_EQ(reinterpret_cast<TlsIoData*>(again)->timeout_ms, 1);
  // No handshake has run on this socket, so there is no negotiated cipher to report.
  EXPECT_EQ(zek_attribute_get_buffer(soc, ZEK_CONNECTION_CIPHER, &p, &len), ZEK_ERR_ATTRIBUTE_NOT_SET);
  // Close takes the address of the handle so that it can reset the caller's variable to null.
  ASSERT_EQ(zek_secure_soc_close(&soc), ZEK_OK);
  EXPECT_EQ(soc, nullptr);
}

TEST(ToolkitAttributes, CertificateByLabel) {
  ZekEnv env;
  env.configure({});
  void* cert = nullptr;
  // The lookup needs an initialized environment, although the key database is already configured.
  EXPECT_EQ(zek_get_cert_by_label(env.get(), "client", &cert), ZEK_ERR_NOT_INITIALIZED);
  ASSERT_EQ(env.init(), ZEK_OK);
  ASSERT_EQ(zek_get_cert_by_label(env.get(), "client", &cert), ZEK_OK);
  char cn[128] = "";
  // The certificate arrives as a void pointer to an OpenSSL X509. Its common name proves that the
  // label picked the client's entry and not another one.
  X509_NAME_get_text_by_NID(X509_get_subject_name(static_cast<X509*>(cert)), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Test Client");
  ASSERT_EQ(zek_get_cert_by_label(env.get(), "ca", &cert), ZEK_OK);
  EXPECT_EQ(zek_get_cert_by_label(env.get(), "nobody", &cert), ZEK_KEYDB_LABEL_NOT_FOUND);
}

TEST(ToolkitAttributes, EveryStatusHasText) {
  // The statuses are listed by hand, so a new one is covered only once its number is added here.
  // The streamed number names the status that lacks a text.
  for (zek_status s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 200, 205, 207, 209, 211, 212, 401, 402, 403, 404, 405, 406,
                       407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 502, 101, 104, 112}) {
    EXPECT_STRNE(zek_strerror(s), "Unknown toolkit status") << s;
  }
  EXPECT_STREQ(zek_strerror(98765), "Unknown toolkit status");
}

bool fips_installed() {
  // The probe uses a library context of its own, so a FIPS provider loaded by it never shows up in
  // the default context that the host test inspects. Freeing the context drops the provider with
  // it.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  bool ok = OSSL_PROVIDER_available(ctx, "fips") || OSSL_PROVIDER_try_load(ctx, "fips", 1) != nullptr;
  OSSL_LIB_CTX_free(ctx);
  return ok;
}

TEST(ToolkitFips, UnavailableFipsAnswers207AndTheRetryWithoutItWorks) {
  // With a FIPS provider present the first init could succeed, and there would be no failure to
  // retry.
  if (fips_installed()) GTEST_SKIP() << "a FIPS provider is installed here";
  ZekEnv env;
  env.configure({});
  ASSERT_EQ(zek_attribute_set_enum(env.get(), ZEK_BASE_CRYPTO_LIBRARY, ZEK_BASE_CRYPTO_OCZ), ZEK_OK);
  ASSERT_EQ(zek_attribute_set_enum(env.get(), ZEK_FIPS_MODE_PROCESSING, ZEK_FIPS_MODE_ON), ZEK_OK);
  EXPECT_EQ(env.init(), ZEK_ERR_INIT_PARM_NOT_VALID);
  // The caller's retry: FIPS off, the password again.
  ASSERT_EQ(zek_attribute_set_enum(env.get(), ZEK_FIPS_MODE_PROCESSING, ZEK_FIPS_MODE_OFF), ZEK_OK);
  ASSERT_EQ(zek_attribute_set_enum(env.get(), ZEK_SSL_FIPS_MODE_PROCESSING, ZEK_SSL_FIPS_MODE_PROCESSING_ON), ZEK_OK);
  std::string pw = test_certs().keydb_password();
  ASSERT_EQ(zek_attribute_set_buffer(env.get(), ZEK_KEYRING_PW, pw.c_str(), 0), ZEK_OK);
  // Success on the same handle shows that the failed FIPS attempt left nothing behind that blocks
  // a later init.
  EXPECT_EQ(env.init(), ZEK_OK);
}

// What a host process can see of OpenSSL's process-wide state.
struct HostView {
  std::string digest;
  bool default_provider = false, fips_provider = false, fips_properties = false;
  int providers = 0;
  // -1 means that no SSL_CTX could be created; real security levels start at 0.
  int security_level = -1;
  // The defaulted comparison covers every field, so one added to the struct is compared without
  // further edits.
  bool operator==(const HostView&) const = default;
};

// The null library contexts select OpenSSL's default one, the context that host code uses when it
// names none. The digest comes first because fetching SHA-256 makes OpenSSL load its default
// provider if nothing has done so yet, which keeps the provider checks below independent of
// earlier use.
HostView look() {
  HostView v;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const char msg[] = "host data";
  if (EVP_Digest(msg, sizeof msg - 1, md, &n, EVP_sha256(), nullptr)) v.digest.assign(reinterpret_cast<char*>(md), n);
  v.default_provider = OSSL_PROVIDER_available(nullptr, "default");
  v.fips_provider = OSSL_PROVIDER_available(nullptr, "fips");
  v.fips_properties = EVP_default_properties_is_fips_enabled(nullptr);
  // The walk goes on only while the callback returns nonzero, so the comma expression counts the
  // provider and then yields 1.
  OSSL_PROVIDER_do_all(nullptr, [](OSSL_PROVIDER*, void* c) { return ++*static_cast<int*>(c), 1; }, &v.providers);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx) v.security_level = SSL_CTX_get_security_level(ctx);
  SSL_CTX_free(ctx);
  return v;
}

// The host's own TLS client (default context) against s_server.
bool host_handshake(uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  SSL_CTX_load_verify_file(ctx, test_certs().ca_cert().c_str());
  // With SSL_VERIFY_PEER a chain that does not lead to the test CA makes SSL_connect fail, so a
  // true result also proves that verification worked.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  UniqueFd fd = connect_tcp("127.0.0.1", port, std::chrono::milliseconds(5000));
  SSL* ssl = SSL_new(ctx);
  bool ok = false;
  if (ssl && fd.valid()) {
    // SSL_set_fd does not take ownership; the descriptor is still closed by UniqueFd.
    SSL_set_fd(ssl, fd.get());
    SSL_set1_host(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
  }
  // SSL_free accepts null, so a failed SSL_new needs no branch.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

// Takes a snapshot of the host's OpenSSL state, drives the toolkit through FIPS selection, a good
// handshake and a failing one, and expects the same snapshot during and after.
TEST(ToolkitHost, HostUseOfOpensslIsUnchanged) {
  OpensslServer server(server_args(test_certs().server_cert(), test_certs().server_key()));
  HostView before = look();
  ASSERT_TRUE(before.default_provider);
  // A host handshake before any toolkit use proves the server and certificates work, so a failure
  // of the last one points to the toolkit's effect.
  ASSERT_TRUE(host_handshake(server.port()));
  {
    ZekEnv fips;
    fips.configure({});
    zek_attribute_set_enum(fips.get(), ZEK_FIPS_MODE_PROCESSING, ZEK_FIPS_MODE_ON);
    // The result is not checked because both outcomes are allowed. The environment stays open
    // beside the next one, so the snapshot below is taken with both alive.
    fips.init();  // 207 here, or a FIPS environment of its own
    ZekEnv env;
    env.configure({});
    ASSERT_EQ(env.init(), ZEK_OK);
    {
      ZekSoc soc(env.get(), server.port());
      soc.set_host("localhost");
      ASSERT_EQ(soc.handshake(), ZEK_OK);
      EXPECT_EQ(look(), before);  // while the toolkit's environment is open
      std::string reply;
      // The server closes the connection after its HTTP/1.0 reply, so the closed status is the
      // expected end of the exchange.
      EXPECT_EQ(soc.exchange("GET / HTTP/1.0\r\n\r\n", reply), ZEK_ERR_SOCKET_CLOSED);
    }  // s_server waits for the client to close before it accepts again
    ZekSoc bad(env.get(), server.port());
    bad.set_host("wrong.example");
    // The deliberate name mismatch sends the toolkit through its error path, which gives the check
    // of the host's error queue below something to detect.
    EXPECT_EQ(bad.handshake(), ZEK_ERR_HOST_NAME_MISMATCH);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);  // the toolkit's errors never reach the host
  // Compared again now that the block has destroyed the sockets and environments, so their
  // teardown is covered too.
  EXPECT_EQ(look(), before);
  EXPECT_TRUE(host_handshake(server.port()));
}

}  // namespace
}  // namespace dz::test
