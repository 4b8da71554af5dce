// The message table: message-ID allocation and growth, storing responses,
// releasing rows, the arrival queue and acquiring rows for reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_queue.h"
#include "libldap/ldap_result.h"
#include "libldap/ldap_table.h"
#include "../messages/msg_fixture.h"

using msgtest::Session;

namespace {

// Runs the message table of one session through its whole cycle on a single thread: an ID is
// allocated, a request is stored in its row, responses are put in, and the row is acquired,
// drained and released. Each test gets a new Session and reads rows back through row(). Where a
// test needs the state a reader would leave behind, it writes the row through change() instead of
// calling the reader. Later tests hold the allocator against IdModel, a plain reimplementation of
// its rules, and check rows the table has no memory for.
class TableTest : public ::testing::Test {
 protected:
  Session s;
  LDAPMsgTable *t = nullptr;
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use t without
  // checking the session again.
  void SetUp() override {
    ASSERT_NE(s.ld(), nullptr);
    t = s.table();
  }
  // Looks the row up anew on each call. Growing the table can move the rows, so a reference kept
  // across an allocation may no longer point at the row.
  const LDAPMsgTableRow &row(int id) { return dz::row_view(t, id); }
  LDAPMsgTableRow &change(int id) { return msgtest::row_to_change(t, id); }
  int lderrno() { return ldap_get_lderrno(s.ld(), nullptr, nullptr); }
  // A request in a freshly allocated row.
  int new_request() {
    // An ID alone is not enough to receive responses: put_msg_in_table refuses a row that has no
    // stored request. A failed allocation is passed on as it came, with nothing stored.
    int id = ldap_msg_table_get_next_msgid(t);
    if (id > 0) msgtest::store_request(t, id);
    return id;
  }
};

// The free count includes row 0, which allocation does not hand out. 256 rows therefore give the
// IDs 1 to 255, and the table must grow while one row still counts as free.
TEST_F(TableTest, FreshTableHandsOutRisingIdsAndGrowsAt255) {
  EXPECT_EQ(t->mt_free, 256);
  for (int want = 1; want <= 255; want++) ASSERT_EQ(ldap_msg_table_get_next_msgid(t), want);
  EXPECT_EQ(t->mt_size, 256u);
  EXPECT_EQ(t->mt_free, 1) << "only row 0";
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 256);
  EXPECT_EQ(t->mt_size, 512u);
  // One row was free, growth added 256 and ID 256 took one: 1 + 256 - 1 = 256.
  EXPECT_EQ(t->mt_free, 256);
  EXPECT_TRUE(row(1).mr_flags & LDAP_ROW_INUSE) << "rows survive the move";
  EXPECT_EQ(row(256).mr_hoplimit, -1);
}

// The search for a free ID starts just above the last one handed out, so a released ID is not
// reused at once. A late response to the old request is then less likely to meet a new request
// under the same ID.
TEST_F(TableTest, ContinuesAboveTheLastIdThenWraps) {
  for (int i = 1; i <= 10; i++) ldap_msg_table_get_next_msgid(t);
  ldap_msg_table_release_msgid(t, 2);
  ldap_msg_table_release_msgid(t, 5);
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 11) << "released IDs wait for the wrap";
  for (int i = 12; i <= 255; i++) ASSERT_EQ(ldap_msg_table_get_next_msgid(t), i);
  // Three rows are free here: 0, 2 and 5. That is enough to avoid growth, so the search passes the
  // end of the table and starts again at 1. It finds 2, and the next search, from 3 upwards, finds
  // 5.
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 2);
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 5);
  EXPECT_EQ(t->mt_size, 256u);
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 256) << "now full: grows";
}

// 65536 rows less row 0 leave 65535 usable IDs. The loop bound of 70000 lies above that, so the
// loop still ends if the table should fail to refuse.
TEST_F(TableTest, StopsAt65536Rows) {
  int last = 0;
  for (int i = 0; i < 70000; i++) {
    int id = ldap_msg_table_get_next_msgid(t);
    if (id < 0) break;
    ASSERT_EQ(id, last + 1);
    last = id;
  }
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(t->mt_size, 65536u);
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), -1);
  EXPECT_EQ(t->mt_size, 65536u);
  EXPECT_TRUE(row(65535).mr_flags & LDAP_ROW_INUSE);
  EXPECT_TRUE(row(1).mr_flags & LDAP_ROW_INUSE);
  // A full table recovers as soon as one ID comes back. The last ID was 65535, so the search wraps
  // to 1 and walks up to 40000, the one row that is free besides row 0.
  ldap_msg_table_release_msgid(t, 40000);
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 40000);
}

// Releasing row 0, an ID outside the table or one that was not allocated must leave mt_free alone.
// If the count rose without a row becoming free, the allocator would put off growth and then find
// no ID to give.
TEST_F(TableTest, NullTableAndBadReleases) {
  EXPECT_EQ(ldap_msg_table_get_next_msgid(nullptr), -1);
  int free_before = t->mt_free;
  ldap_msg_table_release_msgid(t, 0);
  ldap_msg_table_release_msgid(t, -3);
  ldap_msg_table_release_msgid(t, 70000);
  ldap_msg_table_release_msgid(t, 9) /* never allocated */;
  ldap_msg_table_release_msgid(nullptr, 1);
  EXPECT_EQ(t->mt_free, free_before);
  EXPECT_EQ(ldap_msg_table_init(1), nullptr);
}

// Row 0 takes messages with ID 0 although no request is stored there. An extended response would
// complete an ordinary row, but row 0 has to stay open for further notifications.
TEST_F(TableTest, RowZeroCollectsNotificationsAndNeverCompletes) {
  LDAPMessage *notice = msgtest::response(s.conn(), "{it{esss}}", 0, LDAP_RES_EXTENDED, LDAP_PROTOCOL_ERROR, "",
                                          "bye", "1.3.6.1.4.1.1466.20036");
  ASSERT_EQ(notice->msg_id, 0);
  EXPECT_EQ(put_msg_in_table(t, notice), LDAP_SUCCESS);
  EXPECT_EQ(row(0).mr_head, notice);
  EXPECT_EQ(row(0).mr_unread, notice);
  EXPECT_EQ(row(0).mr_flags & LDAP_ROW_COMPLETE, 0u);
}

TEST_F(TableTest, ResponsesWithoutRequestOrOutsideTheTableAreDropped) {
  int id = ldap_msg_table_get_next_msgid(t);  // allocated, but no request stored
  LDAPMessage *m = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
  EXPECT_EQ(put_msg_in_table(t, m), LDAP_OTHER);
  // A refused message is not taken over by the table, so the caller still has to free it.
  free_msg(m, 1);

  id = new_request();
  ldap_msg_table_release_msgid(t, id);
  m = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
  EXPECT_EQ(put_msg_in_table(t, m), LDAP_OTHER) << "a released request";
  free_msg(m, 1);

  // ID 300 is beyond the 256 rows and -4 is below them. The same message can be offered twice
  // because a refusal leaves it with the caller.
  m = msgtest::result(s.conn(), 300, LDAP_RES_SEARCH_RESULT, 0);
  EXPECT_EQ(put_msg_in_table(t, m), LDAP_OTHER);
  m->msg_id = -4;
  EXPECT_EQ(put_msg_in_table(t, m), LDAP_OTHER);
  free_msg(m, 1);
  EXPECT_EQ(put_msg_in_table(nullptr, nullptr), LDAP_PARAM_ERROR);
}

// Responses are appended at mr_tail, while mr_unread stays on the first one not yet handed out.
// The entry leaves the row open; the search result is the final response and sets
// LDAP_ROW_COMPLETE.
TEST_F(TableTest, FinalResponseCompletesTheRow) {
  int id = new_request();
  LDAPMessage *e = msgtest::entry(s.conn(), id, "cn=a", "cn", {"a"});
  LDAPMessage *d = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_EQ(put_msg_in_table(t, e), LDAP_SUCCESS);
  EXPECT_EQ(row(id).mr_flags & LDAP_ROW_COMPLETE, 0u);
  ASSERT_EQ(put_msg_in_table(t, d), LDAP_SUCCESS);
  EXPECT_TRUE(row(id).mr_flags & LDAP_ROW_COMPLETE);
  EXPECT_EQ(row(id).mr_head, e);
  EXPECT_EQ(row(id).mr_tail, d);
  EXPECT_EQ(e->msg_next, d);
  EXPECT_EQ(d->msg_prev, e);
  EXPECT_EQ(row(id).mr_unread, e) << "nothing handed out yet";
}

// On an unfinished row LDAP_ROW_RELEASE is only a note. The entry and the reference are still
// stored, and the row goes when the final response arrives. free_before is taken after the
// allocation, so the release shows as one more free row.
TEST_F(TableTest, ReleaseWhenCompleteKeepsEntriesUntilTheEnd) {
  int id = new_request();
  int free_before = t->mt_free;
  mark_row_chain(s.ld(), id, LDAP_ROW_RELEASE);
  ASSERT_EQ(put_msg_in_table(t, msgtest::entry(s.conn(), id, "cn=a", "cn", {"a"})), LDAP_SUCCESS);
  ASSERT_EQ(put_msg_in_table(t, msgtest::reference(s.conn(), id, {"ldap://x"})), LDAP_SUCCESS);
  EXPECT_NE(row(id).mr_head, nullptr);
  EXPECT_TRUE(row(id).mr_flags & LDAP_ROW_INUSE);
  // The call reports success although the row, with the message just stored, is released before it
  // returns. The message is built in place here, so no pointer to it is left to be used
  // afterwards.
  ASSERT_EQ(put_msg_in_table(t, msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0)), LDAP_SUCCESS);
  EXPECT_EQ(row(id).mr_flags, 0u);
  EXPECT_EQ(row(id).mr_head, nullptr);
  EXPECT_EQ(t->mt_free, free_before + 1);
}

// A row released when complete still frees only what nobody holds: the
// responses already handed out stay readable and are freed by their holder.
TEST_F(TableTest, ReleaseWhenCompleteSparesWhatWasHandedOut) {
  int id = new_request();
  LDAPMessage *held1 = msgtest::entry(s.conn(), id, "cn=a", "cn", {"a"});
  LDAPMessage *held2 = msgtest::entry(s.conn(), id, "cn=b", "cn", {"b"});
  ASSERT_EQ(put_msg_in_table(t, held1), LDAP_SUCCESS);
  ASSERT_EQ(put_msg_in_table(t, held2), LDAP_SUCCESS);
  change(id).mr_unread = nullptr;  // both handed out one at a time
  held1->msg_flags |= LDAP_MSGF_SINGLE;
  held2->msg_flags |= LDAP_MSGF_SINGLE;
  // mr_unread was null, so this entry becomes the first unread one. It is not flagged as handed
  // out and goes with the row, unlike the two before it.
  ASSERT_EQ(put_msg_in_table(t, msgtest::entry(s.conn(), id, "cn=c", "cn", {"c"})), LDAP_SUCCESS);
  mark_row_chain(s.ld(), id, LDAP_ROW_RELEASE);
  ASSERT_EQ(put_msg_in_table(t, msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0)), LDAP_SUCCESS);
  EXPECT_EQ(row(id).mr_flags, 0u);
  ASSERT_TRUE(ldap_validate_msg(held1));
  ASSERT_TRUE(ldap_validate_msg(held2));
  // The held messages are cut loose from the connection and from their neighbours. Otherwise
  // freeing or walking them later would follow pointers into a row that has been released.
  EXPECT_EQ(held1->msg_conn, nullptr);
  EXPECT_EQ(held1->msg_next, nullptr);
  char *dn = ldap_get_dn(s.ld(), held2);
  EXPECT_STREQ(dn, "cn=b");
  ldap_memfree(dn);
  EXPECT_EQ(ldap_msgfree(held1), LDAP_RES_SEARCH_ENTRY);
  EXPECT_EQ(ldap_msgfree(held2), LDAP_RES_SEARCH_ENTRY);
}

// Giving up on a row after a failure: what arrived and was never handed out
// leaves the row as one chain of the caller's own; what the caller already
// held stays in the row, which is then dropped once complete.
TEST_F(TableTest, GivingUpTakesWhatWasNeverHandedOut) {
  int id = new_request();
  // Giving up works on the calling thread's own row, so the test makes itself the owner. With
  // nothing unread the first call returns null, yet it still marks the row for release.
  change(id).mr_owner = ldap_thread_id();
  EXPECT_EQ(ldap_msg_table_give_up(s.ld(), id), nullptr);
  EXPECT_TRUE(row(id).mr_flags & LDAP_ROW_RELEASE);
  LDAPMessage *held = msgtest::entry(s.conn(), id, "cn=a", "cn", {"a"});
  ASSERT_EQ(put_msg_in_table(t, held), LDAP_SUCCESS);
  held->msg_flags |= LDAP_MSGF_SINGLE;
  change(id).mr_unread = nullptr;
  LDAPMessage *e2 = msgtest::entry(s.conn(), id, "cn=b", "cn", {"b"});
  LDAPMessage *e3 = msgtest::reference(s.conn(), id, {"ldap://x"});
  ASSERT_EQ(put_msg_in_table(t, e2), LDAP_SUCCESS);
  ASSERT_EQ(put_msg_in_table(t, e3), LDAP_SUCCESS);
  // The chain is cut at mr_unread: e2 and e3 leave together, still linked to each other but no
  // longer to the connection, and held stays behind as both head and tail of the row.
  LDAPMessage *taken = ldap_msg_table_give_up(s.ld(), id);
  ASSERT_EQ(taken, e2);
  EXPECT_EQ(ldap_count_messages(s.ld(), taken), 2);
  EXPECT_EQ(e2->msg_prev, nullptr);
  EXPECT_EQ(e2->msg_conn, nullptr);
  EXPECT_EQ(e3->msg_conn, nullptr);
  EXPECT_EQ(row(id).mr_head, held);
  EXPECT_EQ(row(id).mr_tail, held);
  EXPECT_EQ(held->msg_next, nullptr);
  EXPECT_EQ(row(id).mr_unread, nullptr);
  // Read later, a response joins the row, not the chain handed out.
  LDAPMessage *late = msgtest::entry(s.conn(), id, "cn=d", "cn", {"d"});
  ASSERT_EQ(put_msg_in_table(t, late), LDAP_SUCCESS);
  EXPECT_EQ(e3->msg_next, nullptr);
  // Freeing a chain reports the type of its last message, here the reference e3. held carries
  // LDAP_MSGF_SINGLE, so freeing it takes that one message out of the row and late becomes the
  // head.
  EXPECT_EQ(ldap_msgfree(taken), LDAP_RES_SEARCH_REFERENCE);
  EXPECT_EQ(ldap_msgfree(held), LDAP_RES_SEARCH_ENTRY);
  EXPECT_EQ(row(id).mr_head, late);
  EXPECT_EQ(ldap_msg_table_give_up(s.ld(), 0), nullptr) << "row 0 is no request's";
  EXPECT_EQ(ldap_msg_table_give_up(s.ld(), 70000), nullptr);
}

TEST_F(TableTest, GivingUpLeavesAnotherThreadsRowAlone) {
  int id = new_request();
  // Adding one gives an owner value that differs from the calling thread's, without starting a
  // second thread.
  change(id).mr_owner = ldap_thread_id() + 1;
  LDAPMessage *e = msgtest::entry(s.conn(), id, "cn=a", "cn", {"a"});
  ASSERT_EQ(put_msg_in_table(t, e), LDAP_SUCCESS);
  EXPECT_EQ(ldap_msg_table_give_up(s.ld(), id), nullptr);
  EXPECT_EQ(row(id).mr_unread, e);
  EXPECT_EQ(row(id).mr_flags & LDAP_ROW_RELEASE, 0u);
}

// With the final response already in the row, no later arrival would trigger the release, so
// marking must do it at once. The result nobody read goes with the row.
TEST_F(TableTest, MarkingACompleteRowReleasesIt) {
  int id = new_request();
  ASSERT_EQ(put_msg_in_table(t, msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0)), LDAP_SUCCESS);
  mark_row_chain(s.ld(), id, LDAP_ROW_RELEASE);
  EXPECT_EQ(row(id).mr_flags, 0u) << "the result came after the caller stopped waiting";
}

// A referral request lives in the table of another connection. Parent and child rows point at each
// other by table and message ID, and the test builds both links by hand. They are heap blocks that
// the test does not free itself; they belong to the rows once assigned.
TEST_F(TableTest, MarkRowChainFollowsReferralRows) {
  int parent = new_request();
  LDAPConn *child_conn = ldap_lc_init("other", 389, LDAP_REFERRAL_TABLE_ROWS);
  ASSERT_NE(child_conn, nullptr);
  LDAPMsgTable *ct = child_conn->lconn_table;
  int child = ldap_msg_table_get_next_msgid(ct);
  msgtest::store_request(ct, child);
  change(parent).mr_child = static_cast<LDAPRowRef *>(calloc(1, sizeof(LDAPRowRef)));
  change(parent).mr_child->rr_table = ct;
  change(parent).mr_child->rr_msgid = child;
  LDAPMsgTableRow &child_row = msgtest::row_to_change(ct, child);
  child_row.mr_parent = static_cast<LDAPRowRef *>(calloc(1, sizeof(LDAPRowRef)));
  child_row.mr_parent->rr_table = t;
  child_row.mr_parent->rr_msgid = parent;

  // Marking starts in the session's table and follows mr_child into the other one, so both rows
  // are released when their final responses come.
  mark_row_chain(s.ld(), parent, LDAP_ROW_RELEASE);
  EXPECT_TRUE(row(parent).mr_flags & LDAP_ROW_RELEASE);
  EXPECT_TRUE(dz::row_view(ct, child).mr_flags & LDAP_ROW_RELEASE);

  // A failed read on the referral row, by its owner, releases it and cuts
  // the parent's link.
  int id = child;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), ct, &id, LDAP_MSG_ANY), LDAP_SUCCESS);
  cleanup_table_and_references(s.ld(), ct, child);
  EXPECT_EQ(dz::row_view(ct, child).mr_flags, 0u);
  EXPECT_EQ(row(parent).mr_child, nullptr);
  EXPECT_TRUE(row(parent).mr_flags & LDAP_ROW_INUSE) << "the parent row is left alone";
  ldap_free_connection(child_conn);
}

// The row is acquired first, so that the missing parent link, not a missing owner, is what keeps
// the cleanup from releasing it.
TEST_F(TableTest, CleanupLeavesRowsWithoutParentAlone) {
  int id = new_request();
  int acquired = id;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &acquired, LDAP_MSG_ANY), LDAP_SUCCESS);
  cleanup_table_and_references(s.ld(), t, id);
  EXPECT_TRUE(row(id).mr_flags & LDAP_ROW_INUSE);
}

// A row counts as done when it is complete and its chain is empty; either condition alone gives 0.
// Unlinking the result also has to move mr_unread off it, or the row would keep pointing at a
// message it no longer holds.
TEST_F(TableTest, ReleaseRowIfDone) {
  int id = new_request();
  EXPECT_EQ(release_row_if_done(t, id), 0) << "not complete";
  LDAPMessage *d = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_EQ(put_msg_in_table(t, d), LDAP_SUCCESS);
  EXPECT_EQ(release_row_if_done(t, id), 0) << "its chain is not empty";
  unlink_msg_from_row(d);
  EXPECT_EQ(row(id).mr_head, nullptr);
  EXPECT_EQ(row(id).mr_unread, nullptr);
  EXPECT_EQ(release_row_if_done(t, id), 1);
  EXPECT_EQ(row(id).mr_flags, 0u);
  ldap_msgfree(d);
}

// The neighbours are joined to each other and the removed message loses both links. ldap_msgfree
// then frees just that message and does not run on into m[2], which is still in the row.
TEST_F(TableTest, UnlinkFromTheMiddle) {
  int id = new_request();
  LDAPMessage *m[3];
  for (auto &msg : m) {
    msg = msgtest::entry(s.conn(), id, "cn=x", "cn", {"x"});
    ASSERT_EQ(put_msg_in_table(t, msg), LDAP_SUCCESS);
  }
  unlink_msg_from_row(m[1]);
  EXPECT_EQ(m[0]->msg_next, m[2]);
  EXPECT_EQ(m[2]->msg_prev, m[0]);
  EXPECT_EQ(m[1]->msg_next, nullptr);
  EXPECT_EQ(m[1]->msg_prev, nullptr);
  ldap_msgfree(m[1]);
}

// Queueing appends without looking at rows, so the message with the unknown ID 200 is accepted at
// first. The flush sorts messages into their rows, where a gets the first and fourth, b the
// second, and the unknown one is dropped.
TEST_F(TableTest, QueueIsFlushedInArrivalOrder) {
  int a = new_request();
  int b = new_request();
  std::vector<LDAPMessage *> sent = {msgtest::entry(s.conn(), a, "cn=1", "cn", {"1"}),
                                     msgtest::entry(s.conn(), b, "cn=2", "cn", {"2"}),
                                     msgtest::result(s.conn(), 200, LDAP_RES_SEARCH_RESULT, 0),  // unknown
                                     msgtest::result(s.conn(), a, LDAP_RES_SEARCH_RESULT, 0)};
  for (LDAPMessage *m : sent) ASSERT_EQ(put_msg_in_queue(t, m), LDAP_SUCCESS);
  EXPECT_EQ(t->mt_qhead, sent[0]);
  EXPECT_EQ(t->mt_qtail, sent[3]);
  // flush_queue is called with mt_lock held, because it changes rows that other threads may be
  // reading.
  ASSERT_EQ(ldap_mutex_lock_at(&t->mt_lock, "test", __LINE__), LDAP_SUCCESS);
  flush_queue(t);
  ldap_mutex_unlock_at(&t->mt_lock, "test", __LINE__);
  EXPECT_EQ(t->mt_qhead, nullptr);
  EXPECT_EQ(t->mt_qtail, nullptr);
  EXPECT_EQ(row(a).mr_head, sent[0]);
  EXPECT_EQ(row(a).mr_tail, sent[3]);
  EXPECT_TRUE(row(a).mr_flags & LDAP_ROW_COMPLETE);
  EXPECT_EQ(row(b).mr_head, sent[1]);
}

TEST_F(TableTest, QueuedResponsesAreFreedWithTheSession) {
  int a = new_request();
  ASSERT_EQ(put_msg_in_queue(t, msgtest::entry(s.conn(), a, "cn=1", "cn", {"1"})), LDAP_SUCCESS);
  // This message is in neither a row nor the queue, and it has a buffer of its own, so closing the
  // session has to free it separately.
  t->mt_partial = ldap_msginit(s.conn());
  t->mt_partial->msg_ber = fber_alloc_sized(0);
  // Unbinding frees both (leak checks would report them otherwise).
}

// The ID argument is read and written: a specific ID comes back unchanged, while LDAP_RES_ANY is
// replaced by the row chosen. Acquiring records the calling thread as owner, and the owner may
// acquire the row again.
TEST_F(TableTest, AcquiringARowForReading) {
  int id = new_request();
  int ask = id;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_SUCCESS);
  EXPECT_EQ(ask, id);
  EXPECT_EQ(row(id).mr_owner, ldap_thread_id());
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_SUCCESS) << "the owner again";

  ask = 300;
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_PARAM_ERROR);
  EXPECT_EQ(lderrno(), LDAP_PARAM_ERROR);
  ask = ldap_msg_table_get_next_msgid(t);  // no request stored
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_PARAM_ERROR);
  ask = 0;
  // Row 0 never completes, so a request to wait for all of its responses cannot be met and is
  // refused. Reading one message at a time is allowed and sets no owner.
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_PARAM_ERROR);
  ask = 0;
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_SUCCESS);
  EXPECT_EQ(row(0).mr_owner, 0u) << "row 0 is shared";
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), nullptr, &ask, LDAP_MSG_ANY), LDAP_PARAM_ERROR);
}

// A complete row with nothing unread has no more to deliver. Acquiring it must fail with
// LDAP_LOCAL_ERROR (82), as the reader would otherwise wait for a response that cannot come.
TEST_F(TableTest, EverythingHandedOutGives82) {
  int id = new_request();
  ASSERT_EQ(put_msg_in_table(t, msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0)), LDAP_SUCCESS);
  int ask = id;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_SUCCESS) << "unread result";
  change(id).mr_unread = nullptr;  // the reader handed it out
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_LOCAL_ERROR);
  EXPECT_EQ(lderrno(), LDAP_LOCAL_ERROR);
  // Clearing mr_unread did not unlink the result; it is still the head of the row and is freed
  // from there.
  ldap_msgfree(row(id).mr_head);
}

// With no request outstanding, the reader falls back to row 0. That works for single messages but
// not for LDAP_MSG_ALL, which row 0 cannot satisfy.
TEST_F(TableTest, AnyWithoutOutstandingRequests) {
  int ask = LDAP_RES_ANY;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_SUCCESS);
  EXPECT_EQ(ask, 0) << "reads unsolicited notifications";
  ask = LDAP_RES_ANY;
  EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_PARAM_ERROR);
  EXPECT_EQ(lderrno(), LDAP_PARAM_ERROR);
}

// first has the lower ID and no owner, so a plain search from the bottom would choose it. The
// thread already owns second, and that row has to win.
TEST_F(TableTest, AnyPrefersTheThreadsOwnUnfinishedRow) {
  int first = new_request();
  int second = new_request();
  int ask = second;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_SUCCESS);
  ask = LDAP_RES_ANY;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_SUCCESS);
  EXPECT_EQ(ask, second);
  EXPECT_EQ(row(first).mr_owner, 0u);
}

/* ---- rows that have no memory yet ----
 * A table has memory only for the rows its IDs have reached; the rest must
 * behave exactly as free rows of the full table would. */

// The allocator as it is meant to behave, over the full logical table.
struct IdModel {
  // Indexed by message ID. Entry 0 stays false, yet it is part of free_count, just as row 0 is
  // part of mt_free.
  std::vector<bool> used;
  int last = 0;
  int free_count;
  explicit IdModel(int rows) : used(static_cast<size_t>(rows)), free_count(rows) {}
  int size() const { return static_cast<int>(used.size()); }
  int take(int id) {
    used[static_cast<size_t>(id)] = true;
    free_count--;
    last = id;
    return id;
  }
  int next() {
    // Fewer than two free rows means that only row 0 is left, so the model grows before it
    // searches. Growth that ends exactly at the maximum is allowed; a step beyond it gives -1 and
    // changes nothing.
    if (free_count < 2) {
      if (size() + LDAP_TABLE_GROWTH > LDAP_MAX_TBL_SIZE) return -1;
      used.resize(used.size() + LDAP_TABLE_GROWTH);
      free_count += LDAP_TABLE_GROWTH;
    }
    for (int i = last + 1; i < size(); i++)
      if (!used[static_cast<size_t>(i)]) return take(i);
    // The second pass includes last itself, since that ID may have been released in the meantime.
    for (int i = 1; i <= last; i++)
      if (!used[static_cast<size_t>(i)]) return take(i);
    // Not reached while free_count matches used: two free rows mean at least one besides row 0,
    // and the two passes together cover every ID from 1 up.
    return -1;
  }
  // last is left as it is, which is why a released ID waits for the wrap. The ID must be in use,
  // since a second release would raise free_count without freeing a row.
  void release(int id) {
    used[static_cast<size_t>(id)] = false;
    free_count++;
  }
};

// Random bursts of allocation and release, each ID given a request: IDs,
// size and free count follow the model through growth, wrap-around and
// reuse near the storage's edge; every row reads as the model says, and
// each request survives the storage moving under it.
TEST(TableStorage, AllocationFollowsTheModel) {
  Session s;
  ASSERT_NE(s.ld(), nullptr);
  struct Case {
    const char *name;
    int rows;
    int steps;
  };
  const Case cases[] = {{"default connection", 256, 4000},
                        {"referral connection", LDAP_REFERRAL_TABLE_ROWS, 1500}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LDAPConn *lc = ldap_lc_init("other", 389, c.rows);
    ASSERT_NE(lc, nullptr);
    LDAPMsgTable *t = lc->lconn_table;
    IdModel model(c.rows);
    std::vector<int> held;
    // The fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20);
    for (int step = 0; step < c.steps; step++) {
      // Phases: mostly taking (the table grows), mostly giving back, mixed.
      int phase = step * 3 / c.steps;
      // The phases split the steps into thirds. With 4000 steps, 0 to 1333 take 80% of the time,
      // 1334 to 2666 take 25%, and the rest 55%.
      int take_percent = phase == 0 ? 80 : phase == 1 ? 25 : 55;
      // With nothing held the step has to allocate, as the release branch would otherwise compute
      // a remainder by zero.
      bool take = held.empty() || static_cast<int>(rng() % 100) < take_percent;
      if (take) {
        int id = ldap_msg_table_get_next_msgid(t);
        ASSERT_EQ(id, model.next()) << "step " << step;
        msgtest::store_request(t, id);
        held.push_back(id);
      } else {
        size_t at = rng() % held.size();
        int id = held[at];
        // The last ID fills the gap and the end is dropped. This changes the order of held, which
        // does not matter because releases are picked at random.
        held[at] = held.back();
        held.pop_back();
        ldap_msg_table_release_msgid(t, id);
        model.release(id);
      }
      ASSERT_EQ(t->mt_size, static_cast<uint32_t>(model.size())) << "step " << step;
      ASSERT_EQ(t->mt_free, model.free_count) << "step " << step;
      ASSERT_LE(t->mt_stored, t->mt_size);
    }
    // Guards the test itself: without growth, the run would not have covered the storage move.
    EXPECT_GT(model.size(), c.rows) << "the table grew";
    // Starts at 0 to check that row 0 is still not marked in use after all the allocations.
    for (int id = 0; id < model.size(); id++) {
      const LDAPMsgTableRow &r = dz::row_view(t, id);
      ASSERT_EQ((r.mr_flags & LDAP_ROW_INUSE) != 0, model.used[static_cast<size_t>(id)]) << "row " << id;
      if (model.used[static_cast<size_t>(id)]) {
        ASSERT_NE(r.mr_request, nullptr) << "row " << id;
        EXPECT_EQ(r.mr_request->msg_id, id);
      }
    }
    ldap_free_connection(lc);  // frees every request still held
  }
}

// Asked about a row its IDs have not reached yet, every operation answers
// as for a free row of a full table, and none gives the row memory.
TEST_F(TableTest, RowsNeverHandedOutReadAsFree) {
  ASSERT_EQ(new_request(), 1);
  ASSERT_EQ(new_request(), 2);
  const uint32_t stored = t->mt_stored;
  ASSERT_LT(stored, 200u) << "a fresh table has memory for only a few rows";
  // Covers both sides of the storage's edge, the last row with memory and the first without, then
  // a row well beyond it and the last row of the table.
  const int ids[] = {static_cast<int>(stored) - 1, static_cast<int>(stored), 200, 255};
  for (int id : ids) {
    SCOPED_TRACE(id);
    const int free_before = t->mt_free;
    EXPECT_EQ(row(id).mr_flags, 0u);

    LDAPMessage *m = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
    EXPECT_EQ(put_msg_in_table(t, m), LDAP_OTHER) << "no request: dropped";
    m->msg_conn = s.conn();
    EXPECT_EQ(ldap_msgfree(m), LDAP_RES_SEARCH_RESULT) << "freed as a message in no row";

    int ask = id;
    EXPECT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ANY), LDAP_PARAM_ERROR);
    ask = id;
    LDAPMessage *res = nullptr;
    // A zero timeout keeps the read from waiting for a server. The call has to fail because of the
    // row, and must leave res null.
    struct timeval zero = {0, 0};
    EXPECT_EQ(ldap_msg_table_get_message(s.ld(), t, &ask, &zero, &res), -1);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_msg_table_give_up(s.ld(), id), nullptr);
    mark_row_chain(s.ld(), id, LDAP_ROW_RELEASE);
    EXPECT_EQ(release_row_if_done(t, id), 0);
    cleanup_table_and_references(s.ld(), t, id);
    ldap_msg_table_release_msgid(t, id);

    EXPECT_EQ(row(id).mr_flags, 0u);
    EXPECT_EQ(t->mt_free, free_before);
    EXPECT_EQ(t->mt_stored, stored) << "reading a row gives it no memory";
  }
  // The last ID handed out was 2. The refused releases and reads in between must not have moved
  // that position.
  EXPECT_EQ(ldap_msg_table_get_next_msgid(t), 3) << "allocation goes on where it was";
}

// LDAP_RES_ANY finds a request in a row far above the first storage after
// every row below it was released.
TEST_F(TableTest, AnyFindsARequestHighInTheTable) {
  std::vector<int> ids;
  for (int i = 0; i < 150; i++) ids.push_back(new_request());
  ASSERT_EQ(ids.back(), 150);
  for (int id : ids)
    if (id != 150) ldap_msg_table_release_msgid(t, id);
  // LDAP_MSG_ALL is accepted here because a real request exists. The search has to pass 149
  // released rows and must not stop at the first free one or at the end of the initial storage.
  int ask = LDAP_RES_ANY;
  ASSERT_EQ(verify_msgid_n_acquire_row(s.ld(), t, &ask, LDAP_MSG_ALL), LDAP_SUCCESS);
  EXPECT_EQ(ask, 150);
  EXPECT_EQ(row(150).mr_owner, ldap_thread_id());
}

}  // namespace
