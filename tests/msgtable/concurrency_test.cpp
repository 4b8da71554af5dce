// Several threads on one message table: ID allocation, row ownership,
// LDAP_RES_ANY spreading, the arrival queue beside the table lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_queue.h"
#include "libldap/ldap_table.h"
#include "../messages/msg_fixture.h"

using msgtest::Session;

namespace {

TEST(TableThreads, IdsAreUniqueWhileInUse) {
  Session s;
  LDAPMsgTable *t = s.table();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;  // grows the table past its first 256 rows
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; n++) {
        int id = ldap_msg_table_get_next_msgid(t);
        if (id > 0) ids[i].push_back(id);
        // Give every third one back at once; it must not show up twice
        // among those kept.
        if (n % 3 == 0 && id > 0) {
          ldap_msg_table_release_msgid(t, id);
          ids[i].pop_back();
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  std::set<int> all;
  size_t kept = 0;
  for (auto &v : ids) {
    kept += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), kept);
  EXPECT_EQ(t->mt_free, static_cast<int32_t>(t->mt_size - kept));
}

TEST(TableThreads, SecondReaderOfOneIdIsRefused) {
  Session s;
  LDAPMsgTable *t = s.table();
  int id = ldap_msg_table_get_next_msgid(t);
  msgtest::store_request(t, id);
  int first = -1, second = -1, second_errno = -1;
  std::thread a([&] {
    int ask = id;
    first = verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL);
  });
  a.join();
  std::thread b([&] {
    int ask = id;
    second = verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL);
    second_errno = ldap_get_lderrno(s.ld(), nullptr, nullptr);
  });
  b.join();
  EXPECT_EQ(first, LDAP_SUCCESS);
  EXPECT_EQ(second, LDAP_LOCAL_ERROR);
  EXPECT_EQ(second_errno, LDAP_LOCAL_ERROR);
}

TEST(TableThreads, AnyReadsSpreadOverOutstandingRequests) {
  Session s;
  LDAPMsgTable *t = s.table();
  std::vector<int> requests;
  for (int i = 0; i < 3; i++) {
    int id = ldap_msg_table_get_next_msgid(t);
    msgtest::store_request(t, id);
    requests.push_back(id);
  }
  // One thread after the other, so that each finds the rows the earlier
  // ones took.
  std::vector<int> chosen;
  for (int i = 0; i < 4; i++) {
    std::thread th([&] {
      int ask = LDAP_RES_ANY;
      EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_SUCCESS);
      chosen.push_back(ask);
    });
    th.join();
  }
  EXPECT_EQ(chosen, (std::vector<int>{requests[0], requests[1], requests[2], 0}))
      << "with every request owned, the fourth reader gets row 0";
}

TEST(TableThreads, ReaderQueuesWhileAnotherThreadFlushesAndFrees) {
  Session s;
  LDAPMsgTable *t = s.table();
  int id = ldap_msg_table_get_next_msgid(t);
  msgtest::store_request(t, id);
  constexpr int kEntries = 500;

  // Messages are built before the threads start: the codec is not what is
  // under test here.
  std::vector<LDAPMessage *> incoming;
  for (int i = 0; i < kEntries; i++) incoming.push_back(msgtest::entry(s.conn(), id, "cn=x", "cn", {"x"}));
  incoming.push_back(msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0));

  std::thread reader([&] {
    for (LDAPMessage *m : incoming) EXPECT_EQ(put_msg_in_queue(t, m), LDAP_SUCCESS);
  });
  // The consumer moves the queue into the row and frees each response as it
  // hands it out, as ldap_result with LDAP_MSG_ANY and ldap_msgfree would.
  int freed = 0;
  bool done = false;
  for (int spins = 0; !done && spins < 10000000; spins++) {
    ASSERT_EQ(ldap_mutex_lock_at(&t->mt_lock, "test", __LINE__), LDAP_SUCCESS);
    flush_queue(t);
    LDAPMsgTableRow &row = msgtest::row_to_change(t, id);
    LDAPMessage *m = row.mr_unread;
    if (m != nullptr) {
      row.mr_unread = m->msg_next;
      m->msg_flags |= LDAP_MSGF_SINGLE;
    }
    ldap_mutex_unlock_at(&t->mt_lock, "test", __LINE__);
    if (m == nullptr) {
      std::this_thread::yield();
      continue;
    }
    done = m->msg_type == LDAP_RES_SEARCH_RESULT;
    ldap_msgfree(m);
    freed++;
  }
  reader.join();
  EXPECT_EQ(freed, kEntries + 1);
  EXPECT_EQ(dz::row_view(t, id).mr_flags, 0u) << "the last free released the complete row";
}

}  // namespace
