// Handing results out: one response or the whole chain of a row
// (ldap_return_one_msg / ldap_return_all_msgs, through a referral's child
// row), what goes back to the row when a call ends early, and ldap_result.
// Waiting is in ldap_result_wait.cpp, reading the socket in
// ldap_result_read.cpp.
#include "libldap/ldap_result.h"

#include <cstdlib>

#include "liblber/fber_time.h"
#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_referrals.h"
#include "libldap/ldap_result_int.h"
#include "libldap/ldap_table.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_result.cpp";

using dz::ber::Deadline;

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
  if (const LDAPRowRef *child = dz::row_view(table, msgid).mr_child) {
    out->table = child->rr_table;
    out->msgid = child->rr_msgid;
  }
  return true;
}

bool child_link_set(LDAPMsgTable *table, int msgid) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  return guard.locked() && dz::row_view(table, msgid).mr_child != nullptr;
}

void clear_child_link(LDAPMsgTable *table, int msgid) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  LDAPMsgTableRow *row = guard.locked() ? dz::stored_row(table, msgid) : nullptr;
  if (row != nullptr) {
    free(row->mr_child);
    row->mr_child = nullptr;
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
  LDAPMessage *head = dz::row_view(table, msgid).mr_head;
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
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  bool in_row = false;
  for (LDAPMessage *m = row != nullptr ? row->mr_head : nullptr; m != nullptr && !in_row; m = m->msg_next)
    in_row = m == first;
  if (in_row) row->mr_unread = first;
  guard.unlock();
  if (!in_row && first->msg_conn == nullptr) free_msg(first, 1);
}

}  // namespace

extern "C" {

int ldap_return_one_msg(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **result,
                        LDAPMsgTable *table, int *referr, int chase, int hoplimit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_return_one_msg: entered\n");
  *result = nullptr;
  // One wait for the whole call: a chase and its hops share it.
  Deadline deadline(timeout);
  struct timeval left;
  for (;;) {
    timeout = deadline.remaining(&left);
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
  // Unsolicited notifications (row 0) are never chased.
  if (LDAPMsgTableRow *row = msgid != 0 ? dz::stored_row(table, msgid) : nullptr) {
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
