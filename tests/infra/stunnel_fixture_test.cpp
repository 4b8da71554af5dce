// The stunnel fixture against a real slapd: it relays LDAP, keeps to the
// TLS versions it is given, and resumes sessions only when asked to.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "ldap_pdu.h"
#include "slapd_fixture.h"
#include "stunnel_fixture.h"
#include "test_net.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Puts a stunnel relay in front of a slapd and checks it from the client's side, with ldapsearch
// and with a small OpenSSL client. connect_and_bind() makes one TLS connection up to a chosen
// version, sends an anonymous bind and returns what it saw in a Connection. The session in that
// result can be offered in a second call, which shows whether the relay resumes it. The tests set
// the client's view against the relay's own handshake counts.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// ok turns true only after a whole bind response was read; on failure error names the step, and
// version may already be set. A bind_result of -1 means that no response was read.
struct Connection {
  bool ok = false;
  bool reused = false;
  std::string version;
  std::string error;
  int bind_result = -1;
  SessionPtr session;
};

// One TLS connection through the relay that verifies the server for
// 127.0.0.1 against the test CA, offers `resume` when given, and runs an
// anonymous bind. Reading the bind response also takes in the TLS 1.3
// session tickets, which the server sends after its handshake.
Connection connect_and_bind(const StunnelServer& relay, int max_version, SSL_SESSION* resume) {
  Connection out;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Without this an OpenSSL client completes the handshake even when the certificate does not
  // verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), test_certs().ca_cert().c_str(), nullptr);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  UniqueFd fd = connect_tcp(relay.host(), relay.port(), 2000ms);
  if (!fd.valid()) {
    out.error = "no connection";
    return out;
  }
  // The limits keep a silent relay from hanging the test. They apply to each socket operation, not
  // to the whole exchange.
  timeval tv{5, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Declared after ctx and fd, so it is freed before the socket closes; SSL_set_fd does not take
  // over the descriptor.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  SSL_set1_host(ssl.get(), "127.0.0.1");
  // The session is offered in the first handshake message, so it must be set before SSL_connect.
  // OpenSSL takes its own reference, and the caller keeps its own.
  if (resume != nullptr) SSL_set_session(ssl.get(), resume);
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    out.error = buf;
    return out;
  }
  out.version = SSL_get_version(ssl.get());
  out.reused = SSL_session_reused(ssl.get()) == 1;
  std::string request = pdu::simple_bind_request(1, "", "");
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    out.error = "write failed";
    return out;
  }
  std::string reply;
  pdu::Header h;
  char buf[512];
  // One read may bring part of the response, so bytes are gathered until the length in the header
  // is reached. h.total() is used only once the header has parsed.
  while (pdu::parse_header(reply, 1 << 16, h) != pdu::Parse::ok || reply.size() < h.total()) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      out.error = "no bind response";
      return out;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  out.bind_result = pdu::result_code(reply);
  // get1 adds a reference, which lets the session outlive this SSL object. Before the read above,
  // a TLS 1.3 session would have no ticket to resume with.
  out.session.reset(SSL_get1_session(ssl.get()));
  // OpenSSL treats the session of a connection freed without a shutdown as bad, and the next call
  // could not resume it.
  SSL_shutdown(ssl.get());
  out.ok = true;
  return out;
}

StunnelOptions relay_to(const SlapdServer& ds) {
  StunnelOptions o;
  o.backend_port = ds.port();
  return o;
}

TEST(StunnelFixture, RelaysLdapsearch) {
  SlapdServer& ds = SlapdServer::shared();
  StunnelServer relay(relay_to(ds));
  EXPECT_EQ(relay.uri(), "ldaps://127.0.0.1:" + std::to_string(relay.port()));
  std::vector<std::string> argv{find_program("ldapsearch"), "-x", "-H", relay.uri(), "-o",
                                "nettimeout=10", "-LLL", "-b", kPeopleBase, "(uid=alice)", "uid"};
  SpawnOptions so;
  so.env = tool_environment(true);
  CommandResult r = run_command(argv, 60s, so);
  ASSERT_TRUE(r.ok()) << r.describe(argv) << "\nstunnel log:\n" << relay.log();
  EXPECT_NE(r.output.find("uid: alice"), std::string::npos) << r.output;
  // Counted before the refused run below, which contacts the relay again.
  EXPECT_EQ(relay.handshakes().full, 1) << relay.log();

  // Without the test CA the client must refuse the relay's certificate.
  so.env = {"LDAPRC=dz-tests-read-no-ldaprc", "LDAPTLS_REQCERT=demand",
            "LDAPTLS_CACERT=" + test_certs().other_ca_cert().string()};
  CommandResult refused = run_command(argv, 60s, so);
  EXPECT_FALSE(refused.ok()) << refused.output;
}

TEST(StunnelFixture, KeepsToTheVersionRange) {
  SlapdServer& ds = SlapdServer::shared();
  // The highest version common to both sides wins: a 1.2 to 1.3 relay and a client limited to 1.2
  // settle on 1.2. In the last row the ranges do not meet.
  struct Case {
    const char* min;
    const char* max;
    int client_max;
    const char* expect;  // negotiated version, or nullptr: refused
  } cases[] = {
      {"TLSv1.2", "TLSv1.2", TLS1_3_VERSION, "TLSv1.2"},
      {"TLSv1.2", "TLSv1.3", TLS1_3_VERSION, "TLSv1.3"},
      {"TLSv1.2", "TLSv1.3", TLS1_2_VERSION, "TLSv1.2"},
      {"TLSv1.3", "TLSv1.3", TLS1_2_VERSION, nullptr},
  };
  for (const Case& c : cases) {
    StunnelOptions o = relay_to(ds);
    o.min_version = c.min;
    o.max_version = c.max;
    StunnelServer relay(o);
    Connection conn = connect_and_bind(relay, c.client_max, nullptr);
    SCOPED_TRACE(std::string(c.min) + ".." + c.max + " client max " + std::to_string(c.client_max));
    if (c.expect == nullptr) {
      EXPECT_FALSE(conn.ok);
      continue;
    }
    ASSERT_TRUE(conn.ok) << conn.error << "\n" << relay.log();
    EXPECT_EQ(conn.version, c.expect);
    EXPECT_EQ(conn.bind_result, 0);
  }
}

TEST(StunnelFixture, ResumesOnlyWhenAsked) {
  SlapdServer& ds = SlapdServer::shared();
  for (bool resumption : {true, false}) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(resumption ? "resumption" : "no resumption") + ", version " +
                   std::to_string(version));
      StunnelOptions o = relay_to(ds);
      o.session_resumption = resumption;
      // A new relay in each round starts its own counts, so the numbers below belong to these two
      // connections.
      StunnelServer relay(o);
      Connection first = connect_and_bind(relay, version, nullptr);
      ASSERT_TRUE(first.ok) << first.error << "\n" << relay.log();
      // A null session would offer nothing, and the second connection would then count as not
      // resumed for the wrong reason.
      ASSERT_TRUE(first.session);
      Connection second = connect_and_bind(relay, version, first.session.get());
      ASSERT_TRUE(second.ok) << second.error << "\n" << relay.log();
      EXPECT_EQ(second.reused, resumption);
      EXPECT_EQ(second.bind_result, 0);
      StunnelServer::Handshakes h = relay.handshakes();
      // With resumption the first handshake is full and the second resumed, 1 and 1; without it
      // both are full, 2 and 0.
      EXPECT_EQ(h.full, resumption ? 1 : 2) << relay.log();
      EXPECT_EQ(h.resumed, resumption ? 1 : 0) << relay.log();
    }
  }
}

TEST(StunnelFixture, BadSettingsFailClearly) {
  StunnelOptions none;
  EXPECT_THROW(StunnelServer{none}, std::invalid_argument);

  StunnelOptions injected = relay_to(SlapdServer::shared());
  // The newline would start a further line in a configuration file, so the value must be refused
  // as an argument.
  injected.max_version = "TLSv1.3\nconnect = 192.0.2.1:1";
  EXPECT_THROW(StunnelServer{injected}, std::invalid_argument);

  StunnelOptions unknown = relay_to(SlapdServer::shared());
  unknown.max_version = "TLSv9";
  try {
    StunnelServer relay(unknown);
    ADD_FAILURE() << "stunnel started with an unknown version";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("TLSv9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dz::test
