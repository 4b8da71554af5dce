// ldaps host-list entries on a session without SSL: a plain listener that
// records every byte shows that nothing reaches it, not even a connection;
// the walk goes on to the next entry. And the record of what a walk tried.
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "../dn/dnurl_test_util.h"
#include "connect_util.h"
#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace step = dz::test::step;
using namespace std::chrono_literals;
using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
namespace users = dz::test::users;

namespace {

// Unbinds the session when its Session goes out of scope, so a failing ASSERT that leaves a test
// early does not leak it. unique_ptr does not call the closer for a null pointer, so a failed
// ldap_init needs no special case.
struct SessionCloser {
  void operator()(LDAP *ld) const { ldap_unbind_s(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

constexpr char kSslNeeded[] = "an ldaps URL needs an SSL session";

// The tests count on a connection to this address being refused, so the port has to stay unbound
// until the walk has tried it.
std::string dead() { return "127.0.0.1:" + std::to_string(dz::test::free_port()); }

// The text is copied before ldap_memfree gives it back, so the caller owns a plain string. A
// failed call and a null text both become an empty string: a later find() then misses and the
// check fails without touching a null pointer.
std::string error_text(LDAP *ld) {
  char *text = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text) != LDAP_SUCCESS || text == nullptr) return "";
  std::string out = text;
  ldap_memfree(text);
  return out;
}

// Same ownership as in error_text, but a missing record reads "(none)", so a test can compare it
// with the state before any connect.
std::string attempts(LDAP *ld) {
  char *text = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_CONNECT_ATTEMPTS, &text) != LDAP_SUCCESS || text == nullptr) return "(none)";
  std::string out = text;
  ldap_memfree(text);
  return out;
}

// Records whatever arrives; never answers.
class RecordingListener {
 public:
  RecordingListener() : peer_({step::never_answer()}) {}
  std::string ldaps() const { return "ldaps://" + peer_.host_port(); }
  std::string host_port() const { return peer_.host_port(); }
  // Nothing was accepted, so nothing can have been read.
  bool untouched() {
    // Stopping comes first, so the counts are read once the peer is done. Call this at the end of
    // a test, after the last operation that could have connected.
    peer_.stop();
    return peer_.connections() == 0 && peer_.received(0).empty();
  }

 private:
  ScriptedPeer peer_;
};

TEST(LdapsEntry, NeverReachesAPlainListener) {
  RecordingListener listener;
  // The spellings vary the scheme's case, a DN and scope after the port, the <URL:...> wrapper and
  // surrounding blanks; the last two put failing entries before and after the ldaps one. No list
  // holds a usable entry, so each walk must run to its end and report LDAP_SERVER_DOWN.
  const std::vector<std::string> lists = {
      listener.ldaps(),
      "LDAPS://" + listener.host_port() + "/dc=example,dc=com??sub",
      "<URL:" + listener.ldaps() + ">",
      "  " + listener.ldaps() + "  ",
      dead() + " " + listener.ldaps(),
      listener.ldaps() + " no-such-host.invalid " + dead(),
  };
  for (const std::string &list : lists) {
    SCOPED_TRACE(list);
    Session ld(ldap_init(list.c_str(), 0));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);
    // The SSL reason has to be in the text even where another entry fails after the ldaps one, as
    // in the last list.
    EXPECT_NE(error_text(ld.get()).find(kSslNeeded), std::string::npos) << error_text(ld.get());
    EXPECT_NE(attempts(ld.get()).find(listener.ldaps() + " (ldaps needs SSL)"), std::string::npos)
        << attempts(ld.get());
  }
  // One listener serves all the lists, so a single connection from any of them fails this check.
  EXPECT_TRUE(listener.untouched());
}

TEST(LdapsEntry, EveryOperationFormFailsWithTheReason) {
  RecordingListener listener;
  Session ld(ldap_init(listener.ldaps().c_str(), 0));
  ASSERT_NE(ld, nullptr);
  // The asynchronous bind (the plug-in's form with a time-out).
  EXPECT_EQ(ldap_simple_bind(ld.get(), users::alice.dn, users::alice.password), -1);
  char *text = nullptr;
  // The asynchronous form returns -1 where a message id would be, not a result code, so the code
  // and the text are fetched from the session.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, &text), LDAP_SERVER_DOWN);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find(kSslNeeded), std::string::npos) << text;
  ldap_memfree(text);

  // This session is never bound, so the search itself has to open the connection and meets the
  // same skip.
  Session search(ldap_init(listener.ldaps().c_str(), 0));
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_search_s(search.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=alice)", nullptr, 0, &res),
            LDAP_SERVER_DOWN);
  ldap_msgfree(res);
  EXPECT_NE(error_text(search.get()).find(kSslNeeded), std::string::npos);
  EXPECT_TRUE(listener.untouched());
}

TEST(LdapsEntry, SkipIsTracedAtTheConnectionLevel) {
  RecordingListener listener;
  Session ld(ldap_init(listener.ldaps().c_str(), 0));
  // The capture must exist before the bind, because the skip is traced while the bind walks the
  // list.
  dz::test::TraceCapture trace({LDAP_DBG_CONN});
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), "", ""), LDAP_SERVER_DOWN);
  // The trace names the entry as host:port without its scheme, and the newline in the expected
  // text shows that nothing follows the reason.
  std::string expected = "open_ldap_connection: ldaps entry (" + listener.host_port() +
                         ") skipped: an ldaps URL needs an SSL session\n";
  EXPECT_NE(trace.text().find(expected), std::string::npos) << trace.text();
}

TEST(LdapsEntry, MixedListSkipsItAndWorksOnTheNext) {
  RecordingListener listener;
  const SlapdServer &server = SlapdServer::shared();
  // The ldaps entry stands first, so the bind can only succeed if the walk passes over it.
  std::string list = listener.ldaps() + " " + server.host_port();
  Session ld(ldap_init(list.c_str(), 0));
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(uid=alice)", nullptr, 0,
                          &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);
  ldap_msgfree(res);
  // An exact comparison: a successful walk still keeps the entry it skipped, in list order.
  EXPECT_EQ(attempts(ld.get()), listener.ldaps() + " (ldaps needs SSL), " + server.host_port() + " (connected)");
  EXPECT_TRUE(listener.untouched());
}

// What the system's resolver says for a name that cannot exist.
std::string unknown_name_reason(const char *name) {
  // The answer depends on the machine: EAI_NONAME gives "name not found", while a resolver that
  // cannot be reached may give another code, which is then worded by gai_strerror. Asking here
  // keeps the expected text right in both cases.
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(name, "389", nullptr, &res);
  if (res != nullptr) freeaddrinfo(res);
  if (rc == EAI_NONAME) return "name not found";
  return std::string("name lookup failed: ") + gai_strerror(rc);
}

TEST(ConnectAttempts, SayWhyEachEntryFailed) {
  // With its queue full, this listener neither accepts nor refuses, which is what makes a connect
  // run into its time limit.
  dz::connect_test::FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  std::string refused = dead();
  std::string silent = "127.0.0.1:" + std::to_string(full.port());
  // Each entry fails for a different reason. The 600-character one is recorded only by its
  // position, counted from 1, hence "entry 4".
  std::string list = refused + " " + silent + " no-such-host.invalid " + std::string(600, 'x') + " ldaps://srv:1636";
  Session ld(ldap_init(list.c_str(), 0));
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(attempts(ld.get()), "(none)");  // nothing tried yet
  // One second, so the silent entry does not hold the test for as long as the system's own connect
  // limit.
  struct timeval limit = {1, 0};
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_CONNECT_TIMEOUT, &limit), LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, "Secret-Pw-7"), LDAP_SERVER_DOWN);
  std::string text = attempts(ld.get());
  EXPECT_EQ(text, refused + " (connection refused), " + silent + " (timed out), no-such-host.invalid:389 (" +
                      unknown_name_reason("no-such-host.invalid") +
                      "), entry 4 (not a usable host entry), ldaps://srv:1636 (ldaps needs SSL)");
  // The record is meant to be shown, so the password given to the bind must not turn up in it.
  EXPECT_EQ(text.find("Secret-Pw-7"), std::string::npos);
}

TEST(ConnectAttempts, HostsAreShownSafely) {
  // The hex escape ends after 01 because 'n' is no hex digit, so the name holds a single control
  // byte.
  std::string list = "[::1]:" + std::to_string(dz::test::free_port("::1")) + " bad\x01name";
  if (!dz::test::ipv6_loopback_available()) list = "bad\x01name";
  Session ld(ldap_init(list.c_str(), 0));
  ASSERT_NE(ld, nullptr);
  EXPECT_NE(ldap_simple_bind_s(ld.get(), "", ""), LDAP_SUCCESS);
  std::string text = attempts(ld.get());
  // The control byte comes out as the four characters \x01, and the entry gets port 389 since it
  // names none.
  EXPECT_NE(text.find("bad\\x01name:389 ("), std::string::npos) << text;
  if (dz::test::ipv6_loopback_available()) {
    // rfind from position 0 tests for a prefix: an IPv6 host keeps its brackets, which set it
    // apart from the port.
    EXPECT_EQ(text.rfind("[::1]:", 0), 0u) << text;
  }
  // Read only.
  char *value = nullptr;
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_CONNECT_ATTEMPTS, &value), LDAP_PARAM_ERROR);
}

TEST(ConnectAttempts, EndAtTheEntryThatConnected) {
  const SlapdServer &server = SlapdServer::shared();
  std::string refused = dead();
  // The third name would fail to resolve if it were tried; its absence from the record shows that
  // the walk stopped at the connected entry.
  Session ld(ldap_init((refused + " " + server.host_port() + " never-tried.invalid").c_str(), 0));
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  EXPECT_EQ(attempts(ld.get()), refused + " (connection refused), " + server.host_port() + " (connected)");
}

}  // namespace
