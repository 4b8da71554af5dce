// Reading the socket: one message per read_one, kept as the table's partial
// message until it is whole, its envelope checked, unsolicited notices
// consumed, the rest queued for the rows (take_message).
#include "libldap/ldap_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "liblber/ber_int.h"
#include "liblber/fber_io.h"
#include "liblber/fber_time.h"
#include "libdebug/debug.h"
#include "libldap/ldap_clientosutils.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_queue.h"
#include "libldap/ldap_result_int.h"
#include "libldap/ldap_table.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_result_read.cpp";
constexpr char kNoticeOfDisconnection[] = "1.3.6.1.4.1.1466.20036";

using dz::ber::Deadline;

/* ---- one message from the socket ---- */

// The session's UTF-8 switch and protocol version, which every message's
// element decodes with. False when the session cannot be locked.
bool session_settings(LDAP *ld, ber_uint_t *utf8, ber_int_t *version) {
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) return false;
  *utf8 = static_cast<ber_uint_t>(ld->ld_utf8);
  *version = ld->ld_version;
  return true;
}

// Keeps what a timed-out read got of a message for the next read (the
// bytes are gone from the socket). True when there was nothing to keep or
// it is kept in the table's partial message.
bool hold_partial(LDAPConn *lc, BerElement *reader) {
  LDAPMsgTable *table = lc->lconn_table;
  if (table->mt_partial_cnt == 0 && reader->ber_tag == LBER_DEFAULT) return true;
  LDAPMessage *msg = ldap_msginit(lc);
  BerElement *ber = msg != nullptr ? fber_alloc_sized(0) : nullptr;
  if (ber == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: Failed with memory error\n");
    free(msg);
    return false;
  }
  *ber = *reader;  // a reader owns nothing but its block, which moves along
  ber->ber_owns = 0;
  ber->ber_no_xlate = nullptr;
  ber->ber_version = nullptr;
  reader->ber_heap = nullptr;
  msg->msg_ber = ber;
  table->mt_partial = msg;
  return true;
}

// What a message's element decodes with, taken before its read.
struct Settings {
  ber_uint_t utf8 = 0;
  ber_int_t version = 0;
};

// The message of a PDU read whole: one block with the contents, else (a
// half message held by an element of its own) the held message itself.
LDAPMessage *finish_message(LDAP *ld, LDAPConn *lc, LDAPMessage *held, BerElement *reader, const Settings &set) {
  LDAPMessage *msg = dz::adopt_read_message(lc, reader);
  if (msg == nullptr) {
    if (held == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: Failed to alloc memory\n");
      ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
      return nullptr;
    }
    msg = held;
  } else if (held != nullptr) {
    free_msg(held, 0);  // its element gave the contents up
  }
  fber_set_session_copies(msg->msg_ber, set.utf8, set.version);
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

}  // namespace

namespace dz::ldap::result {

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
  // Taken before anything is read, so that a failure loses no response.
  Settings set;
  if (!session_settings(ld, &set.utf8, &set.version)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_msg: Failed to alloc memory\n");
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return -1;
  }
  // A fresh message is read on the stack: it needs a heap block of its own
  // only when a time-out cuts it in two.
  berelement local;
  dz::fber_init_embedded(&local);
  LDAPMessage *held = table->mt_partial;
  BerElement *reader = held != nullptr ? held->msg_ber : &local;
  __atomic_store_n(&lc->lconn_reader, ldap_thread_id(), __ATOMIC_RELAXED);
  int w = wait_for_message(lc, reader, timeout);
  __atomic_store_n(&lc->lconn_reader, 0u, __ATOMIC_RELAXED);
  int rc;
  if (w == LDAP_WAIT_TIMEOUT) {
    if (held == nullptr && !hold_partial(lc, &local)) {
      // What was read of the message is lost: the stream cannot be framed.
      dz::fber_release_parts(&local);
      table->mt_partial_cnt = 0;
      ldap_conn_mark_closed(lc);
      ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
      return -1;
    }
    ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
    return 0;
  }
  if (w == LDAP_WAIT_MESSAGE) {
    LDAPMessage *msg = finish_message(ld, lc, held, reader, set);
    dz::fber_release_parts(&local);
    table->mt_partial = nullptr;
    table->mt_partial_cnt = 0;
    if (msg == nullptr) return -1;
    rc = take_message(ld, lc, msg);
  } else {
    dz::fber_release_parts(&local);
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

}  // namespace dz::ldap::result

namespace {

using dz::ldap::result::read_one;

// ldap_get_msg with the read lock already held; releases it.
int get_msg_locked(LDAP *ld, LDAPConn *lc, const struct timeval *timeout) {
  int rc = read_one(ld, lc, timeout);
  ldap_conn_read_unlock(lc);
  return rc;
}

}  // namespace

extern "C" {

using dz::ldap::result::lock_failed;

}  // extern "C"

namespace dz {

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
    int rc = dz::fber_get_next_nb_front(sb, ber, &lc->lconn_table->mt_partial_cnt, dz::read_message_front());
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

}  // namespace dz

extern "C" {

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

}  // extern "C"
