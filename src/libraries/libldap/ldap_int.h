// Internal structures of the LDAP library: the session, its connections,
// their message tables and the messages. Shared by the session code and the
// protocol engine (sending, reading, connections, referrals).
//
// Locks, and what they guard:
//   ld_lock         options, ld_active_ops, ld_unbinding, rebind proc, bind record,
//                   ld_last_walk
//   ld_conn_lock    the ld_servers list
//   ld_error_lock   additions to ld_errors (a thread reads its own record without it)
//   ld_thread_lock  ld_thread_conns
//   lconn_ctrl_lock lconn_bind_ctrls
//   lconn_read_lock socket reads (one reader at a time)
//   lconn_write_lock socket writes (one request at a time)
//   mt_lock         rows, mt_stored, mt_free, mt_size, mt_lastid, mt_lastany,
//                   partial read, the waiter list
//   mt_qlock        the arrival queue
// Order: ld_lock before ld_error_lock, ld_thread_lock and lconn_ctrl_lock;
// mt_lock before mt_qlock; lconn_read_lock before mt_qlock; never
// lconn_read_lock while holding mt_lock; one table lock at a time.
#ifndef DZ_LIBLDAP_LDAP_INT_H
#define DZ_LIBLDAP_LDAP_INT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "didizuvo/ldap.h"
#include "liblber/ber_int.h"
#include "liblber/sockbuf.h"
#include "pthread/pthread_layer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldapconn LDAPConn;
typedef struct ldap_msg_table LDAPMsgTable;
typedef struct ldap_msg_table_row LDAPMsgTableRow;
struct ldap_conn_walk; /* ldap_conn_walk.h */

#define LDAP_HANDLE_EYECATCHER "LDAP HDL"
#define LDAP_MSG_EYECATCHER    "EYEALIVE"
#define LDAP_DEAD_EYECATCHER   "EYEDEAD" /* written over the first seven bytes */
#define LDAP_EYECATCHER_LEN    8

/* ld_options bits. */
#define LDAP_BITOPT_REFERRALS 0x02
#define LDAP_BITOPT_RESTART   0x04

/* msg_flags: handed out alone by ldap_result(LDAP_MSG_ANY), freed alone. */
#define LDAP_MSGF_SINGLE 0x2u

/* Row flags. */
#define LDAP_ROW_INUSE      0x01u /* message ID allocated */
#define LDAP_ROW_COMPLETE   0x02u /* final response is in the chain */
#define LDAP_ROW_REFSET     0x04u /* referral settings captured */
#define LDAP_ROW_CHASE      0x08u /* chase referrals for this row */
#define LDAP_ROW_RELEASE    0x20u /* release as soon as complete */
#define LDAP_ROW_WHOLE      0x40u /* read with LDAP_MSG_ALL: wake its sleeper only when complete */
#define LDAP_ROW_READER     0x80u /* its owner keeps the socket between two reads of its entries */

#define LDAP_DEFAULT_TABLE_ROWS  256
#define LDAP_REFERRAL_TABLE_ROWS 8
#define LDAP_TABLE_GROWTH        256
#define LDAP_MAX_TBL_SIZE        65536

#define LDAP_DEFAULT_REFHOPLIMIT 10

/* Per-thread error record of a session (newest first). */
typedef struct ldap_thread_error {
  uint32_t te_thread;
  int te_code;
  int te_ext_error;
  char *te_matched;
  char *te_text;
  struct ldap_thread_error *te_next;
} LDAPThreadError;

/* Per-thread connection binding (only while a referral bind runs). */
typedef struct ldap_thread_conn {
  uint32_t tc_thread;
  LDAPConn *tc_conn;
  struct ldap_thread_conn *tc_next;
  struct ldap_thread_conn *tc_prev;
} LDAPThreadConn;

/* One connection of a session to one server. */
struct ldapconn {
  char *lconn_host;      /* host list or host name, "localhost" when none */
  char *lconn_peer_host; /* name of the server actually connected */
  int lconn_port;        /* host byte order */
  Sockbuf lconn_sb;
  int lconn_connected;   /* set by open_ldap_connection */
  LDAPMsgTable *lconn_table;
  dzpt_mutex_t lconn_ctrl_lock;
  dzpt_mutex_t lconn_read_lock;
  dzpt_mutex_t lconn_write_lock;
  uint32_t lconn_reader; /* thread reading the socket, 0 when none */
  LDAPConn *lconn_next;  /* next connection in ld_servers */
  LDAPControl **lconn_bind_ctrls;
  LDAP *lconn_ld;
  struct ldap_pblock *lconn_pblock; /* plug-in parameter block, or NULL */
  int lconn_closed;      /* a read or write failed */
};

/* One session. The eyecatcher must stay the first field. */
struct ldap {
  char ld_eyecatcher[LDAP_EYECATCHER_LEN];
  char *ld_sasl_mech;
  int ld_bind_method;
  struct berval *ld_sasl_cred;
  int ld_version;
  int ld_timelimit;
  int ld_sizelimit;
  int ld_deref;
  unsigned char ld_options;
  uint32_t ld_active_ops;
  int ld_refhoplimit;
  LDAPControl **ld_sctrls;
  LDAPControl **ld_cctrls;
  LDAPConn *ld_defconn;
  LDAPConn *ld_servers;
  dzpt_mutex_t ld_lock;
  dzpt_mutex_t ld_conn_lock;
  dzpt_mutex_t ld_error_lock;
  dzpt_cond_t ld_op_cond;
  int ld_utf8;
  LDAP_REBIND_PROC *ld_rebind_proc;
  int ld_unbinding;
  char *ssl_cert_label;
  int ld_ssl_enabled;
  void *ld_ssl_env_ref;
  char *ld_ssl_cipher;
  char *ld_ssl_cipher_ex;
  char *ld_ssl_protocol;
  int ld_opt52;
  int ld_ssl_timeout;
  LDAPThreadError *ld_errors;
  dzpt_mutex_t ld_thread_lock;
  LDAPThreadConn *ld_thread_conns;
  int ld_opt54;
  int ld_opt55;
  char *ld_defhost;
  int ld_defport;
  struct timeval *ld_conn_timeout;
  unsigned ld_locks_made; /* LDAP_LOCK_* bits: which locks exist */
  struct ldap_conn_walk *ld_last_walk; /* what the last host-list walk tried (ld_lock) */
};

#define LDAP_LOCK_LD     0x01u
#define LDAP_LOCK_CONN   0x02u
#define LDAP_LOCK_ERROR  0x04u
#define LDAP_LOCK_OPCOND 0x08u
#define LDAP_LOCK_THREAD 0x10u

/* One request or response PDU. */
struct ldapmsg {
  int32_t msg_id;
  uint32_t msg_type;
  uint32_t msg_flags;
  BerElement *msg_ber;
  LDAPConn *msg_conn;
  LDAPMessage *msg_next;
  LDAPMessage *msg_prev;
  char msg_eyecatcher[LDAP_EYECATCHER_LEN];
};

/* Link between a referral row and the row it is chased for. */
typedef struct ldap_row_ref {
  LDAPMsgTable *rr_table;
  int32_t rr_msgid;
  LDAPMessage *rr_refmsg; /* child links only: the response that referred */
} LDAPRowRef;

/* A thread asleep in ldap_msg_table_get_message until row rw_msgid has a
 * response, or until it is to read the socket for the others. It lives on
 * that thread's stack and is linked into the table's list (under mt_lock)
 * only while the thread sleeps. */
typedef struct ldap_row_waiter {
  struct ldap_row_waiter *rw_next;
  struct ldap_row_waiter *rw_prev;
  int32_t rw_msgid;
  uint32_t rw_woken;        /* 0 asleep, else why it was woken */
  dzpt_cond_t rw_cond;      /* waited on with mt_lock */
} LDAPRowWaiter;

struct ldap_msg_table_row {
  uint32_t mr_owner;        /* thread reading this row, 0 = none */
  LDAPMessage *mr_request;
  LDAPMessage *mr_head;
  LDAPMessage *mr_tail;
  LDAPMessage *mr_unread;   /* first response not yet handed out */
  uint32_t mr_flags;
  int32_t mr_hoplimit;
  LDAPRowRef *mr_parent;
  LDAPRowRef *mr_child;
  char *mr_reftext;         /* referrals that could not be followed */
  uint32_t mr_referr;
  LDAPMessage *mr_saved;    /* result held back by referral chasing */
};

/* Rows move when the table grows: never keep a row pointer across a release
 * of mt_lock; index the rows by message ID again after re-taking it.
 * mt_size rows exist logically, but only the first mt_stored have memory
 * (grown as IDs are handed out); the rest have never been used and read as
 * free rows. Reach rows only through dz::stored_row and dz::row_view. */
struct ldap_msg_table {
  LDAPMsgTableRow *mt_rows;
  uint32_t mt_stored;       /* rows backed by mt_rows, at most mt_size */
  LDAPConn *mt_conn;
  dzpt_mutex_t mt_lock;
  int32_t mt_free;          /* rows not in use, row 0 included */
  uint32_t mt_size;
  LDAPMessage *mt_qhead;    /* arrival queue, linked through msg_next */
  LDAPMessage *mt_qtail;
  dzpt_mutex_t mt_qlock;
  int32_t mt_lastid;
  int32_t mt_lastany;
  LDAPMessage *mt_partial;  /* response being assembled from the socket */
  uint32_t mt_partial_cnt;  /* its read counter */
  dzpt_cond_t mt_cond;      /* signalled on every release */
  LDAPRowWaiter *mt_waiters;     /* threads asleep, oldest first */
  LDAPRowWaiter *mt_waiters_tail;
};

/* ---- helpers shared by the library's modules ---- */

/* The calling thread's operating-system ID (never 0). */
uint32_t ldap_thread_id(void);

/* Lock / unlock with the library's trace on failure; lock gives 0 or
 * LDAP_COULD_NOT_LOCK. `file` is the source path shown in the trace. */
int ldap_mutex_lock_at(dzpt_mutex_t *m, const char *file, int line);
void ldap_mutex_unlock_at(dzpt_mutex_t *m, const char *file, int line);
/* Creates a mutex and traces it at the mutex level; 0 or the errno value. */
int ldap_mutex_init_at(dzpt_mutex_t *m, const char *file, int line);
int ldap_cond_init_at(dzpt_cond_t *c, const char *file, int line);
#define LDAP_MUTEX_LOCK(m)   ldap_mutex_lock_at((m), kSourcePath, __LINE__)
#define LDAP_MUTEX_UNLOCK(m) ldap_mutex_unlock_at((m), kSourcePath, __LINE__)
#define LDAP_MUTEX_INIT(m)   ldap_mutex_init_at((m), kSourcePath, __LINE__)
#define LDAP_COND_INIT(c)    ldap_cond_init_at((c), kSourcePath, __LINE__)

/* malloc'd copy of s, NULL for NULL (or when memory is short). */
char *ldap_strdup(const char *s);

/* ---- calls into the connection and SSL layers ----
 * The session code calls these; the connection layer (ldap_connect) and the
 * SSL layer (ldap_ssl.cpp) provide them. */

/* Connection layer: closes the SSL layer and the socket of a record that
 * was connected, and frees the socket buffer's read buffer. */
void ldap_close_connection_io(LDAPConn *lc);

#ifdef __cplusplus
}

#include <atomic>

namespace dz {
/* SSL layer: reads options 56, 57, 64, 65, 66 and the negotiated protocol
 * and cipher (the caller holds ld_lock). 0 or an LDAP result code. */
int ldap_ssl_get_session_option(LDAP *ld, int option, void *outvalue);
/* SSL layer: drops the session's reference to its SSL environment. */
void ldap_ssl_env_release(void *env_ref);

// A decoding view of a message's element: shares its bytes, has its own
// position, so the message is not disturbed. Never freed. False when the
// message holds no element.
inline bool ldap_msg_view(const LDAPMessage *msg, BerElement *view) {
  if (msg->msg_ber == nullptr) return false;
  *view = *msg->msg_ber;
  return true;
}

/* Connection layer: walks lc's host list until one host connects; sets
 * lconn_connected. 0 or an LDAP result code. */
int open_ldap_connection(LDAP *ld, LDAPConn *lc);
/* Connection layer: the connection the calling thread's operations use
 * (its ld_thread_conns entry, else ld_defconn). Readers of ld_thread_conns
 * without ld_thread_lock load it atomically; writers store it atomically
 * under the lock. */
LDAPConn *get_default_connection(LDAP *ld);

}  // namespace dz

namespace dz {

// What a row that has never been used reads as.
inline constexpr LDAPMsgTableRow kUnusedRow{};

// Row msgid for changing it (caller holds mt_lock); null when the row has
// never been used or msgid is outside the table: such a row is not in use.
inline LDAPMsgTableRow *stored_row(LDAPMsgTable *t, int msgid) {
  return msgid >= 0 && static_cast<uint32_t>(msgid) < t->mt_stored ? &t->mt_rows[msgid] : nullptr;
}

// Row msgid for reading (caller holds mt_lock); a row that has never been
// used, or an ID outside the table, reads as a free row.
inline const LDAPMsgTableRow &row_view(const LDAPMsgTable *t, int msgid) {
  return msgid >= 0 && static_cast<uint32_t>(msgid) < t->mt_stored ? t->mt_rows[msgid] : kUnusedRow;
}

}  // namespace dz

using dz::get_default_connection;
using dz::ldap_msg_view;
using dz::ldap_ssl_env_release;
using dz::ldap_ssl_get_session_option;
using dz::open_ldap_connection;

namespace dz::ldap {

// ld_active_ops and ld_unbinding are also read and changed outside ld_lock,
// by ldap_start_operation and ldap_end_operation; every access goes through
// these, sequentially consistent: an unbind that sets the mark and then
// counts, and an operation that counts itself in and then looks at the
// mark, never both miss each other.
inline std::atomic_ref<uint32_t> active_ops(LDAP *ld) { return std::atomic_ref<uint32_t>(ld->ld_active_ops); }
inline std::atomic_ref<int> unbinding_mark(LDAP *ld) { return std::atomic_ref<int>(ld->ld_unbinding); }

// The traces of a failed lock (giving LDAP_COULD_NOT_LOCK) and unlock, as
// ldap_mutex_lock_at and ldap_mutex_unlock_at write them.
int ldap_mutex_lock_failed(int rc, const char *file, int line);
void ldap_mutex_unlock_failed(int rc, const char *file, int line);

// Holds one of the library's mutexes until unlock() or the end of the
// scope, however it is left. Locking and unlocking go through
// ldap_mutex_lock_at / ldap_mutex_unlock_at, so a failure is traced with the
// caller's file and line as before and reads LDAP_COULD_NOT_LOCK (129).
// Made with LDAP_MUTEX_GUARD.
class MutexGuard {
 public:
  // The thread ID is looked up once for the lock and its unlock.
  MutexGuard(dzpt_mutex_t *m, const char *file, int line)
      : m_(m), file_(file), line_(line), self_(dz::pt::current_thread()), status_(lock()) {}
  ~MutexGuard() { unlock(); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;
  bool locked() const { return status_ == LDAP_SUCCESS && !released_; }
  // LDAP_SUCCESS, or LDAP_COULD_NOT_LOCK when the lock failed.
  int status() const { return status_; }
  // The calling thread's ID (ldap_thread_id's value), looked up already.
  uint32_t thread() const { return static_cast<uint32_t>(self_); }
  void unlock() {
    if (status_ == LDAP_SUCCESS && !released_) {
      int rc = dz::pt::mutex_unlock_as(m_, self_);
      if (rc != 0) ldap_mutex_unlock_failed(rc, file_, line_);
    }
    released_ = true;
  }

 private:
  int lock() {
    int rc = dz::pt::mutex_lock_as(m_, self_);
    return rc == 0 ? LDAP_SUCCESS : ldap_mutex_lock_failed(rc, file_, line_);
  }

  dzpt_mutex_t *m_;
  const char *file_;
  int line_;
  dzpt_t self_;
  int status_;
  bool released_ = false;
};

}  // namespace dz::ldap

/* Declares guard `name` holding mutex m (the file's kSourcePath and this
 * line go into a failure's trace). */
#define LDAP_MUTEX_GUARD(name, m) ::dz::ldap::MutexGuard name((m), kSourcePath, __LINE__)
#endif

#endif
