// Several threads on one session: each sees its own error records; options
// change under the session lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_int.h"

namespace {

// Checks that the error state of one handle is kept per thread, while its options are common to
// the threads. The error tests store a code, and in places texts, then read them back on the same
// thread, first with two threads in turn and then with eight at once. The option test can only ask
// for plausible answers, because another thread may set the same option between its set and its
// get. Texts and control lists from the getters are freed by the caller, and threads are joined
// before ldap_unbind because they use the handle.
TEST(ThreadErrors, EachThreadSeesItsOwnCode) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_set_lderrno(ld, LDAP_INVALID_CREDENTIALS, "o=a", "bad password"), LDAP_SUCCESS);

  int other_before = -1, other_after = -1;
  // Starts non-null so the null check after the join proves that the getter wrote the pointer.
  char *other_text = reinterpret_cast<char *>(1);
  std::thread other([&] {
    other_before = ldap_get_lderrno(ld, nullptr, &other_text);
    ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, nullptr, nullptr);
    other_after = ldap_get_lderrno(ld, nullptr, nullptr);
  });
  // The join orders the thread's writes before the reads below, so plain variables are enough
  // here.
  other.join();
  EXPECT_EQ(other_before, 0) << "a thread that never set an error has none";
  EXPECT_EQ(other_text, nullptr);
  EXPECT_EQ(other_after, LDAP_NO_SUCH_OBJECT);

  char *matched = nullptr, *text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, &matched, &text), LDAP_INVALID_CREDENTIALS);
  EXPECT_STREQ(matched, "o=a");
  EXPECT_STREQ(text, "bad password");
  ldap_memfree(matched);
  ldap_memfree(text);

  // Replacing keeps one record per thread and drops the old texts.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, &matched, &text), LDAP_SUCCESS);
  EXPECT_EQ(matched, nullptr);
  EXPECT_EQ(text, nullptr);
  int records = 0;
  // Two threads have stored errors, so two records are expected: the main thread's second store
  // reuses its record, and the ended thread's record stays in the list.
  for (LDAPThreadError *e = ld->ld_errors; e != nullptr; e = e->te_next) records++;
  EXPECT_EQ(records, 2);
  ldap_unbind(ld);
}

TEST(ThreadErrors, ManyThreadsAtOnce) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < kRounds; i++) {
        // Codes run from 1 to 120, so 0, the answer for a thread without a record, can't pass as a
        // match. Thread 1 in round 0 gives 1 + 200 % 120 = 81.
        int code = 1 + (t * kRounds + i) % 120;
        ldap_set_lderrno(ld, code, nullptr, text.c_str());
        char *got = nullptr;
        if (ldap_get_lderrno(ld, nullptr, &got) != code || got == nullptr || text != got) mismatches++;
        ldap_memfree(got);
        ldap_set_ext_error(ld, code);
        if (ldap_get_ext_error(ld) != code) mismatches++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  ldap_unbind(ld);
}

TEST(ThreadOptions, SetAndGetFromSeveralThreads) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      LDAPControl c = {const_cast<char *>("1.2.3"), {0, nullptr}, 0};
      LDAPControl *list[] = {&c, nullptr};
      for (int i = 0; i < 200; i++) {
        // Values run from 0 to 3199 (3 * 1000 + 199), so a negative result means that nothing
        // valid was read.
        int limit = t * 1000 + i;
        if (ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit) != LDAP_SUCCESS) failures++;
        int got = -1;
        if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &got) != LDAP_SUCCESS || got < 0) failures++;
        if (ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, list) != LDAP_SUCCESS) failures++;
        LDAPControl **copy = nullptr;
        // The threads all set a one-entry list and none clears it, so a null copy is a failure
        // whichever thread set the list last.
        if (ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &copy) != LDAP_SUCCESS || copy == nullptr) failures++;
        ldap_control_free(copy);
        char *host = nullptr;
        if (ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) != LDAP_SUCCESS) failures++;
        ldap_memfree(host);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
  ldap_unbind(ld);
}

TEST(ThreadErrors, InvalidSession) {
  EXPECT_EQ(ldap_get_lderrno(nullptr, nullptr, nullptr), -1);
  // The setter reports a null handle as LDAP_PARAM_ERROR, while both getters, which return codes,
  // answer -1.
  EXPECT_EQ(ldap_set_lderrno(nullptr, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_ext_error(nullptr), -1);
}

}  // namespace
