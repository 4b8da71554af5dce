// Waiting for a row's response, and its time-out. Any thread that waits
// for a response reads the socket; what it reads goes through the table's
// arrival queue into the rows, so a response read by one thread reaches
// the thread that owns its row.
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
//
// ldap_result_read.cpp reads the socket; ldap_result.cpp hands results out.
#include "libldap/ldap_result.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "liblber/fber_time.h"
#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_queue.h"
#include "libldap/ldap_referrals.h"
#include "libldap/ldap_result_int.h"
#include "libldap/ldap_table.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_result_wait.cpp";

using dz::ber::Deadline;
using namespace dz::ldap::result;

// Absolute CLOCK_REALTIME time for a timed condition wait.
struct timespec wake_time(const struct timeval &left) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long nsec = ts.tv_nsec + static_cast<long long>(left.tv_usec) * 1000LL;
  ts.tv_sec += left.tv_sec + static_cast<time_t>(nsec / 1000000000LL);
  ts.tv_nsec = static_cast<long>(nsec % 1000000000LL);
  return ts;
}

// A failure of the threads layer that ldap_mutex_lock_at did not see
// (a trylock or a condition wait): traced as a lock failure at `line`.
int layer_lock_failed(LDAP *ld, int err, int line) {
  LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n", kSourcePath, line, err);
  return lock_failed(ld);
}

// A row that is complete and fully handed out: what the chaser left for
// the end of the operation, if anything. Caller holds the table lock.
int final_leftover(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPMessage **result) {
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  if (row == nullptr || row->mr_parent != nullptr || (row->mr_reftext == nullptr && row->mr_saved == nullptr)) {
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
  const LDAPMsgTableRow *row = &dz::row_view(t, msgid);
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
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  bool coming_back = row != nullptr && handed_out != nullptr && handed_out->msg_type == LDAP_RES_SEARCH_ENTRY &&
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
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  return row != nullptr ? take_unread(row) : nullptr;
}

}  // namespace

extern "C" {

void ldap_conn_read_unlock(LDAPConn *lc) {
  LDAP_MUTEX_UNLOCK(&lc->lconn_read_lock);
  LDAPMsgTable *table = lc->lconn_table;
  if (table == nullptr) return;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return;
  flush_and_wake(table);
  hand_over_reading(table);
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
  // A row in use (or row 0) has memory. Rows move while a wait round has
  // the lock away: `row` serves only until the first one.
  LDAPMsgTableRow *row = row_gone(table, msgid) ? nullptr : dz::stored_row(table, msgid);
  if (row == nullptr) {
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return -1;
  }
  int rc;
  WaitState st;
  st.reader = take_reader_role(row);
  if ((row->mr_flags & LDAP_ROW_COMPLETE) && row->mr_unread == nullptr) {
    rc = final_leftover(ld, table, msgid, result);
    if (st.reader) hand_over_reading(table);
    LDAP_MUTEX_UNLOCK(&table->mt_lock);
    LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_message: returning rc=%d\n", rc);
    return rc;
  }
  Deadline deadline(timeout);
  LDAPMessage *msg = take_unread(row);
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

}  // extern "C"
