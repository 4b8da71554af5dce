// Message table: message-ID allocation, rows, ownership for reading.
#include "libldap/ldap_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_queue.h"

using dz::row_view;
using dz::stored_row;

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_table.cpp";

// Bounds the walk of referral links, which only a corrupt table could make
// endless.
constexpr int kMaxReferralDepth = 65536;

// Rows a new table has memory for: most sessions run only a handful of
// operations, and the rest of the rows get memory as IDs climb.
constexpr uint32_t kFirstStoredRows = 8;

bool valid_row_id(const LDAPMsgTable *t, int msgid) {
  return msgid >= 0 && static_cast<uint32_t>(msgid) < t->mt_size;
}

// Gives the first `need` rows memory, at least doubling what there is but
// never past `limit` rows; the new rows are zeroed. False (table unchanged)
// when memory is short.
bool store_rows(LDAPMsgTable *t, uint32_t need, uint32_t limit) {
  if (need <= t->mt_stored) return true;
  uint32_t rows_wanted = std::min(std::max(need, t->mt_stored * 2), limit);
  auto *rows = static_cast<LDAPMsgTableRow *>(realloc(t->mt_rows, rows_wanted * sizeof(LDAPMsgTableRow)));
  if (rows == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "ldap_msg_table_get_next_msgid: NO_MEMORY to allocate table w/ %d rows x %d bytes!\n",
               static_cast<int>(rows_wanted), static_cast<int>(sizeof(LDAPMsgTableRow)));
    return false;
  }
  std::memset(rows + t->mt_stored, 0, (rows_wanted - t->mt_stored) * sizeof(LDAPMsgTableRow));
  t->mt_rows = rows;
  t->mt_stored = rows_wanted;
  return true;
}

// Grows by LDAP_TABLE_GROWTH rows; false (table unchanged) when the limit
// is reached or memory is short.
bool grow(LDAPMsgTable *t) {
  uint32_t new_size = t->mt_size + LDAP_TABLE_GROWTH;
  if (new_size > LDAP_MAX_TBL_SIZE) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_next_msgid: cannot grow beyond LDAP_MAX_TBL_SIZE==%d rows!\n",
               LDAP_MAX_TBL_SIZE);
    return false;
  }
  // Every row but row 0 is in use: the next ID is the first new row, which
  // gets its memory now, so that running short leaves the table as it was.
  if (!store_rows(t, t->mt_size + 1, new_size)) return false;
  t->mt_free += LDAP_TABLE_GROWTH;
  t->mt_size = new_size;
  LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_get_next_msgid: table size increased to %d\n",
             static_cast<int>(new_size));
  return true;
}

bool row_free(const LDAPMsgTable *t, int msgid) { return !(row_view(t, msgid).mr_flags & LDAP_ROW_INUSE); }

// A row without memory is free, so the forward scan ends at the storage's
// edge at the latest.
int find_free_row(const LDAPMsgTable *t) {
  for (int i = t->mt_lastid + 1; static_cast<uint32_t>(i) < t->mt_size; i++)
    if (row_free(t, i)) return i;
  for (int i = 1; i <= t->mt_lastid && static_cast<uint32_t>(i) < t->mt_size; i++)
    if (row_free(t, i)) return i;
  return -1;
}

// Unhooks msg, which is in row's chain, keeping head, tail and the unread
// mark right.
void splice_out(LDAPMsgTableRow *row, LDAPMessage *msg) {
  if (msg->msg_prev != nullptr)
    msg->msg_prev->msg_next = msg->msg_next;
  else
    row->mr_head = msg->msg_next;
  if (msg->msg_next != nullptr)
    msg->msg_next->msg_prev = msg->msg_prev;
  else
    row->mr_tail = msg->msg_prev;
  if (row->mr_unread == msg) row->mr_unread = msg->msg_next;
  msg->msg_next = msg->msg_prev = nullptr;
}

// The response that referred a pending chase was taken from the row but
// never handed out: it is the row's to free.
void drop_referral_msg(LDAPMsgTableRow *row) {
  LDAPMessage *ref = row->mr_child != nullptr ? row->mr_child->rr_refmsg : nullptr;
  if (ref == nullptr) return;
  row->mr_child->rr_refmsg = nullptr;
  if (unlink_from_row_chain(row, ref)) free_msg(ref, 0);
}

// Responses already handed out stay with their holders: they leave the row
// and no longer refer to the connection that is going away.
void cut_loose_handed_out(LDAPMsgTableRow *row) {
  drop_referral_msg(row);
  LDAPMessage *unread = row->mr_unread;
  LDAPMessage *m = row->mr_head;
  while (m != nullptr && m != unread) {
    LDAPMessage *next = m->msg_next;
    m->msg_conn = nullptr;
    m->msg_prev = nullptr;
    // A chain handed out whole keeps its links; it ends where the row's
    // unread part or a message handed out alone begins.
    if ((m->msg_flags & LDAP_MSGF_SINGLE) || next == unread || next == nullptr || (next->msg_flags & LDAP_MSGF_SINGLE))
      m->msg_next = nullptr;
    m = next;
  }
  row->mr_head = unread;
  if (unread == nullptr)
    row->mr_tail = nullptr;
  else
    unread->msg_prev = nullptr;
}

// Takes the row's unread messages out of it as one chain that belongs to
// nobody but its new holder: it outlives the session, and nothing read
// later is linked onto it.
LDAPMessage *detach_unread(LDAPMsgTableRow *row) {
  LDAPMessage *first = row->mr_unread;
  if (first == nullptr) return nullptr;
  if (first->msg_prev != nullptr)
    first->msg_prev->msg_next = nullptr;
  else
    row->mr_head = nullptr;
  row->mr_tail = first->msg_prev;
  row->mr_unread = nullptr;
  first->msg_prev = nullptr;
  for (LDAPMessage *m = first; m != nullptr; m = m->msg_next) m->msg_conn = nullptr;
  return first;
}

// Nothing to free or cut loose: what is left of the row goes with the
// table's memory.
bool holds_nothing(const LDAPMsgTableRow &row) {
  return row.mr_request == nullptr && row.mr_head == nullptr && row.mr_saved == nullptr &&
         row.mr_parent == nullptr && row.mr_child == nullptr && row.mr_reftext == nullptr;
}

// Releases row msgid, which is in use.
void release_locked(LDAPMsgTable *t, int msgid) {
  LDAPMsgTableRow *row = stored_row(t, msgid);
  if (row == nullptr) return;
  // A row may go while its caller still holds some of its responses (a
  // search that gave up, then the rest arriving): those are not ours to free.
  cut_loose_handed_out(row);
  clear_table_row(row);
  t->mt_free++;
  dzpt_cond_signal(&t->mt_cond);
}

}  // namespace

extern "C" {

LDAPMsgTable *ldap_msg_table_init(int count) {
  if (count < 2) return nullptr;
  auto *t = static_cast<LDAPMsgTable *>(calloc(1, sizeof(LDAPMsgTable)));
  if (t == nullptr) return nullptr;
  uint32_t stored = std::min(static_cast<uint32_t>(count), kFirstStoredRows);
  t->mt_rows = static_cast<LDAPMsgTableRow *>(calloc(stored, sizeof(LDAPMsgTableRow)));
  if (t->mt_rows == nullptr) {
    free(t);
    return nullptr;
  }
  t->mt_stored = stored;
  t->mt_size = static_cast<uint32_t>(count);
  t->mt_free = count;
  int rc = LDAP_MUTEX_INIT(&t->mt_lock);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_init: pthread_mutex_init failed for table lock, errno %d\n", rc);
    goto fail_rows;
  }
  rc = LDAP_MUTEX_INIT(&t->mt_qlock);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_init: pthread_mutex_init failed for queue lock, errno %d\n", rc);
    goto fail_lock;
  }
  rc = LDAP_COND_INIT(&t->mt_cond);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_init: pthread_cond_init failed, errno %d\n", rc);
    goto fail_qlock;
  }
  return t;

fail_qlock:
  dzpt_mutex_destroy(&t->mt_qlock);
fail_lock:
  dzpt_mutex_destroy(&t->mt_lock);
fail_rows:
  free(t->mt_rows);
  free(t);
  return nullptr;
}

void ldap_msg_table_free(LDAPMsgTable *table) {
  if (table == nullptr) return;
  // Rows without memory were never used: there is nothing to free.
  for (uint32_t i = 0; i < table->mt_stored; i++) {
    LDAPMsgTableRow *row = &table->mt_rows[i];
    if (holds_nothing(*row)) continue;
    cut_loose_handed_out(row);
    clear_table_row(row);
  }
  ldap_queue_discard(table);
  if (table->mt_partial != nullptr) {
    free_msg(table->mt_partial, 0);
    table->mt_partial = nullptr;
  }
  free(table->mt_rows);
  int rc = dzpt_mutex_destroy(&table->mt_lock);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_free: pthread_mutex_destroy failed for table lock, errno %d\n", rc);
  rc = dzpt_mutex_destroy(&table->mt_qlock);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_free: pthread_mutex_destroy failed for queue lock, errno %d\n", rc);
  rc = dzpt_cond_destroy(&table->mt_cond);
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_free: pthread_cond_destroy failed, errno %d\n", rc);
  free(table);
}

int ldap_msg_table_get_next_msgid(LDAPMsgTable *table) {
  if (table == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_get_next_msgid: NULL table passed - Error.\n");
    return -1;
  }
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_msg_table_get_next_msgid: failed to lock table, rc=%d\n", guard.status());
    return -1;
  }
  int msgid = -1;
  if (table->mt_free >= 2 || grow(table)) {
    msgid = find_free_row(table);
    if (msgid > 0 && !store_rows(table, static_cast<uint32_t>(msgid) + 1, table->mt_size)) msgid = -1;
    if (msgid > 0) {
      LDAPMsgTableRow *row = stored_row(table, msgid);
      row->mr_flags |= LDAP_ROW_INUSE;
      row->mr_hoplimit = -1;
      table->mt_free--;
      table->mt_lastid = msgid;
    }
  }
  return msgid;
}

void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int msgid) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_release_msgid_direct: entered with msgid=%d, table=%p\n", msgid,
             static_cast<void *>(table));
  if (table == nullptr || row_free(table, msgid)) return;
  release_locked(table, msgid);
}

void ldap_msg_table_release_msgid(LDAPMsgTable *table, int msgid) {
  if (table == nullptr) return;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (guard.locked()) ldap_msg_table_release_msgid_direct(table, msgid);
}

}  // extern "C"

namespace dz {

void clear_table_row(LDAPMsgTableRow *row) {
  if (row->mr_request != nullptr) {
    row->mr_request->msg_next = nullptr;
    free_msg(row->mr_request, 0);
  }
  if (row->mr_head != nullptr) free_msg(row->mr_head, 1);
  if (row->mr_saved != nullptr) free_msg(row->mr_saved, 1);
  // Nearly always empty: a call to free costs more than the test.
  if (row->mr_parent != nullptr) free(row->mr_parent);
  if (row->mr_child != nullptr) free(row->mr_child);
  if (row->mr_reftext != nullptr) free(row->mr_reftext);
  std::memset(row, 0, sizeof *row);
}

int release_row_if_done(LDAPMsgTable *table, int msgid) {
  if (table == nullptr) return 0;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return 0;
  int released = 0;
  if (LDAPMsgTableRow *row = stored_row(table, msgid)) {
    if ((row->mr_flags & LDAP_ROW_INUSE) && (row->mr_flags & LDAP_ROW_COMPLETE) && row->mr_head == nullptr &&
        row->mr_child == nullptr) {
      release_locked(table, msgid);
      released = 1;
    }
  }
  return released;
}

void unlink_msg_from_row(LDAPMessage *msg) {
  if (msg == nullptr || msg->msg_conn == nullptr || msg->msg_conn->lconn_table == nullptr) return;
  LDAPMsgTable *table = msg->msg_conn->lconn_table;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return;
  if (LDAPMsgTableRow *row = stored_row(table, msg->msg_id)) {
    bool linked = row->mr_head != nullptr &&
                  (msg == row->mr_head || (msg->msg_prev != nullptr && msg->msg_prev->msg_next == msg));
    if (linked) splice_out(row, msg);
  }
  msg->msg_next = nullptr;
  msg->msg_prev = nullptr;
}

bool unlink_from_row_chain(LDAPMsgTableRow *row, LDAPMessage *msg) {
  bool linked = false;
  for (LDAPMessage *m = row->mr_head; m != nullptr && !linked; m = m->msg_next) linked = m == msg;
  if (linked) splice_out(row, msg);
  return linked;
}

void mark_row_chain(LDAP *ld, int msgid, uint32_t bits) {
  LDAPConn *lc = get_default_connection(ld);
  LDAPMsgTable *table = lc != nullptr ? lc->lconn_table : nullptr;
  for (int depth = 0; table != nullptr && depth < kMaxReferralDepth; depth++) {
    LDAP_MUTEX_GUARD(guard, &table->mt_lock);
    if (!guard.locked()) {
      ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
      return;
    }
    LDAPMsgTable *next_table = nullptr;
    int next_id = 0;
    LDAPMsgTableRow *row = stored_row(table, msgid);
    if (row != nullptr && (row->mr_flags & LDAP_ROW_INUSE)) {
      row->mr_flags |= bits;
      if (row->mr_child != nullptr) {
        next_table = row->mr_child->rr_table;
        next_id = row->mr_child->rr_msgid;
      } else if ((bits & LDAP_ROW_RELEASE) && (row->mr_flags & LDAP_ROW_COMPLETE)) {
        // The result came in after the caller stopped waiting: nobody reads it.
        release_locked(table, msgid);
      }
    }
    guard.unlock();
    table = next_table;
    msgid = next_id;
  }
}

int verify_acquire_row(LDAP *ld, LDAPMsgTableRow *row, int msgid, int all) {
  if (msgid == 0) {
    if (all == LDAP_MSG_ALL) {
      ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
      LDAP_TRACE(LDAP_DBG_ERROR, "verify_acquire_row: LDAP_MSG_ALL asked for msgid=0 - Error\n");
      return LDAP_PARAM_ERROR;
    }
    return LDAP_SUCCESS;
  }
  if (row == nullptr || row->mr_request == nullptr) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_ERROR, "verify_acquire_row: no request msg present and msgid is non-zero - Error\n");
    return LDAP_PARAM_ERROR;
  }
  uint32_t self = ldap_thread_id();
  if (row->mr_owner != 0 && row->mr_owner != self) {
    ldap_set_lderrno(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
    return LDAP_LOCAL_ERROR;
  }
  row->mr_owner = self;
  if ((row->mr_flags & LDAP_ROW_COMPLETE) && row->mr_unread == nullptr && row->mr_child == nullptr) {
    ldap_set_lderrno(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
    return LDAP_LOCAL_ERROR;
  }
  return LDAP_SUCCESS;
}

}  // namespace dz

extern "C" {

int ldap_get_msg_any(LDAP *ld, LDAPMsgTable *table, int *msgid, int all) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg_any: entered\n");
  uint32_t self = ldap_thread_id();
  int candidate = -1;
  // Rows without memory hold no request and have no owner: they are skipped.
  int stored = static_cast<int>(table->mt_stored);
  for (int i = 1; i < stored; i++) {
    const LDAPMsgTableRow *row = &row_view(table, i);
    if (row->mr_owner == self && (!(row->mr_flags & LDAP_ROW_COMPLETE) || row->mr_unread != nullptr)) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg_any: found a pre-occupied row for this thread, row-id = %d\n", i);
      *msgid = i;
      return LDAP_SUCCESS;
    }
    if (candidate < 0 && row->mr_request != nullptr && row->mr_owner == 0) candidate = i;
  }
  if (candidate < 0) {
    if (all == LDAP_MSG_ALL) {
      ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
      LDAP_TRACE(LDAP_DBG_ERROR, "Error - ldap_get_msg_any: No free row available in table for msgid=LDAP_RES_ANY\n");
      return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg_any: returning msgid=0\n");
    *msgid = 0;
    return LDAP_SUCCESS;
  }
  int chosen = candidate;
  uint32_t last = static_cast<uint32_t>(table->mt_lastany);
  if (last != 0 && last != table->mt_size - 1) {
    for (int i = static_cast<int>(last) + 1; i < stored; i++) {
      const LDAPMsgTableRow *row = &row_view(table, i);
      if (row->mr_request != nullptr && row->mr_owner == 0) {
        chosen = i;
        break;
      }
    }
  }
  table->mt_lastany = chosen;
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_msg_any: will take row-id = %d\n", chosen);
  stored_row(table, chosen)->mr_owner = self;  // it holds a request: it has memory
  *msgid = chosen;
  return LDAP_SUCCESS;
}

}  // extern "C"

namespace dz {

int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *msgid, int all) {
  if (table == nullptr || msgid == nullptr) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
  }
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return guard.status();
  }
  int rc;
  if (valid_row_id(table, *msgid)) {
    rc = verify_acquire_row(ld, stored_row(table, *msgid), *msgid, all);
    if (rc != LDAP_SUCCESS) LDAP_TRACE(LDAP_DBG_ERROR, "verify_msgid_n_acquire_row: Unable to lock the row\n");
  } else if (*msgid != LDAP_RES_ANY) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    LDAP_TRACE(LDAP_DBG_ERROR, "verify_msgid_n_acquire_row: Bad msgid %d\n", *msgid);
    rc = LDAP_PARAM_ERROR;
  } else {
    rc = ldap_get_msg_any(ld, table, msgid, all);
    if (rc != LDAP_SUCCESS || *msgid == LDAP_RES_ANY) {
      LDAP_TRACE(LDAP_DBG_ERROR, "verify_msgid_n_acquire_row: No free row available for this thread\n");
      ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
      rc = LDAP_PARAM_ERROR;
    }
  }
  guard.unlock();
  if (rc == LDAP_SUCCESS) LDAP_TRACE(LDAP_DBG_API, "verify_msgid_n_acquire_row: returning msgid=%d\n", *msgid);
  return rc;
}

}  // namespace dz

extern "C" {

LDAPMessage *ldap_msg_table_give_up(LDAP *ld, int msgid) {
  LDAPConn *lc = get_default_connection(ld);
  LDAPMsgTable *table = lc != nullptr ? lc->lconn_table : nullptr;
  if (table == nullptr) return nullptr;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return nullptr;
  }
  // Another thread's row (it took it with LDAP_RES_ANY) is not ours to touch.
  LDAPMsgTableRow *row = msgid != 0 ? stored_row(table, msgid) : nullptr;
  bool ours = row != nullptr && (row->mr_flags & LDAP_ROW_INUSE) && row->mr_owner == ldap_thread_id();
  LDAPMessage *first = ours ? detach_unread(row) : nullptr;
  guard.unlock();
  if (ours) mark_row_chain(ld, msgid, LDAP_ROW_RELEASE);
  return first;
}

}  // extern "C"

namespace dz {

void cleanup_table_and_references(LDAP *ld, LDAPMsgTable *table, int msgid) {
  if (table == nullptr) return;
  LDAPMsgTable *parent_table = nullptr;
  int parent_id = 0;
  {
    LDAP_MUTEX_GUARD(guard, &table->mt_lock);
    if (!guard.locked()) {
      ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
      return;
    }
    if (const LDAPMsgTableRow *row = stored_row(table, msgid)) {
      if (row->mr_owner == ldap_thread_id() && row->mr_parent != nullptr) {
        parent_table = row->mr_parent->rr_table;
        parent_id = row->mr_parent->rr_msgid;
        ldap_msg_table_release_msgid_direct(table, msgid);
      }
    }
  }
  if (parent_table == nullptr) return;

  LDAP_MUTEX_GUARD(guard, &parent_table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return;
  }
  if (LDAPMsgTableRow *parent = stored_row(parent_table, parent_id)) {
    drop_referral_msg(parent);
    free(parent->mr_child);
    parent->mr_child = nullptr;
  }
}

int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg) {
  if (table == nullptr || msg == nullptr) return LDAP_PARAM_ERROR;
  int id = msg->msg_id;
  if (!valid_row_id(table, id)) {
    LDAP_TRACE(LDAP_DBG_API, "put_msg_in_table: BAD Msg (%d), throw it.\n", id);
    return LDAP_OTHER;
  }
  // Row 0 always has memory; any other row without it has no request.
  LDAPMsgTableRow *row = stored_row(table, id);
  if (row == nullptr || (row->mr_request == nullptr && id != 0)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "put_msg_in_table: No corresponding request msg found.\n");
    return LDAP_OTHER;
  }
  msg->msg_next = nullptr;
  msg->msg_prev = row->mr_tail;
  if (row->mr_tail != nullptr)
    row->mr_tail->msg_next = msg;
  else
    row->mr_head = msg;
  row->mr_tail = msg;
  if (row->mr_unread == nullptr) row->mr_unread = msg;

  if (id != 0 && ldap_is_final_type(msg->msg_type)) {
    row->mr_flags |= LDAP_ROW_COMPLETE;
    if (row->mr_flags & LDAP_ROW_RELEASE) ldap_msg_table_release_msgid_direct(table, id);
  }
  return LDAP_SUCCESS;
}

}  // namespace dz
