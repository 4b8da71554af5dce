// Sending requests: store the request in its row, open the connection on
// first use, write with non-blocking flushes and writability waits.
#include "libldap/ldap_request.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <poll.h>

#include "liblber/fber_io.h"
#include "libdebug/debug.h"
#include "libldap/ldap_clientosutils.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_table.h"
#include "platform/env.h"

namespace {

// Requests go out in three steps: ldap_request_start creates a message with a reserved id, the
// caller encodes the body, and ldap_request_send attaches it, stores it in its table row and
// writes it. The row is filled under the table lock, but the network write runs under the
// connection's write lock, where the first writer also opens the connection. A failed open or
// write marks the connection closed, so later writers fail early. Once sending fails, whether the
// row took the request decides how it is freed.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_request.cpp";

// Whole decimal number of seconds, else 0 (no override).
int parse_write_timeout(const std::optional<std::string> &value) {
  // strtol reports overflow only through errno, so it is cleared first. "30" gives 30, while
  // "30s", "0" and "-5" give 0. A value that fits a long but not an int is cut to INT_MAX.
  if (!value || value->empty()) return 0;
  errno = 0;
  char *end = nullptr;
  long n = std::strtol(value->c_str(), &end, 10);
  if (errno != 0 || end == value->c_str() || *end != '\0' || n < 1) return 0;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Closes the connection as well as reporting the code, because a flush may have stopped partway
// and another request must not follow a truncated one on the same stream.
int fail_write(LDAP *ld, LDAPConn *lc, int code) {
  ldap_conn_mark_closed(lc);
  ldap_set_lderrno(ld, code, nullptr, nullptr);
  return code;
}

// Opens the connection under the write lock; on failure the connection is
// closed for good and its peer name forgotten.
int open_lazily(LDAP *ld, LDAPConn *lc) {
  const char *why = nullptr;
  int rc = open_ldap_connection_why(ld, lc, &why);
  if (rc == LDAP_SUCCESS) return LDAP_SUCCESS;
  LDAP_TRACE(LDAP_DBG_API, "ldap_write_msg: open_ldap_connection returned error!\n");
  free(lc->lconn_peer_host);
  // Cleared so that nothing later reads or frees the released name through the connection.
  lc->lconn_peer_host = nullptr;
  // Callers see two outcomes only: LDAP_CONNECT_ERROR passes through, every other failure becomes
  // LDAP_SERVER_DOWN.
  int code = rc == LDAP_CONNECT_ERROR ? LDAP_CONNECT_ERROR : LDAP_SERVER_DOWN;
  ldap_conn_mark_closed(lc);
  // The session error keeps the walk's reason for the caller (option 50).
  ldap_set_lderrno(ld, code, nullptr, why);
  return code;
}

// Flushes the request, waiting for writability whenever the socket is full.
int write_request(LDAP *ld, LDAPConn *lc, BerElement *ber, const struct timeval *timeout) {
  // A timeout (0) counts as failure just like an error (-1). The limit applies to each wait
  // afresh, so with 5 seconds a request that fills the socket twice may wait up to 15 seconds in
  // all.
  if (waitOnSocket(lc->lconn_sb.sb_sd, timeout) <= 0) return fail_write(ld, lc, LDAP_SERVER_DOWN);
  for (;;) {
    int rc = fber_flush_nb(&lc->lconn_sb, ber);
    if (rc == 0) return LDAP_SUCCESS;
    if (rc != FBER_WRITE_WOULDBLOCK) return fail_write(ld, lc, LDAP_SERVER_DOWN);
    if (waitOnSocket(lc->lconn_sb.sb_sd, timeout) <= 0) return fail_write(ld, lc, LDAP_SERVER_DOWN);
  }
}

}  // namespace

extern "C" {

int ldap_write_timeout_override(void) {
  // The static is initialised on the first call, so later changes to the environment variable have
  // no effect in this process.
  static const int seconds = parse_write_timeout(dz::platform::env_get("LDAP_LIB_WRITE_TIMEOUT"));
  return seconds;
}

}  // extern "C"

namespace dz {

// Returns a positive value when the poll reports the socket, 0 on timeout and -1 on failure.
int waitOnSocket(int sd, const struct timeval *timeout) {
  if (ldap_trace_socket_entry("waitOnSocket", sd) != 0) {
    LDAP_TRACE(LDAP_DBG_API, "waitOnSocket returning %d\n", -1);
    return -1;
  }
  // Declared outside the branch because use may point to it until the poll call below.
  struct timeval limit;
  const struct timeval *use = timeout;
  // The override wins over the caller's timeout, even a longer one or a null one.
  if (int seconds = ldap_write_timeout_override(); seconds >= 1) {
    limit.tv_sec = seconds;
    limit.tv_usec = 0;
    use = &limit;
    LDAP_TRACE(LDAP_DBG_API, "waitOnSocket: using timeout sec=%d\n", seconds);
  } else if (timeout != nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "waitOnSocket: using timeout sec=%d\n", static_cast<int>(timeout->tv_sec));
  } else {
    LDAP_TRACE(LDAP_DBG_API, "waitOnSocket: using NULL timeout.\n");
  }
  int rc = fber_poll_one(sd, POLLOUT, fber_timeout_ms(use), nullptr);
  if (rc < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - waitOnSocket: select failed errno %d\n", errno);
    rc = -1;
  } else if (rc == 0) {
    LDAP_TRACE(LDAP_DBG_CONN, "waitOnSocket: select timed out\n");
  } else {
    LDAP_TRACE(LDAP_DBG_CONN, "waitOnSocket: select rc=%d\n", rc);
  }
  LDAP_TRACE(LDAP_DBG_API, "waitOnSocket returning %d\n", rc);
  return rc;
}

}  // namespace dz

extern "C" {

int ldap_write_msg(LDAP *ld, LDAPMessage *req, const struct timeval *timeout) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_write_msg entered: ld=%p, lm=%p\n", static_cast<void *>(ld),
             static_cast<void *>(req));
  if (req == nullptr || req->msg_conn == nullptr) return LDAP_PARAM_ERROR;
  LDAPConn *lc = req->msg_conn;
  // Early exit without the lock; the state is checked again once the lock is held.
  if (ldap_conn_is_closed(lc)) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_write_msg: Socket connection was closed earlier\n");
    ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
    return LDAP_SERVER_DOWN;
  }
  if (LDAP_MUTEX_LOCK(&lc->lconn_write_lock) != LDAP_SUCCESS) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  int rc = LDAP_SUCCESS;
  // Tested under the write lock, so two writers on a new connection cannot both open it.
  if (!ldap_conn_is_connected(lc)) rc = open_lazily(ld, lc);
  // Another writer may have failed on it while this one waited for the lock.
  if (rc == LDAP_SUCCESS && ldap_conn_is_closed(lc)) rc = fail_write(ld, lc, LDAP_SERVER_DOWN);
  if (rc == LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_write_msg: connected to host\n");
    // The lock stays held through every wait, which keeps the bytes of two requests from mixing;
    // other writers on this connection block meanwhile.
    rc = write_request(ld, lc, req->msg_ber, timeout);
  }
  LDAP_MUTEX_UNLOCK(&lc->lconn_write_lock);
  LDAP_TRACE(LDAP_DBG_API, "ldap_write_msg: returning %d\n", rc);
  return rc;
}

// Sets *stored to 1 once the row holds the request, even if the write then fails; the caller needs
// this to choose how to clean up.
int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *req, int *stored,
                                const struct timeval *timeout) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_send_message entered: table=%p msg=%p msgid=%d\n",
             static_cast<void *>(table), static_cast<void *>(req), req ? req->msg_id : -1);
  if (stored != nullptr) *stored = 0;
  if (table == nullptr || req == nullptr) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
  }
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  if (LDAP_MUTEX_LOCK(&table->mt_lock) != LDAP_SUCCESS) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  int id = req->msg_id;
  LDAPMsgTableRow *row = id > 0 ? dz::stored_row(table, id) : nullptr;
  // The row must be reserved and still without a request, so an earlier request is never
  // overwritten.
  bool usable = row != nullptr && (row->mr_flags & LDAP_ROW_INUSE) && row->mr_request == nullptr;
  if (usable) {
    row->mr_request = req;
    if (stored != nullptr) *stored = 1;
  }
  // Released before the write, which may block for long. The request is already in its row by
  // then, so a quick response finds it there.
  LDAP_MUTEX_UNLOCK(&table->mt_lock);
  if (!usable) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
  }
  int rc = ldap_write_msg(ld, req, timeout);
  if (rc == LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_msg_table_send_message: returning rc=%d\n", rc);
    return rc;
  }
  // The row still holds the request on this path; ldap_request_send releases it.
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_msg_table_send_message: failed to send request message, rc=%d, removing request msg from table\n",
             rc);
  return rc;
}

int ldap_request_start(LDAP *ld, const char *who, LDAPMessage **out) {
  if (out == nullptr) return LDAP_PARAM_ERROR;
  *out = nullptr;
  LDAPConn *lc = get_default_connection(ld);
  if (lc == nullptr || lc->lconn_table == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "%s: NULL server connection\n", who ? who : "ldap_request_start");
    ldap_set_lderrno(ld, LDAP_ENCODING_ERROR, nullptr, nullptr);
    return LDAP_ENCODING_ERROR;
  }
  LDAPMessage *msg = ldap_msginit(lc);
  if (msg == nullptr) {
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return LDAP_NO_MEMORY;
  }
  int id = ldap_msg_table_get_next_msgid(lc->lconn_table);
  if (id < 0) {
    // No id has been reserved yet, so only the message itself is freed.
    free_msg(msg, 0);
    ldap_set_lderrno(ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
    return LDAP_LOCAL_ERROR;
  }
  msg->msg_id = id;
  *out = msg;
  return LDAP_SUCCESS;
}

// For a request that no row holds. A stored one is freed together with its row, and freeing it
// here too would release it twice.
void ldap_request_abandon(LDAPMessage *req) {
  if (req == nullptr) return;
  if (req->msg_conn != nullptr) ldap_msg_table_release_msgid(req->msg_conn->lconn_table, req->msg_id);
  free_msg(req, 0);
}

// Takes over req and ber whatever the outcome: on success the request stays in its row, on failure
// both are disposed of here.
int ldap_request_send(LDAP *ld, LDAPMessage *req, ber_tag_t type, BerElement *ber,
                      const struct timeval *timeout) {
  if (req == nullptr || req->msg_conn == nullptr) {
    // ber is not attached to the request yet, so it has to be freed separately.
    fber_free(ber);
    if (req != nullptr) free_msg(req, 0);
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    return LDAP_PARAM_ERROR;
  }
  req->msg_type = type;
  req->msg_ber = ber;
  LDAPMsgTable *table = req->msg_conn->lconn_table;
  int stored = 0;
  int rc = ldap_msg_table_send_message(table, ld, req, &stored, timeout);
  if (rc == LDAP_SUCCESS) return rc;
  if (stored) {
    ldap_msg_table_release_msgid(table, req->msg_id);  // frees the request with the row
  } else {
    ldap_request_abandon(req);
  }
  // Every failure of the send set the session error, with its text where
  // there is one (a connection walk's reason): keep it.
  if (ldap_get_lderrno_direct(ld) != rc) ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

}  // extern "C"
