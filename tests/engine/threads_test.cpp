// Many threads sharing one session against slapd: every thread gets its
// own results, complete and correct, whoever happened to read them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_util.h"
#include "fixture_users.h"
#include "slapd_fixture.h"

namespace users = dz::test::users;
using namespace dz::engine_test;
using dz::test::SlapdServer;

namespace {

// Worker threads send searches through one shared LDAP handle and each waits for the message IDs
// it sent itself. The user asked for depends on thread and step, so threads have different
// searches in flight and a result given to the wrong thread shows up as a wrong DN. Workers only
// record outcomes through count(); the main thread compares the totals once run_threads has joined
// them all. The three tests cover whole results, batches read back in reverse, and reading message
// by message.
const users::User *const kUsers[] = {&users::alice, &users::bob, &users::carol, &users::dana};

class SharedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init(SlapdServer::shared().host_port().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS); }

  template <typename Body>
  void run_threads(int n, Body body) {
    std::vector<std::thread> threads;
    // t is captured by value because the loop variable moves on while threads start. body can be
    // captured by reference since every thread is joined before this function returns.
    for (int t = 0; t < n; t++) threads.emplace_back([&, t] { body(t); });
    for (auto &th : threads) th.join();
  }

  // One search for a user's uid, checked; false with a note on failure.
  bool check_user_search(LDAPMessage *res, const users::User &u, std::string *why) {
    // Takes over res and frees it on every path where it is not null, so callers must not free it
    // again.
    if (res == nullptr) {
      *why = "no result, error " + std::to_string(lderrno(ld_));
      return false;
    }
    // The length test comes first so that msg_next is followed only when a second message exists.
    bool ok = chain_length(res) == 2 && entry_dn(res) == u.dn && result_code(res->msg_next) == 0;
    if (!ok) *why = std::string("wrong result for ") + u.uid + ": " + entry_dn(res);
    ldap_msgfree(res);
    return ok;
  }

  LDAP *ld_ = nullptr;
  std::atomic<int> good_{0};
  std::atomic<int> bad_{0};
  // A plain string without a lock: only the thread that flips noted_ writes it, and the main
  // thread reads it after the joins.
  std::string first_failure_;
  std::atomic<bool> noted_{false};

  void count(bool ok, const std::string &why) {
    if (ok) {
      good_++;
      return;
    }
    bad_++;
    bool expected = false;
    // The exchange succeeds for just one caller, so the first failure noted is kept and later ones
    // only raise bad_.
    if (noted_.compare_exchange_strong(expected, true)) first_failure_ = why;
  }
};

TEST_F(SharedSession, EightThreadsTwoHundredSearchesEach) {
  run_threads(8, [&](int t) {
    for (int j = 0; j < 200; j++) {
      // Thread 1 at step 2 asks for kUsers[3], dana, while thread 2 at the same step asks for
      // kUsers[0], alice.
      const users::User &u = *kUsers[(t + j) % 4];
      std::string why;
      LDAPMessage *res = search_all(ld_, dz::test::kPeopleBase, LDAP_SCOPE_SUBTREE, eq("uid", u.uid));
      // count takes why by reference, so it sees the text that check_user_search has just written.
      count(check_user_search(res, u, &why), why);
    }
  });
  EXPECT_EQ(bad_.load(), 0) << first_failure_;
  EXPECT_EQ(good_.load(), 1600);
}

TEST_F(SharedSession, BatchesReadBackInReverseOrder) {
  run_threads(8, [&](int t) {
    for (int round = 0; round < 25; round++) {
      int ids[4];
      for (int k = 0; k < 4; k++)
        ids[k] = send_search(ld_, dz::test::kPeopleBase, LDAP_SCOPE_SUBTREE, eq("uid", kUsers[(t + k) % 4]->uid));
      // Waits for the newest request first, so results of the three older ones may arrive
      // meanwhile and must be kept for their own calls. Thread 2 sends carol, dana, alice, bob and
      // reads bob first.
      for (int k = 3; k >= 0; k--) {
        std::string why = "send failed";
        bool ok = false;
        if (ids[k] > 0) {
          LDAPMessage *res = nullptr;
          int type = ldap_result(ld_, ids[k], LDAP_MSG_ALL, nullptr, &res);
          ok = type == LDAP_RES_SEARCH_RESULT && check_user_search(res, *kUsers[(t + k) % 4], &why);
          // check_user_search did not run in this case, so res is still owned here and has to be
          // freed.
          if (type != LDAP_RES_SEARCH_RESULT) {
            why = "ldap_result gave " + std::to_string(type);
            ldap_msgfree(res);
          }
        }
        count(ok, why);
      }
    }
  });
  EXPECT_EQ(bad_.load(), 0) << first_failure_;
  EXPECT_EQ(good_.load(), 8 * 25 * 4);
}

TEST_F(SharedSession, OneMessageAtATimeInEveryThread) {
  LDAPMessage *ref = search_all(ld_, dz::test::kPeopleBase, LDAP_SCOPE_ONELEVEL, present("objectClass"));
  ASSERT_NE(ref, nullptr);
  // The baseline is taken before the threads start; every round must then count the same number of
  // entries.
  int expected = chain_entries(ref);
  ldap_msgfree(ref);
  run_threads(8, [&](int) {
    for (int round = 0; round < 20; round++) {
      int msgid = send_search(ld_, dz::test::kPeopleBase, LDAP_SCOPE_ONELEVEL, present("objectClass"));
      int entries = 0, type = 0;
      // A failed send skips the loop and leaves type at 0, which count() then records as a
      // failure.
      for (int i = 0; i < 10000 && msgid > 0 && type != LDAP_RES_SEARCH_RESULT; i++) {
        LDAPMessage *msg = nullptr;
        type = ldap_result(ld_, msgid, LDAP_MSG_ANY, nullptr, &msg);
        if (type <= 0) break;
        entries += type == LDAP_RES_SEARCH_ENTRY;
        ldap_msgfree(msg);
      }
      count(type == LDAP_RES_SEARCH_RESULT && entries == expected,
            "type " + std::to_string(type) + ", entries " + std::to_string(entries));
    }
  });
  EXPECT_EQ(bad_.load(), 0) << first_failure_;
}

}  // namespace
