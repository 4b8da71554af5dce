// Reading results: waiting for responses to a message ID, reading whole
// messages from the connection into the table's arrival queue, sorting them
// into their rows and handing them out one at a time or as a whole result.
// Whichever calling thread needs a response reads; there is no background
// reader. ldap_result itself is declared in didizuvo/ldap.h.
#ifndef DZ_LIBLDAP_LDAP_RESULT_H
#define DZ_LIBLDAP_LDAP_RESULT_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* wait_for_message results. */
#define LDAP_WAIT_MESSAGE  1   /* a whole message is in the element */
#define LDAP_WAIT_FAILED   (-1)
#define LDAP_WAIT_TIMEOUT  (-2)

/* ldap_get_msg results besides 1, 0 and -1. */
#define LDAP_GETMSG_NOTICE   (-3) /* a notice of disconnection was consumed */
#define LDAP_GETMSG_BAD_PDU  (-4) /* a whole PDU that is no response: session
                                     * error 84, closed */

/* ldap_result without the operation count. */
int ldap_result_int(LDAP *ld, int msgid, int all, const struct timeval *timeout, LDAPMessage **result);

/* Hands out the next response of row msgid (referrals offered to the
 * chaser when chase is 1) / the whole result once its final response is
 * in. Message type, 0 on time-out, -1 on error (session error set). */
int ldap_return_one_msg(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **result,
                        LDAPMsgTable *table, int *referr, int chase, int hoplimit);
int ldap_return_all_msgs(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **result,
                         LDAPMsgTable *table, int *referr, int chase, int hoplimit);

/* The next unread response of row *msgid, reading from the connection as
 * needed. Message type, 0 on time-out, -1 on error. */
int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *msgid, const struct timeval *timeout,
                               LDAPMessage **result);

/* Reads one whole message from lc into its table's arrival queue: 1 read
 * and queued, 0 time-out (the part read so far is kept), -1 failure (the
 * connection is marked closed), LDAP_GETMSG_NOTICE, LDAP_GETMSG_BAD_PDU,
 * LDAP_SERVER_DOWN when lc is closed or not connected. Takes lc's read
 * lock; never call it holding the table lock. */
int ldap_get_msg(LDAP *ld, LDAPConn *lc, const struct timeval *timeout);

/* Releases lc's read lock, moves what was read into the rows, wakes the
 * threads asleep on lc whose responses came and hands the socket to one of
 * the others (all of them when lc is closed). Whoever takes the read lock
 * must give it back this way. */
void ldap_conn_read_unlock(LDAPConn *lc);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Reads (more of) one message into ber with the read counter kept in lc's
 * table; waits for the socket at most *timeout. Caller holds the read lock. */
int wait_for_message(LDAPConn *lc, BerElement *ber, const struct timeval *timeout);

}  // namespace dz

using dz::wait_for_message;

#endif
