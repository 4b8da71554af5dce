// Message records: creation, validity, walking a chain, freeing.
#include "libldap/ldap_message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_table.h"
#include "platform/env.h"

namespace {

// Creates message records, walks their doubly linked chains and frees them, keeping the table row
// a chain hangs from in step. ldap_msgfree counts an operation on the handle and calls
// ldap_msgfree_direct, which detaches the message under the table lock and frees it through
// free_msg after unlocking. A message flagged LDAP_MSGF_SINGLE counts as a chain of one even while
// its msg_next is set, and both walking and detaching follow that rule. ldap_msginit stamps the
// eyecatcher that ldap_validate_msg compares, and destroy overwrites it.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_message.cpp";

// Reaction to an invalid message; kept apart from the handle check's.
std::atomic<int> g_invalid_msg_level{-1};

// Reads the environment on first use and caches the result; -1 in the cache means not read yet.
int invalid_msg_level() {
  int level = g_invalid_msg_level.load();
  if (level >= 0) return level;
  auto value = dz::platform::env_get("DIDIZUVO_HANDLE_INVALID_LEVEL");
  long parsed = (value && !value->empty()) ? std::strtol(value->c_str(), nullptr, 10) : 0;
  // Clamped to 0..1000000, so a cached level can't be mistaken for the -1 marker: -5 gives 0 and
  // 2000000 gives 1000000. Text without a leading number also gives 0.
  int fresh = parsed < 0 ? 0 : (parsed > 1000000 ? 1000000 : static_cast<int>(parsed));
  int expected = -1;
  // If several threads get here together, the first one stores its value and the others return
  // that one after the reload.
  g_invalid_msg_level.compare_exchange_strong(expected, fresh);
  return g_invalid_msg_level.load();
}

void destroy(LDAPMessage *msg) {
  fber_free(msg->msg_ber);
  msg->msg_ber = nullptr;
  std::memcpy(msg->msg_eyecatcher, LDAP_DEAD_EYECATCHER, 7);
  free(msg);
}

bool single(const LDAPMessage *msg) { return (msg->msg_flags & LDAP_MSGF_SINGLE) != 0; }

// Whether msg is linked into row's chain (it may also stand alone, e.g. a
// result built for a request, or have left the row already).
bool in_row_chain(const LDAPMsgTableRow *row, const LDAPMessage *msg) {
  if (row->mr_head == nullptr) return false;
  // Only the neighbouring links are looked at, with no walk along the chain. The head must have no
  // predecessor, and another message must be the one its predecessor points to.
  if (msg == row->mr_head) return msg->msg_prev == nullptr;
  return msg->msg_prev != nullptr && msg->msg_prev->msg_next == msg;
}

bool chain_contains(const LDAPMessage *from, const LDAPMessage *wanted) {
  for (const LDAPMessage *m = from; m != nullptr; m = m->msg_next)
    if (m == wanted) return true;
  return false;
}

// Takes msg out of the row: alone when it was handed out singly, else with
// everything after it. Returns the type the free will report.
uint32_t detach_from_row(LDAPMsgTableRow *row, LDAPMessage *msg) {
  // With A, B, C in the row, detaching a single B links A to C and returns B's type. If B is not
  // single, B and C leave together, A becomes the tail and C's type is returned. The caller holds
  // the table lock.
  uint32_t type;
  LDAPMessage *prev = msg->msg_prev;
  if (single(msg)) {
    LDAPMessage *next = msg->msg_next;
    if (prev != nullptr)
      prev->msg_next = next;
    else {
      LDAP_TRACE(LDAP_DBG_API, "ldap_msgfree_direct: removing head message\n");
      row->mr_head = next;
    }
    if (next != nullptr)
      next->msg_prev = prev;
    else
      row->mr_tail = prev;
    // The unread pointer moves on to the successor, as the detached message is about to be freed.
    if (row->mr_unread == msg) row->mr_unread = next;
    type = msg->msg_type;
    // Cuts the link so that free_msg with all == 1 stops after this message.
    msg->msg_next = nullptr;
  } else {
    // Read before the tail changes: the old tail is the last message of the part being cut off.
    type = row->mr_tail->msg_type;
    // The unread message may lie anywhere in the part that leaves, so that whole part is searched.
    if (row->mr_unread != nullptr && chain_contains(msg, row->mr_unread)) row->mr_unread = nullptr;
    if (prev != nullptr) {
      prev->msg_next = nullptr;
      row->mr_tail = prev;
    } else {
      LDAP_TRACE(LDAP_DBG_API, "ldap_msgfree_direct: removing head message\n");
      row->mr_head = nullptr;
      row->mr_tail = nullptr;
    }
  }
  msg->msg_prev = nullptr;
  return type;
}

// A message no row knows (cut loose by a table free, or never stored).
int free_unattached(LDAPMessage *msg) {
  int type;
  if (single(msg)) {
    // Keeps free_msg from running on into messages that were not handed out with this one.
    msg->msg_next = nullptr;
    type = static_cast<int>(msg->msg_type);
  } else {
    // There is no row tail to ask here, so the last message is found by walking, before anything
    // is freed.
    type = static_cast<int>(ldap_chain_last(msg)->msg_type);
  }
  msg->msg_prev = nullptr;
  free_msg(msg, 1);
  return type;
}

}  // namespace

extern "C" {

LDAPMessage *ldap_msginit(LDAPConn *lc) {
  // Zeroed memory gives null links and no flags, so a new message starts unlinked and not single.
  auto *msg = static_cast<LDAPMessage *>(calloc(1, sizeof(LDAPMessage)));
  if (msg == nullptr) return nullptr;
  msg->msg_type = LBER_SEQUENCE;
  msg->msg_conn = lc;
  std::memcpy(msg->msg_eyecatcher, LDAP_MSG_EYECATCHER, LDAP_EYECATCHER_LEN);
  return msg;
}

int ldap_validate_msg(LDAPMessage *msg) {
  if (msg == nullptr) return 0;
  if (std::memcmp(msg->msg_eyecatcher, LDAP_MSG_EYECATCHER, LDAP_EYECATCHER_LEN) == 0) return 1;
  uint32_t word;
  // Copied out as a word for the trace, which avoids reading the eyecatcher through a pointer of
  // another type.
  std::memcpy(&word, msg->msg_eyecatcher, sizeof word);
  LDAP_TRACE(LDAP_DBG_ERROR, "ERROR: EYECATCHER INVALID msg(%p)  [%lX]\n", static_cast<void *>(msg),
             static_cast<unsigned long>(word));
  if (invalid_msg_level() > 0) abort();
  return 0;
}

}  // extern "C"

namespace dz {

// Only all == 1 frees the rest of the chain; with another value the successor is checked and
// traced but left alone.
void free_msg(LDAPMessage *msg, int all) {
  LDAP_TRACE(LDAP_DBG_API, "free_msg: msg(%p), all(%d)\n", static_cast<void *>(msg), all);
  if (!ldap_validate_msg(msg)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: free_msg invalid parm: %p\n", static_cast<void *>(msg));
    return;
  }
  // Saved first, because destroy releases the memory that holds the link.
  LDAPMessage *next = msg->msg_next;
  destroy(msg);
  if (all == 1) {
    while (next != nullptr) {
      // Each successor is checked before its link is followed. A bad one ends the walk, and
      // neither it nor what lies behind it is freed.
      if (!ldap_validate_msg(next)) {
        LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_msgfree:2 invalid msg in list: %p\n", static_cast<void *>(next));
        break;
      }
      LDAPMessage *after = next->msg_next;
      destroy(next);
      next = after;
    }
  } else if (next != nullptr && !ldap_validate_msg(next)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_msgfree:3 invalid msg in list: %p\n", static_cast<void *>(next));
  }
}

}  // namespace dz

extern "C" {

int ldap_msgfree_direct(LDAPMessage *msg) {
  if (!ldap_validate_msg(msg)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_msgfree_direct invalid parm: %p\n", static_cast<void *>(msg));
    return 0;
  }
  // Without a connection there is no table, hence no row to detach from and no lock to take.
  if (msg->msg_conn == nullptr) return free_unattached(msg);
  LDAPMsgTable *table = msg->msg_conn->lconn_table;
  if (table == nullptr) return 0;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  // The row may only be changed under the lock, so without it the message stays where it is.
  if (!guard.locked()) return 0;

  int id = msg->msg_id;
  LDAPMsgTableRow *row = dz::stored_row(table, id);
  if (row == nullptr || !in_row_chain(row, msg)) {
    guard.unlock();
    return free_unattached(msg);
  }
  int type = static_cast<int>(detach_from_row(row, msg));
  // Tested after detaching, so mr_head shows what is left. A row not marked complete is kept even
  // when empty, so freeing the only message received so far does not release the ID. A complete
  // row goes once it is empty, or at once when mr_referr is set.
  if ((row->mr_flags & LDAP_ROW_COMPLETE) && (row->mr_head == nullptr || row->mr_referr != 0))
    ldap_msg_table_release_msgid_direct(table, id);
  // The detached messages can no longer be reached through the row, so freeing them does not need
  // the lock.
  guard.unlock();
  free_msg(msg, 1);
  return type;
}

int ldap_msgfree(LDAPMessage *msg) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_msgfree entered, msg=%p\n", static_cast<void *>(msg));
  if (msg == nullptr) return 0;
  if (!ldap_validate_msg(msg)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_msgfree invalid parm: %p\n", static_cast<void *>(msg));
    return 0;
  }
  if (msg->msg_conn == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_msgfree: server pointer NULL\n");
    return free_unattached(msg);
  }
  // Fetched before the free, since ldap_end_operation needs the handle when the message no longer
  // exists.
  LDAP *ld = msg->msg_conn->lconn_ld;
  if (ld == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_msgfree: ld pointer NULL\n");
    return 0;
  }
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return 0;
  int type = ldap_msgfree_direct(msg);
  ldap_end_operation(ld);
  return type;
}

// Search entries, search references and intermediate responses give 0, because more messages
// follow them for the same request.
int ldap_is_final_type(uint32_t type) {
  switch (type) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case LDAP_RES_MODRDN:
    case LDAP_RES_COMPARE:
    case LDAP_RES_EXTENDED:
      return 1;
    default:
      return 0;
  }
}

int ldap_is_response_type(uint32_t type) {
  // The tag is made of application class 0x40, constructed bit 0x20 and number 25 (0x19), which
  // add up to 0x79.
  constexpr uint32_t kIntermediateResponse = 0x79;
  return ldap_is_final_type(type) || type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE ||
         type == kIntermediateResponse;
}

}  // extern "C"

namespace dz {

int is_last_msg(LDAPMessage *msg) {
  if (msg == nullptr) return 0;
  int last = ldap_is_final_type(msg->msg_type);
  if (last)
    LDAP_TRACE(LDAP_DBG_API, "is_last_msg: returning TRUE, msgid=%d\n", msg->msg_id);
  else
    LDAP_TRACE(LDAP_DBG_API, "is_last_msg: returning FALSE, msgid=%d\n", msg->msg_id);
  return last;
}

}  // namespace dz

extern "C" {

void ldap_msg_release_msgid(LDAPMessage *request) {
  if (request == nullptr || request->msg_conn == nullptr) return;
  ldap_msg_table_release_msgid(request->msg_conn->lconn_table, request->msg_id);
}

// A single message may still be linked to a successor in its row; that link is hidden here. msg
// must not be null.
LDAPMessage *ldap_chain_next(const LDAPMessage *msg) { return single(msg) ? nullptr : msg->msg_next; }

LDAPMessage *ldap_chain_last(LDAPMessage *msg) {
  while (LDAPMessage *next = ldap_chain_next(msg)) msg = next;
  return msg;
}

/* ---- walking the chain ---- */

int ldap_msgid(LDAPMessage *msg) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_msgid: msg(%p)\n", static_cast<void *>(msg));
  return ldap_validate_msg(msg) ? msg->msg_id : -1;
}

// An invalid message gives 0 here, whereas ldap_msgid gives -1.
int ldap_msgtype(LDAPMessage *msg) { return ldap_validate_msg(msg) ? static_cast<int>(msg->msg_type) : 0; }

// The chain's first message is the chain pointer itself, so the only work is resetting the
// handle's error.
LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *chain) {
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  return chain;
}

LDAPMessage *ldap_next_message_direct(LDAP *ld, LDAPMessage *msg) {
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  return msg == nullptr ? nullptr : ldap_chain_next(msg);
}

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_first_message: ld(%p) res(%p)\n", static_cast<void *>(ld),
             static_cast<void *>(chain));
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  LDAPMessage *result = nullptr;
  // A null chain is accepted as an empty result and still resets the error. An invalid one skips
  // the direct call and returns null.
  if (chain == nullptr || ldap_validate_msg(chain)) result = ldap_first_message_direct(ld, chain);
  LDAP_TRACE(LDAP_DBG_API, "ldap_first_message: returning (%p)\n", static_cast<void *>(result));
  ldap_end_operation(ld);
  return result;
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_next_message: ld(%p) msg(%p)\n", static_cast<void *>(ld),
             static_cast<void *>(msg));
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_next_message invalid ld: %p\n", static_cast<void *>(ld));
    return nullptr;
  }
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  LDAPMessage *result = nullptr;
  // Unlike in ldap_first_message, null fails the check here and is traced as invalid.
  if (!ldap_validate_msg(msg))
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_next_message invalid parm: %p\n", static_cast<void *>(msg));
  else
    result = ldap_next_message_direct(ld, msg);
  LDAP_TRACE(LDAP_DBG_API, "ldap_next_message: returning (%p)\n", static_cast<void *>(result));
  ldap_end_operation(ld);
  return result;
}

// Returns -1 when the operation can't start or the chain is invalid, and 0 for a null chain.
int ldap_count_messages(LDAP *ld, LDAPMessage *chain) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_count_messages: ld(%p) res(%p)\n", static_cast<void *>(ld),
             static_cast<void *>(chain));
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return -1;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  int count = 0;
  if (chain != nullptr && !ldap_validate_msg(chain)) {
    count = -1;
  } else {
    // Steps by the walking rule, so a single message counts as 1 even with others linked behind
    // it.
    for (LDAPMessage *m = chain; m != nullptr; m = ldap_chain_next(m)) count++;
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_count_messages: returning (%d)\n", count);
  ldap_end_operation(ld);
  return count;
}

}  // extern "C"
