// Many threads sharing one session: every thread's results must be its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "search_support.h"
#include "slapd_fixture.h"

namespace {

using namespace dz::test;

// Checks that concurrent callers of the LDAP library get only their own results, once with eight
// threads on one session and once with a session opened and closed per round. Both tests pick
// users from this table by (thread + round) % 4, so neighbouring threads in the same round ask for
// different people and a mixed-up answer shows as a wrong DN or AuthID. check_one reports by
// string instead of asserting; each thread body keeps its first failure in a slot of its own and
// stops, and the main thread asserts after the joins.
const users::User* const kUsers[] = {&users::alice, &users::bob, &users::carol, &users::dana};

// One search for a user chosen by thread and round; an empty string when
// all was well, else what went wrong.
std::string check_one(LDAP* ld, int thread, int round) {
  // The 4 is the length of kUsers. Thread 3 in round 2 gets 5 % 4 = 1, which is bob.
  const users::User& u = *kUsers[(thread + round) % 4];
  std::string filter = std::string("(uid=") + u.uid + ")";
  char* attrs[] = {const_cast<char*>("kvoAuthID"), nullptr};
  // Half the rounds go through the referral back to ou=people, so
  // that chases run on the shared referral connection at the same time.
  const char* base = round % 4 >= 2 ? "ou=elsewhere,ou=referrals,dc=example,dc=com" : kPeopleBase;
  LDAPMessage* raw = nullptr;
  int rc;
  // Parity and base together cover four cases in every four rounds: 0 synchronous and 1
  // asynchronous on ou=people, 2 synchronous and 3 asynchronous through the referral.
  if (round % 2 == 0) {
    rc = ldap_search_s(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &raw);
  } else {
    int msgid = ldap_search(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0);
    if (msgid < 0) return "ldap_search failed";
    // Waits for this msgid alone, although other threads have searches open on the same ld. The
    // last argument 0 keeps the message chain alive, because the entries are still read from it
    // below.
    rc = ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &raw) == LDAP_RES_SEARCH_RESULT
             ? ldap_result2error(ld, raw, 0)
             : -1;
  }
  Result res(raw);
  if (rc != LDAP_SUCCESS) return "rc " + std::to_string(rc);
  auto dns = entry_dns(ld, res.get());
  if (dns.size() != 1 || dns[0] != u.dn) return "wrong entries for " + filter;
  auto ids = values_of(ld, ldap_first_entry(ld, res.get()), "kvoAuthID");
  if (ids.size() != 1 || ids[0] != u.authid) return "wrong AuthID for " + filter;
  return "";
}

TEST(SearchThreads, EightThreadsShareOneSession) {
  auto& ds = SlapdServer::shared();
  Session ld = search_identity_session(ds);
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> good{0};
  // Sized before the threads start, so no slot moves and each thread writes only its own, without
  // a lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string why = check_one(ld.get(), t, r);
        if (!why.empty()) {
          failures[t] = "thread " + std::to_string(t) + " round " + std::to_string(r) + ": " + why;
          // Ends this thread early, which also leaves the total of good rounds short of 8 * 200 =
          // 1600.
          return;
        }
        ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
  EXPECT_EQ(good.load(), kThreads * kRounds);
  // Every row was given back.
  LDAPMessage* raw = nullptr;
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 1, &raw), LDAP_SUCCESS);
  ldap_msgfree(raw);
}

TEST(SearchThreads, BindsAndSearchesOnSessionsOfTheirOwn) {
  auto& ds = SlapdServer::shared();
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
        const users::User& u = *kUsers[(t + r) % 4];
        LDAP* ld = ldap_init(ds.host_port().c_str(), 0);
        if (ld == nullptr) {
          failures[t] = "ldap_init";
          break;
        }
        int rc = ldap_simple_bind_s(ld, u.dn, u.password);
        // In LDAP a failed bind leaves the connection anonymous, so check_one searches without the
        // rights of u.
        int bad = ldap_simple_bind_s(ld, u.dn, "not-the-password");
        std::string why = check_one(ld, t, r);
        // Unbinds before the results are judged, so a failing round closes its session too.
        ldap_unbind(ld);
        if (rc != LDAP_SUCCESS || bad != LDAP_INVALID_CREDENTIALS || !why.empty())
          failures[t] = "round " + std::to_string(r) + ": bind " + std::to_string(rc) + "/" +
                        std::to_string(bad) + " " + why;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
}

}  // namespace
