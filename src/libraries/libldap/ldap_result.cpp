// Reading results. Any thread that waits for a response reads the socket;
// what it reads goes through the table's arrival queue into the rows, so a
// response read by one thread reaches the thread that owns its row.
//
// Who reads: a waiter holding the table lock tries the connection's read
// lock. The winner releases the table lock and reads one message; the
// others sleep, each on a condition of its own, linked into the table's
// list of sleepers. Whoever moves responses from the arrival queue into
// the rows wakes exactly the sleepers whose rows got one. A reader that
// stops reading (its own response came, its time ran out) wakes one
// sleeper to take over the socket; a broken connection wakes them all. A
// waiter therefore never sits on the socket (or on the read lock) while its
// response is already queued, and never sleeps while its response waits
// unread in the socket with nobody reading.
#include "libldap/ldap_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "liblber/fber_io.h"
#include "liblber/fber_time.h"
#include "libdebug/debug.h"
#include "libldap/ldap_clientosutils.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_queue.h"
#include "libldap/ldap_referrals.h"
#include "libldap/ldap_table.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_result.cpp";
constexpr char kNoticeOfDisconnection[] = "1.3.6.1.4.1.1466.20036";

/* ---- time-outs ---- */

using dz::ber::Deadline;

// Absolute CLOCK_REALTIME time for a timed condition wait.
struct timespec wake_time(const struct timeval &left) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long nsec = ts.tv_nsec + static_cast<long long>(left.tv_usec) * 1000LL;
  ts.tv_sec += left.tv_sec + static_cast<time_t>(nsec / 1000000000LL);
  ts.tv_nsec = static_cast<long>(nsec % 1000000000LL);
  return ts;
}

// A lock taken by hand (handed across functions or re-taken in a loop)
// could not be had: the session error reads LDAP_COULD_NOT_LOCK.
int lock_failed(LDAP *ld) {
  ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
  return LDAP_COULD_NOT_LOCK;
}

// A failure of the threads layer that ldap_mutex_lock_at did not see
// (a trylock or a condition wait): traced as a lock failure at `line`.
int layer_lock_failed(LDAP *ld, int err, int line) {
  LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n", kSourcePath, line, err);
  return lock_failed(ld);
}

bool valid_row_id(const LDAPMsgTable *t, int msgid) {
  return msgid >= 0 && static_cast<uint32_t>(msgid) < t->mt_size;
}

/* ---- rows ---- */

// No request holds the row: released, or never handed out. Row 0 takes
// what answers no request (LDAP_RES_ANY) and is never allocated.
bool row_gone(const LDAPMsgTable *t, int msgid) {
  return msgid != 0 && !(t->mt_rows[msgid].mr_flags & LDAP_ROW_INUSE);
}

// The row's next unread response, which then counts as handed out.
LDAPMessage *take_unread(LDAPMsgTableRow *row) {
  LDAPMessage *m = row->mr_unread;
  if (m != nullptr) row->mr_unread = m->msg_next;
  return m;
}

// A row that is complete and fully handed out: what the chaser left for
// the end of the operation, if anything. Caller holds the table lock.
int final_leftover(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPMessage **result) {
  LDAPMsgTableRow *row = &table->mt_rows[msgid];
  if (row->mr_parent != nullptr || (row->mr_reftext == nullptr && row->mr_saved == nullptr)) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  if (row->mr_reftext != nullptr) {
    LDAPMessage *msg = nullptr;
    int rc = ldap_referral_text_result(ld, table, msgid, &msg);
    if (rc != LDAP_SUCCESS || msg == nullptr) {
      ldap_set_lderrno(ld, rc != LDAP_SUCCESS ? rc : LDAP_OTHER, nullptr, nullptr);
      return -1;
    }
    *result = msg;
    return static_cast<int>(msg->msg_type);
  }
  LDAPMessage *saved = row->mr_saved;
  row->mr_saved = nullptr;
  saved->msg_next = saved->msg_prev = nullptr;
  row->mr_head = row->mr_tail = saved;
  row->mr_unread = nullptr;
  *result = saved;
  return static_cast<int>(saved->msg_type);
}

/* ---- one message from the socket ---- */

// The partial read of the table, or a new one.
LDAPMessage *partial_message(LDAP *ld, LDAPConn *lc) {
  LDAPMsgTable *table = lc->lconn_table;
  if (table->mt_partial != nullptr) return table->mt_partial;
  LDAPMessage *msg = ldap_msginit(lc);
  if (msg == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: Failed with memory error\n");
    return nullptr;
  }
  msg->msg_ber = ldap_alloc_ber(ld, 1);
  if (msg->msg_ber == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: Failed to alloc memory\n");
    free_msg(msg, 0);
    return nullptr;
  }
  table->mt_partial = msg;
  table->mt_partial_cnt = 0;
  return msg;
}

void drop_partial(LDAPMsgTable *table) {
  if (table->mt_partial != nullptr) free_msg(table->mt_partial, 0);
  table->mt_partial = nullptr;
  table->mt_partial_cnt = 0;
}

// Message ID and protocol-op tag of a whole message; false when the
// message does not even have them.
bool read_envelope(LDAPMessage *msg) {
  BerElement view;
  if (!ldap_msg_view(msg, &view)) return false;
  ber_int_t id = 0;
  ber_len_t len = 0;
  if (fber_get_long(&view, &id) == LBER_ERROR) return false;
  ber_tag_t tag = fber_peek_tag(&view, &len);
  if (tag == LBER_ERROR || id < 0) return false;
  // An operation no server sends would sit in its row for ever.
  if (!ldap_is_response_type(tag)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: protocol op 0x%lx of message %d is no response\n",
               static_cast<unsigned long>(tag), static_cast<int>(id));
    return false;
  }
  msg->msg_id = id;
  msg->msg_type = tag;
  // Every decoder of a response starts at its protocol op.
  msg->msg_ber->ber_ptr = view.ber_ptr;
  return true;
}

enum class Unsolicited { not_one, notice, other };

// A message with ID 0 and an extended response: a notice of disconnection
// sets the session error to its result code and text.
Unsolicited examine_unsolicited(LDAP *ld, LDAPMessage *msg) {
  if (msg->msg_id != 0 || msg->msg_type != LDAP_RES_EXTENDED) return Unsolicited::not_one;
  BerElement view;
  ldap_msg_view(msg, &view);
  ber_int_t code = 0;
  char *matched = nullptr, *text = nullptr, *name = nullptr;
  Unsolicited kind = Unsolicited::other;
  if (fber_scanf(&view, "{iaaa", &code, &matched, &text, &name) == LBER_ERROR) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: error in fber_scanf.\n");
  } else if (name != nullptr && std::strcmp(name, kNoticeOfDisconnection) == 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: %s\n", text ? text : "");
    // Whatever code the server gives, this is a failure for the waiter.
    int rc = !ldap_result_code_valid(code) ? LDAP_DECODING_ERROR : code != LDAP_SUCCESS ? code : LDAP_SERVER_DOWN;
    ldap_set_lderrno(ld, rc, nullptr, text);
    kind = Unsolicited::notice;
  } else {
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: unsolicited notification (%s) dropped\n", name ? name : "no name");
  }
  free(matched);
  free(text);
  free(name);
  return kind;
}

// A whole message was read: queue it, or consume it when unsolicited.
int take_message(LDAP *ld, LDAPConn *lc, LDAPMessage *msg) {
  LDAPMsgTable *table = lc->lconn_table;
  if (!read_envelope(msg)) {
    free_msg(msg, 0);
    return LDAP_GETMSG_BAD_PDU;
  }
  switch (examine_unsolicited(ld, msg)) {
    case Unsolicited::notice:
      free_msg(msg, 0);
      return LDAP_GETMSG_NOTICE;
    case Unsolicited::other:
      free_msg(msg, 0);
      return 1;
    case Unsolicited::not_one:
      break;
  }
  if (put_msg_in_queue(table, msg) != LDAP_SUCCESS) {
    free_msg(msg, 0);
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return -1;
  }
  return 1;
}

// Reads one message with the read lock held. The session error is set for
// every result but 1.
int read_one(LDAP *ld, LDAPConn *lc, const struct timeval *timeout) {
  LDAPMsgTable *table = lc->lconn_table;
  if (ldap_conn_is_closed(lc) || !ldap_conn_is_connected(lc)) {
    if (ldap_conn_is_closed(lc))
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: Socket connection was closed earlier\n");
    else
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: FATAL ERROR - Socket is not yet created\n");
    ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    return LDAP_SERVER_DOWN;
  }
  LDAPMessage *msg = partial_message(ld, lc);
  if (msg == nullptr) {
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return -1;
  }
  __atomic_store_n(&lc->lconn_reader, ldap_thread_id(), __ATOMIC_RELAXED);
  int w = wait_for_message(lc, msg->msg_ber, timeout);
  __atomic_store_n(&lc->lconn_reader, 0u, __ATOMIC_RELAXED);
  int rc;
  if (w == LDAP_WAIT_TIMEOUT) {
    ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
    return 0;
  }
  if (w == LDAP_WAIT_MESSAGE) {
    table->mt_partial = nullptr;
    table->mt_partial_cnt = 0;
    rc = take_message(ld, lc, msg);
  } else {
    drop_partial(table);
    rc = LDAP_WAIT_FAILED;
    ldap_conn_mark_closed(lc);
    ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
  }
  if (rc == LDAP_GETMSG_BAD_PDU) {
    // The framing can no longer be trusted: nothing more is read from it.
    ldap_conn_mark_closed(lc);
    ldap_set_lderrno(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
  } else if (rc == LDAP_GETMSG_NOTICE) {
    ldap_conn_mark_closed(lc);  // the server is going away
  }
  return rc;
}

// ldap_get_msg with the read lock already held; releases it.
int get_msg_locked(LDAP *ld, LDAPConn *lc, const struct timeval *timeout) {
  int rc = read_one(ld, lc, timeout);
  ldap_conn_read_unlock(lc);
  return rc;
}

/* ---- sleepers: who is woken, and why ---- */

// Why a sleeper was woken (rw_woken; 0 while it sleeps).
constexpr uint32_t kWokenForResponse = 1;  // its row has a response
constexpr uint32_t kWokenToRead = 2;       // the socket needs a reader

// The list functions run under the table lock.
void link_sleeper(LDAPMsgTable *t, LDAPRowWaiter *w) {
  w->rw_next = nullptr;
  w->rw_prev = t->mt_waiters_tail;
  if (t->mt_waiters_tail != nullptr)
    t->mt_waiters_tail->rw_next = w;
  else
    t->mt_waiters = w;
  t->mt_waiters_tail = w;
}

void unlink_sleeper(LDAPMsgTable *t, LDAPRowWaiter *w) {
  if (w->rw_prev != nullptr)
    w->rw_prev->rw_next = w->rw_next;
  else
    t->mt_waiters = w->rw_next;
  if (w->rw_next != nullptr)
    w->rw_next->rw_prev = w->rw_prev;
  else
    t->mt_waiters_tail = w->rw_prev;
  w->rw_next = w->rw_prev = nullptr;
}

void wake(LDAPRowWaiter *w, uint32_t why) {
  w->rw_woken = why;
  dzpt_cond_signal(&w->rw_cond);
}

// A sleeper is woken when its row has a response to hand out, or, when it
// wants the whole result, once the last response is in: its thread then
// takes the chain without sleeping in between.
bool answered(const LDAPMsgTable *t, int msgid) {
  if (!valid_row_id(t, msgid)) return false;
  const LDAPMsgTableRow *row = &t->mt_rows[msgid];
  if (row_gone(t, msgid)) return true;  // released: nothing more will come
  if (row->mr_unread == nullptr) return false;
  return (row->mr_flags & (LDAP_ROW_WHOLE | LDAP_ROW_COMPLETE)) != LDAP_ROW_WHOLE;
}

void wake_answered(LDAPMsgTable *t) {
  for (LDAPRowWaiter *w = t->mt_waiters; w != nullptr; w = w->rw_next)
    if (w->rw_woken == 0 && answered(t, w->rw_msgid)) wake(w, kWokenForResponse);
}

// The longest sleeper still asleep takes over the socket.
void hand_over_reading(LDAPMsgTable *t) {
  for (LDAPRowWaiter *w = t->mt_waiters; w != nullptr; w = w->rw_next)
    if (w->rw_woken == 0) {
      wake(w, kWokenToRead);
      return;
    }
}

// A broken connection: everyone finds out for themselves.
void wake_all(LDAPMsgTable *t) {
  for (LDAPRowWaiter *w = t->mt_waiters; w != nullptr; w = w->rw_next)
    if (w->rw_woken == 0) wake(w, kWokenToRead);
}

// Moves the arrival queue into the rows and wakes whoever got a response.
// Every flush goes through here, or a sleeper could miss its response.
void flush_and_wake(LDAPMsgTable *table) {
  flush_queue(table);
  wake_answered(table);
  if (ldap_conn_is_closed(table->mt_conn)) wake_all(table);
}

// One sleep of a thread waiting for row msgid, on its own condition, with
// the table lock (released while asleep). A thread cancelled in the sleep
// ends without the lock: it then takes itself off the list on the way out,
// and passes the socket on if it had just been picked to read.
class Sleep {
 public:
  Sleep(LDAPMsgTable *table, int msgid) : table_(table) {
    waiter_.rw_msgid = msgid;
    cond_ok_ = dzpt_cond_init(&waiter_.rw_cond, nullptr) == 0;
  }
  ~Sleep() {
    if (linked_) {
      LDAP_MUTEX_GUARD(guard, &table_->mt_lock);
      if (guard.locked()) {
        unlink_sleeper(table_, &waiter_);
        if (waiter_.rw_woken == kWokenToRead) hand_over_reading(table_);
      }
    }
    if (cond_ok_) dzpt_cond_destroy(&waiter_.rw_cond);
  }
  Sleep(const Sleep &) = delete;
  Sleep &operator=(const Sleep &) = delete;

  // 0 woken (or a signal that came with the time-out), EAGAIN time-out,
  // else the layer's error. Caller holds the table lock, and holds it
  // again afterwards unless the layer failed to re-take it.
  int sleep(const struct timeval *limit) {
    if (!cond_ok_) return EINVAL;
    link_sleeper(table_, &waiter_);
    linked_ = true;
    int rc;
    if (limit == nullptr) {
      rc = dzpt_cond_wait(&waiter_.rw_cond, &table_->mt_lock);
    } else {
      struct timespec when = wake_time(*limit);
      rc = dzpt_cond_timedwait(&waiter_.rw_cond, &table_->mt_lock, &when);
    }
    unlink_sleeper(table_, &waiter_);
    linked_ = false;
    return rc;
  }
  bool picked_to_read() const { return waiter_.rw_woken == kWokenToRead; }

 private:
  LDAPMsgTable *table_;
  LDAPRowWaiter waiter_ = {};
  bool cond_ok_ = false;
  bool linked_ = false;
};

/* ---- ldap_msg_table_get_message's wait ---- */

enum class Wait { again, timed_out, failed };

// What a waiting thread knows between rounds.
struct WaitState {
  bool locked = true;   // holds the table lock
  bool reader = false;  // read last, or was picked to: must pass the socket on when leaving
};

// Reads one message with the read lock just taken and the table lock
// given up; comes back with the table lock. A failed read releases the
// read lock through ldap_conn_read_unlock, which wakes the sleepers.
Wait read_round(LDAP *ld, LDAPMsgTable *table, const struct timeval *limit, WaitState *st) {
  LDAPConn *lc = table->mt_conn;
  LDAP_MUTEX_UNLOCK(&table->mt_lock);
  st->locked = false;
  int rc = read_one(ld, lc, limit);
  if (rc != 0 && rc != 1) {
    ldap_conn_read_unlock(lc);
    LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_message: soc_err=%d\n", rc);
    return Wait::failed;
  }
  // Waking the others is this thread's to do, under the table lock.
  LDAP_MUTEX_UNLOCK(&lc->lconn_read_lock);
  if (LDAP_MUTEX_LOCK(&table->mt_lock) != LDAP_SUCCESS) {
    lock_failed(ld);
    return Wait::failed;
  }
  st->locked = true;
  st->reader = true;
  return rc == 0 ? Wait::timed_out : Wait::again;
}

// One round of waiting for row msgid, entered and left with the table lock
// held (unless failed with the lock gone): either read one message from
// the socket, or sleep until woken for a response or to read.
Wait wait_round(LDAP *ld, LDAPMsgTable *table, int msgid, const Deadline &deadline, WaitState *st) {
  LDAPConn *lc = table->mt_conn;
  struct timeval left;
  const struct timeval *limit = deadline.remaining(&left);
  // Never blocks, so it may be tried under the table lock.
  int trc = dzpt_mutex_trylock(&lc->lconn_read_lock);
  if (trc == 0) return read_round(ld, table, limit, st);
  if (trc != EBUSY) {
    layer_lock_failed(ld, trc, __LINE__);
    return Wait::failed;
  }
  // Someone else reads; passing the socket on is now theirs to do.
  Sleep sleep(table, msgid);
  int wrc = sleep.sleep(limit);
  st->reader = sleep.picked_to_read();
  if (wrc == EAGAIN) return Wait::timed_out;
  if (wrc != 0) {
    layer_lock_failed(ld, wrc, __LINE__);
    return Wait::failed;
  }
  return Wait::again;
}

// A reader that leaves with an entry of a row read whole comes straight
// back for the rest (ldap_return_all_msgs asks again, and entries are
// never offered to the referral chaser): it keeps the socket meanwhile,
// noted in its row, instead of waking a sleeper that would only find the
// socket taken again. Any other reader passes the socket on.
void leave_reading(LDAPMsgTable *table, int msgid, const LDAPMessage *handed_out) {
  LDAPMsgTableRow *row = &table->mt_rows[msgid];
  bool coming_back = handed_out != nullptr && handed_out->msg_type == LDAP_RES_SEARCH_ENTRY &&
                     (row->mr_flags & (LDAP_ROW_WHOLE | LDAP_ROW_COMPLETE)) == LDAP_ROW_WHOLE;
  if (coming_back)
    row->mr_flags |= LDAP_ROW_READER;
  else
    hand_over_reading(table);
}

// The socket kept by the caller's last read of this row, if any.
bool take_reader_role(LDAPMsgTableRow *row) {
  bool kept = (row->mr_flags & LDAP_ROW_READER) != 0;
  row->mr_flags &= ~LDAP_ROW_READER;
  return kept;
}

// Flushes the arrival queue and hands out the row's next unread response.
LDAPMessage *flush_and_take(LDAPMsgTable *table, int msgid) {
  flush_and_wake(table);
  return take_unread(&table->mt_rows[msgid]);
}

/* ---- the child link of a row (referral chasing) ---- */

struct ChildLink {
  LDAPMsgTable *table = nullptr;
  int msgid = 0;
};

// Copy of row msgid's child link; false on a lock failure.
bool read_child_link(LDAP *ld, LDAPMsgTable *table, int msgid, ChildLink *out) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return false;
  }
  *out = ChildLink{};
  if (valid_row_id(table, msgid)) {
    if (const LDAPRowRef *child = table->mt_rows[msgid].mr_child) {
      out->table = child->rr_table;
      out->msgid = child->rr_msgid;
    }
  }
  return true;
}

bool child_link_set(LDAPMsgTable *table, int msgid) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  return guard.locked() && valid_row_id(table, msgid) && table->mt_rows[msgid].mr_child != nullptr;
}

void clear_child_link(LDAPMsgTable *table, int msgid) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (guard.locked() && valid_row_id(table, msgid)) {
    free(table->mt_rows[msgid].mr_child);
    table->mt_rows[msgid].mr_child = nullptr;
  }
}

// After a failed read of the child row: the parent must not keep pointing
// at it, or the next read would recurse into it again.
void drop_failed_child(LDAP *ld, LDAPMsgTable *table, int msgid, const ChildLink &child) {
  if (!child_link_set(table, msgid)) return;
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_return_one_msg: Child entry not NULL after error, calling cleanup_table_and_references again.\n");
  cleanup_table_and_references(ld, child.table, child.msgid);
  if (!child_link_set(table, msgid)) return;
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_return_one_msg: Child poiner is still not NULL! Hard resetting to NULL to avoid possible infinite recursion.\n");
  clear_child_link(table, msgid);
}

int exit_one(int rc) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_return_one_msg: rc=%d\n", rc);
  return rc;
}

int exit_all(int rc) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_return_all_msgs: rc=%d\n", rc);
  return rc;
}

// The whole chain of row msgid from its head, and the type of its last message.
int hand_out_chain(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPMessage **result) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return -1;
  }
  LDAPMessage *head = table->mt_rows[msgid].mr_head;
  int type = 0;
  for (LDAPMessage *m = head; m != nullptr; m = m->msg_next) type = static_cast<int>(m->msg_type);
  guard.unlock();
  *result = head;
  return head != nullptr ? type : -1;
}

// What was taken in a call that ends without a whole result goes back to
// the row. A row released meanwhile has cut what it held loose: nobody
// else holds those messages.
void rewind_unread(LDAPMsgTable *table, int msgid, LDAPMessage *first) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return;
  LDAPMsgTableRow *row = &table->mt_rows[msgid];
  bool in_row = false;
  for (LDAPMessage *m = row->mr_head; m != nullptr && !in_row; m = m->msg_next) in_row = m == first;
  if (in_row) row->mr_unread = first;
  guard.unlock();
  if (!in_row && first->msg_conn == nullptr) free_msg(first, 1);
}

}  // namespace

extern "C" {

/* ---- reading ---- */

int wait_for_message(LDAPConn *lc, BerElement *ber, const struct timeval *timeout) {
  if (lc == nullptr || lc->lconn_table == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ERROR: wait_for_message() lc == NULL!\n");
    return LDAP_WAIT_FAILED;
  }
  Sockbuf *sb = &lc->lconn_sb;
  if (ldap_trace_socket_entry("wait_for_message", sb->sb_sd) != 0) {
    LDAP_TRACE(LDAP_DBG_API, "wait_for_message returning -1\n");
    return LDAP_WAIT_FAILED;
  }
  Deadline deadline(timeout);
  for (;;) {
    int rc = fber_get_next_nb(sb, ber, &lc->lconn_table->mt_partial_cnt);
    if (rc == -1) return LDAP_WAIT_FAILED;
    if (rc != FBER_WOULDBLOCK) return LDAP_WAIT_MESSAGE;
    if (timeout != nullptr && timeout->tv_usec > 999999)
      LDAP_TRACE(LDAP_DBG_ERROR, "wait_for_message: BAD TIMEOUT value received. tv_sec=%ld  tv_usec=%ld \n",
                 static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec));
    struct timeval left;
    int s = fber_select(sb, deadline.remaining(&left));
    if (s < 0) {
      LDAP_TRACE(LDAP_DBG_ERROR, "wait_for_message: select 2 failed with socket error: rc=%d, errno=%d\n", s, errno);
      return LDAP_WAIT_FAILED;
    }
    if (s == 0) return LDAP_WAIT_TIMEOUT;
  }
}

void ldap_conn_read_unlock(LDAPConn *lc) {
  LDAP_MUTEX_UNLOCK(&lc->lconn_read_lock);
  LDAPMsgTable *table = lc->lconn_table;
  if (table == nullptr) return;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return;
  flush_and_wake(table);
  hand_over_reading(table);
}

int ldap_get_msg(LDAP *ld, LDAPConn *lc, const struct timeval *timeout) {
  if (lc == nullptr || lc->lconn_table == nullptr) return -1;
  if (ldap_conn_is_closed(lc)) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: Socket connection was closed earlier\n");
    ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    return LDAP_SERVER_DOWN;
  }
  if (!ldap_conn_is_connected(lc)) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg: FATAL ERROR - Socket is not yet created\n");
    ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    return LDAP_SERVER_DOWN;
  }
  // Handed to get_msg_locked, which releases it.
  if (LDAP_MUTEX_LOCK(&lc->lconn_read_lock) != LDAP_SUCCESS) {
    lock_failed(ld);
    return -1;
  }
  return get_msg_locked(ld, lc, timeout);
}

int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *msgidp, const struct timeval *timeout,
                               LDAPMessage **result) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_message entered: %p %lu %p\n", static_cast<void *>(table),
             static_cast<unsigned long>(msgidp ? *msgidp : 0), static_cast<void *>(result));
  if (table == nullptr || result == nullptr || msgidp == nullptr || table->mt_conn == nullptr) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  *result = nullptr;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  // Taken by hand: the wait rounds give it up and take it back.
  if (LDAP_MUTEX_LOCK(&table->mt_lock) != LDAP_SUCCESS) {
    lock_failed(ld);
    return -1;
  }
  int msgid = *msgidp;
  if (!valid_row_id(table, msgid)) {
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  if (row_gone(table, msgid)) {
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  int rc;
  WaitState st;
  st.reader = take_reader_role(&table->mt_rows[msgid]);
  const LDAPMsgTableRow *row = &table->mt_rows[msgid];
  if ((row->mr_flags & LDAP_ROW_COMPLETE) && row->mr_unread == nullptr) {
    rc = final_leftover(ld, table, msgid, result);
    if (st.reader) hand_over_reading(table);
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
    LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_message: returning rc=%d\n", rc);
    return rc;
  }
  Deadline deadline(timeout);
  LDAPMessage *msg = take_unread(&table->mt_rows[msgid]);
  rc = 0;
  while (msg == nullptr) {
    if ((msg = flush_and_take(table, msgid)) != nullptr) break;
    Wait w = wait_round(ld, table, msgid, deadline, &st);
    if (w == Wait::failed) {
      rc = -1;
      break;
    }
    // Rows may have moved while the lock was away.
    if ((msg = flush_and_take(table, msgid)) != nullptr) break;
    if (row_gone(table, msgid)) {
      // Released while this thread waited (a search given up earlier that
      // has now ended): waiting on would only run out the clock.
      ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
      rc = -1;
      break;
    }
    if (w == Wait::timed_out || deadline.expired()) break;
  }
  if (st.locked) {
    if (st.reader) leave_reading(table, msgid, msg);
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
  }
  if (msg != nullptr) {
    *result = msg;
    rc = static_cast<int>(msg->msg_type);
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_message: returning rc=%d\n", rc);
  return rc;
}

int ldap_return_one_msg(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **result,
                        LDAPMsgTable *table, int *referr, int chase, int hoplimit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_return_one_msg: entered\n");
  *result = nullptr;
  for (;;) {
    ChildLink child;
    if (!read_child_link(ld, table, msgid, &child)) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_return_one_msg: returning rc=%d on lock failure.\n", -1);
      return exit_one(-1);
    }
    if (child.table == nullptr) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_result: entered with msgid(%d), all(%d)\n", msgid, 0);
      LDAPMessage *msg = nullptr;
      int rc = ldap_msg_table_get_message(ld, table, &msgid, timeout, &msg);
      if (rc == -1) {
        if (ldap_get_lderrno_direct(ld) == LDAP_PARAM_ERROR) cleanup_table_and_references(ld, table, msgid);
        return exit_one(-1);
      }
      if (rc == 0) return exit_one(0);
      if (msg->msg_type == LDAP_RES_SEARCH_ENTRY || msg->msg_type == LDAP_RES_BIND || !chase) {
        *result = msg;
        return exit_one(rc);
      }
      rc = look_for_referrals(ld, msg, result, timeout, referr, hoplimit);
      if (rc == -1) {
        LDAP_TRACE(LDAP_DBG_API,
                   "ldap_return_one_msg: error at referral chasing. Continue with next referral (if any)\n");
        continue;
      }
      return exit_one(rc);
    }

    LDAPMessage *cmsg = nullptr;
    int rc = ldap_return_one_msg(ld, child.msgid, timeout, &cmsg, child.table, referr, chase, hoplimit - 1);
    if (rc == -1) {
      drop_failed_child(ld, table, msgid, child);
      continue;
    }
    if (rc == 0 || cmsg == nullptr) return exit_one(0);
    unlink_msg_from_row(cmsg);
    int finished = release_row_if_done(child.table, child.msgid);
    LDAPMessage *holder = cmsg;
    if (merge_child_result(&holder, table, msgid, finished)) {
      *result = holder;
      return exit_one(rc);
    }
  }
}

int ldap_return_all_msgs(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **result,
                         LDAPMsgTable *table, int *referr, int chase, int hoplimit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_return_all_msgs: entered\n");
  *result = nullptr;
  Deadline deadline(timeout);
  LDAPMessage *first = nullptr;
  for (;;) {
    struct timeval left;
    LDAPMessage *msg = nullptr;
    int rc = ldap_return_one_msg(ld, msgid, deadline.remaining(&left), &msg, table, referr, chase, hoplimit);
    if (rc == -1) {
      if (first != nullptr) rewind_unread(table, msgid, first);
      cleanup_table_and_references(ld, table, msgid);
      return exit_all(-1);
    }
    if (rc == 0 || msg == nullptr) break;
    if (first == nullptr) first = msg;
    if (ldap_is_final_type(msg->msg_type)) {
      rc = hand_out_chain(ld, table, msgid, result);
      return exit_all(rc);
    }
    // No check of the clock here: with the time used up, the next call still
    // hands out what has arrived and gives 0 only when it would have to
    // wait. Stopping here instead would make a short poll walk the messages
    // read by earlier calls and give up before reading anything new.
  }
  // Nothing handed out is lost: the next call starts again from the first.
  if (first != nullptr) rewind_unread(table, msgid, first);
  return exit_all(0);
}

int ldap_result_int(LDAP *ld, int msgid, int all, const struct timeval *timeout, LDAPMessage **result) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_result_int\n");
  ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
  if (msgid < LDAP_RES_ANY || ld == nullptr || result == nullptr || ld->ld_servers == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_result: Invalid parameter - msgid(%d), ld(%p), result(%p), ld->ld_servers(%p)\n",
               msgid, static_cast<void *>(ld), static_cast<void *>(result),
               ld ? static_cast<void *>(ld->ld_servers) : nullptr);
    return -1;
  }
  *result = nullptr;
  if (timeout != nullptr && timeout->tv_usec > 999999)
    LDAP_TRACE(LDAP_DBG_ERROR, "wait_for_message: BAD TIMEOUT value received. tv_sec=%ld  tv_usec=%ld \n",
               static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec));
  LDAPConn *lc = get_default_connection(ld);
  LDAPMsgTable *table = lc != nullptr ? lc->lconn_table : nullptr;
  if (table == nullptr) return -1;
  if (verify_msgid_n_acquire_row(ld, table, &msgid, all) != LDAP_SUCCESS) return -1;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);

  bool chase_on;
  int hoplimit;
  {
    LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
    if (!guard.locked()) {
      ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
      return -1;
    }
    chase_on = (ld->ld_options & LDAP_BITOPT_REFERRALS) != 0;
    hoplimit = ld->ld_refhoplimit;
  }

  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return -1;
  }
  int chase = 0;
  if (msgid != 0) {  // unsolicited notifications are never chased
    LDAPMsgTableRow *row = &table->mt_rows[msgid];
    if (all == LDAP_MSG_ALL)
      row->mr_flags |= LDAP_ROW_WHOLE;
    else
      row->mr_flags &= ~LDAP_ROW_WHOLE;
    if (row->mr_flags & LDAP_ROW_REFSET) {
      chase = (row->mr_flags & LDAP_ROW_CHASE) ? 1 : 0;
      hoplimit = row->mr_hoplimit;
    } else if (chase_on) {
      row->mr_flags |= LDAP_ROW_CHASE | LDAP_ROW_REFSET;
      row->mr_hoplimit = hoplimit;
      chase = 1;
    } else {
      row->mr_flags = (row->mr_flags & ~LDAP_ROW_CHASE) | LDAP_ROW_REFSET;
    }
  }
  guard.unlock();

  int referr = 0;
  if (all == LDAP_MSG_ALL) return ldap_return_all_msgs(ld, msgid, timeout, result, table, &referr, chase, hoplimit);
  int rc = ldap_return_one_msg(ld, msgid, timeout, result, table, &referr, chase, hoplimit);
  if (rc > 0 && *result != nullptr) (*result)->msg_flags |= LDAP_MSGF_SINGLE;
  return rc;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
  if (timeout != nullptr)
    LDAP_TRACE(LDAP_DBG_API,
               "ldap_result entered ld(%p), msgid(%d), all (%d), timeout(tv_sec=%d, tv_usec=%d), result(%p)\n",
               static_cast<void *>(ld), msgid, all, static_cast<int>(timeout->tv_sec),
               static_cast<int>(timeout->tv_usec), static_cast<void *>(result));
  else
    LDAP_TRACE(LDAP_DBG_API, "ldap_result entered ld(%p), msgid(%d), all(%d), timeout(NULL), result(%p)\n",
               static_cast<void *>(ld), msgid, all, static_cast<void *>(result));
  if (result != nullptr) *result = nullptr;
  // A refused call gives -1, never a code that reads like a message type.
  dz::ldap::OperationScope counted(ld);
  if (!counted.started()) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_result returning resulttype=%d\n", -1);
    return -1;
  }
  int rc = ldap_result_int(ld, msgid, all, timeout, result);
  if (rc == 0) ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_result returning resulttype=%d\n", rc);
  return rc;
}

}  // extern "C"
