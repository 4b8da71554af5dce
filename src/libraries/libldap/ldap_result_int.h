// Internals the result reader's files share (ldap_result_read.cpp reads
// the socket, ldap_result_wait.cpp waits for a row, ldap_result.cpp hands
// results out). Not part of the public interface.
#ifndef DZ_LIBLDAP_LDAP_RESULT_INT_H
#define DZ_LIBLDAP_LDAP_RESULT_INT_H

#include "libldap/ldap_error.h"
#include "libldap/ldap_int.h"

namespace dz::ldap::result {

inline bool valid_row_id(const LDAPMsgTable *t, int msgid) {
  return msgid >= 0 && static_cast<uint32_t>(msgid) < t->mt_size;
}

// No request holds the row: released, or never handed out. Row 0 takes
// what answers no request (LDAP_RES_ANY) and is never allocated.
inline bool row_gone(const LDAPMsgTable *t, int msgid) {
  return msgid != 0 && !(row_view(t, msgid).mr_flags & LDAP_ROW_INUSE);
}

// The row's next unread response, which then counts as handed out.
inline LDAPMessage *take_unread(LDAPMsgTableRow *row) {
  LDAPMessage *m = row->mr_unread;
  if (m != nullptr) row->mr_unread = m->msg_next;
  return m;
}

// A lock taken by hand (handed across functions or re-taken in a loop)
// could not be had: the session error reads LDAP_COULD_NOT_LOCK.
inline int lock_failed(LDAP *ld) {
  ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
  return LDAP_COULD_NOT_LOCK;
}

// Reads one message with the connection's read lock held (ldap_result_read).
// The session error is set for every result but 1.
int read_one(LDAP *ld, LDAPConn *lc, const struct timeval *timeout);

}  // namespace dz::ldap::result

#endif
