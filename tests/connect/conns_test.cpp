// The connections of a session: which one a thread uses, finding or
// opening one for a server, releasing one.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <string>
#include <thread>

#include "libldap/ldap_connect.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_table.h"
#include "scripted_peer.h"

namespace step = dz::test::step;
using namespace std::chrono_literals;
using dz::test::ScriptedPeer;

namespace {

// Checks how a session picks, opens and gives up its connections. Each test gets a fresh session
// for one peer, plus a second peer that stands for another server. ld_servers is the list of the
// session's connections, beginning with the default one, while ld_thread_conns holds the
// per-thread choices that get_default_connection() consults first. Connections that
// get_connection() opens belong to the session and go with it at unbind; those a test makes with
// ldap_lc_init() are freed by that test.
class SessionConns : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init(peer_.host_port().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  int connections() const {
    int n = 0;
    for (LDAPConn *lc = ld_->ld_servers; lc != nullptr; lc = lc->lconn_next) n++;
    return n;
  }
  ScriptedPeer peer_{{step::never_answer()}};
  ScriptedPeer other_{{step::never_answer()}};
  LDAP *ld_ = nullptr;
};

TEST_F(SessionConns, ThreadBindingOnlyAffectsItsThread) {
  LDAPConn *x = ldap_lc_init("x", 1, 8);
  LDAPConn *y = ldap_lc_init("y", 2, 8);
  EXPECT_EQ(get_default_connection(ld_), ld_->ld_defconn);
  EXPECT_EQ(set_thread_connection(ld_, x), LDAP_SUCCESS);
  EXPECT_EQ(get_default_connection(ld_), x);
  EXPECT_EQ(set_thread_connection(ld_, y), LDAP_SUCCESS);  // replaced, not added
  EXPECT_EQ(get_default_connection(ld_), y);

  LDAPConn *seen_by_other = nullptr;
  std::thread other([&] {
    // A new thread starts without a binding, so it gets the session's default although the main
    // thread is bound to y.
    seen_by_other = get_default_connection(ld_);
    EXPECT_EQ(set_thread_connection(ld_, x), LDAP_SUCCESS);
    EXPECT_EQ(get_default_connection(ld_), x);
    EXPECT_EQ(set_thread_connection(ld_, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(get_default_connection(ld_), ld_->ld_defconn);
  });
  other.join();
  EXPECT_EQ(seen_by_other, ld_->ld_defconn);
  EXPECT_EQ(get_default_connection(ld_), y);
  EXPECT_EQ(set_thread_connection(ld_, nullptr), LDAP_SUCCESS);
  // Removing the last binding must empty the list, not leave an entry with no connection in it.
  EXPECT_EQ(ld_->ld_thread_conns, nullptr);
  EXPECT_EQ(set_thread_connection(ld_, nullptr), LDAP_SUCCESS);  // nothing to remove
  // Freed only after both threads dropped their bindings, so the session keeps no pointer to them.
  ldap_free_connection(x);
  ldap_free_connection(y);
}

// Entries of three threads; removing the middle one keeps the list whole.
TEST_F(SessionConns, RemovingAnyEntryKeepsTheOthers) {
  LDAPConn *conns[3] = {ldap_lc_init("a", 1, 8), ldap_lc_init("b", 2, 8), ldap_lc_init("c", 3, 8)};
  // stage and bound keep the threads in step. When bound reaches 3, all entries exist and stage 1
  // lets the second thread remove its own. At 6 (three threads, two counts each) that removal is
  // done, and stage 2 lets them all look up their connection.
  std::atomic<int> stage{0};
  std::atomic<int> bound{0};
  LDAPConn *seen[3] = {};
  std::thread threads[3];
  for (int i = 0; i < 3; i++) {
    threads[i] = std::thread([&, i] {
      set_thread_connection(ld_, conns[i]);
      bound++;
      while (stage.load() == 0) std::this_thread::sleep_for(1ms);
      if (i == 1) set_thread_connection(ld_, nullptr);
      bound++;
      while (stage.load() == 1) std::this_thread::sleep_for(1ms);
      seen[i] = get_default_connection(ld_);
      set_thread_connection(ld_, nullptr);
    });
  }
  while (bound.load() < 3) std::this_thread::sleep_for(1ms);
  stage = 1;
  while (bound.load() < 6) std::this_thread::sleep_for(1ms);
  stage = 2;
  for (auto &t : threads) t.join();
  EXPECT_EQ(seen[0], conns[0]);
  EXPECT_EQ(seen[1], ld_->ld_defconn);
  EXPECT_EQ(seen[2], conns[2]);
  EXPECT_EQ(ld_->ld_thread_conns, nullptr);
  for (LDAPConn *lc : conns) ldap_free_connection(lc);
}

TEST_F(SessionConns, FindsOrOpensAConnectionForAServer) {
  int err = -1;
  EXPECT_EQ(get_connection(ld_, nullptr, 0, 0, &err, 0), ld_->ld_defconn);
  // With 0 as the fourth argument the call only searches. Finding nothing gives NULL with err 0,
  // so NULL alone doesn't mean that an open failed.
  EXPECT_EQ(get_connection(ld_, "127.0.0.1", other_.port(), 0, &err, 0), nullptr);
  EXPECT_EQ(err, 0);
  LDAPConn *lc = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(ldap_conn_is_connected(lc));
  EXPECT_EQ(lc->lconn_ld, ld_);
  EXPECT_EQ(lc->lconn_table->mt_size, static_cast<uint32_t>(LDAP_REFERRAL_TABLE_ROWS));
  EXPECT_EQ(ld_->ld_servers->lconn_next, lc);
  // Asking again with opening allowed must find the connection just made, which keeps the count at
  // 2.
  EXPECT_EQ(get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0), lc);
  EXPECT_EQ(connections(), 2);
  EXPECT_TRUE(other_.wait_for_connections(1, 5s));
}

TEST_F(SessionConns, SameServerSpelledDifferently) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo("localhost", "1", &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve";
  bool v4_first = res->ai_family == AF_INET;
  freeaddrinfo(res);
  // The match below relies on localhost giving an IPv4 address first, as the connection is opened
  // by its literal address.
  if (!v4_first) GTEST_SKIP() << "localhost resolves to another address first";
  int err = 0;
  LDAPConn *lc = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(lc, nullptr);
  // Found although the names differ as text, so the lookup can't rest on comparing host strings
  // alone.
  EXPECT_EQ(get_connection(ld_, "localhost", other_.port(), 1, &err, 0), lc);
  EXPECT_EQ(connections(), 2);
}

TEST_F(SessionConns, FailedOpenReportsItsCode) {
  int err = 0;
  EXPECT_EQ(get_connection(ld_, "127.0.0.1", dz::test::free_port(), 1, &err, 0), nullptr);
  EXPECT_EQ(err, LDAP_SERVER_DOWN);
  // The failed connection must not stay in the session's list, where later lookups would meet it.
  EXPECT_EQ(connections(), 1);
}

TEST_F(SessionConns, ClosedConnectionsAreNotReused) {
  int err = 0;
  LDAPConn *lc = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(lc, nullptr);
  // Closed without being released. A search must now pass it over, and an open must make another
  // one for the same server.
  ldap_conn_mark_closed(lc);
  EXPECT_EQ(get_connection(ld_, "127.0.0.1", other_.port(), 0, &err, 0), nullptr);
  LDAPConn *fresh = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, lc);
}

TEST_F(SessionConns, ReleaseFreesAnIdleConnectionOnly) {
  int err = 0;
  LDAPConn *idle = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(idle, nullptr);
  release_connection(ld_, idle);
  EXPECT_EQ(connections(), 1);

  LDAPConn *busy = get_connection(ld_, "127.0.0.1", other_.port(), 1, &err, 0);
  ASSERT_NE(busy, nullptr);
  // Taking a message id makes the connection busy: a request is outstanding in its table, so
  // release_connection may not free it.
  int msgid = ldap_msg_table_get_next_msgid(busy->lconn_table);
  ASSERT_GT(msgid, 0);
  release_connection(ld_, busy);
  // Still in the list, so the session frees it; never handed out again.
  EXPECT_EQ(connections(), 2);
  EXPECT_TRUE(ldap_conn_is_closed(busy));

  // The default connection is idle here, yet releasing it must not free it as it did the idle one
  // above.
  release_connection(ld_, ld_->ld_defconn);  // the default connection stays
  EXPECT_EQ(connections(), 2);
}

}  // namespace
