// The arrival queue of a message table: the socket reader appends whole
// responses; a thread holding the table lock moves them into their rows.
#ifndef DZ_LIBLDAP_LDAP_QUEUE_H
#define DZ_LIBLDAP_LDAP_QUEUE_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every queued response (table teardown). */
void ldap_queue_discard(LDAPMsgTable *table);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Appends a response just read (takes mt_qlock only). 0 or LDAP_COULD_NOT_LOCK
 * (the message is then the caller's). */
int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg);

/* Moves every queued response into its row in arrival order; responses that
 * cannot be stored are freed. Caller holds mt_lock. */
void flush_queue(LDAPMsgTable *table);

}  // namespace dz

using dz::flush_queue;
using dz::put_msg_in_queue;

#endif
