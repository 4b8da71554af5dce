// The message table of a connection: one row per message ID holding the
// request, the responses received so far and the row's state.
#ifndef DZ_LIBLDAP_LDAP_TABLE_H
#define DZ_LIBLDAP_LDAP_TABLE_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New table of `count` zeroed rows (count >= 2), or NULL. The creator sets
 * mt_conn. */
LDAPMsgTable *ldap_msg_table_init(int count);

/* Frees the table. Responses already handed out to callers are not freed:
 * they are cut loose (msg_conn NULL) and stay with their holders, who free
 * them with ldap_msgfree. NULL is ignored. */
void ldap_msg_table_free(LDAPMsgTable *table);

/* Allocates the next message ID (round-robin, growing the table by 256 rows
 * up to LDAP_MAX_TBL_SIZE); -1 when the table is NULL, full, cannot grow or
 * cannot be locked. */
int ldap_msg_table_get_next_msgid(LDAPMsgTable *table);

/* Releases a message ID: frees the row's request, responses and links;
 * responses already handed out are cut loose (msg_conn NULL) and stay with
 * their holders. The _direct form runs under mt_lock held by the caller. */
void ldap_msg_table_release_msgid(LDAPMsgTable *table, int msgid);
void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int msgid);

/* The LDAP_RES_ANY half of verify_msgid_n_acquire_row; caller holds mt_lock. */
int ldap_get_msg_any(LDAP *ld, LDAPMsgTable *table, int *msgid, int all);

/* The calling thread stops waiting for row msgid of its connection after a
 * failed read: what arrived and was never handed out leaves the row as one
 * chain that no longer refers to the connection (the caller frees it with
 * ldap_msgfree, also after the unbind), and the row chain is marked
 * release-when-complete, so that anything still to come is dropped. NULL
 * when nothing arrived. A row another thread owns is left alone. */
LDAPMessage *ldap_msg_table_give_up(LDAP *ld, int msgid);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Frees what a row holds and zeroes it (caller holds mt_lock). */
void clear_table_row(LDAPMsgTableRow *row);

/* Releases the row when complete, emptied and without a child link; 1 when
 * released. Takes mt_lock. */
int release_row_if_done(LDAPMsgTable *table, int msgid);

/* Takes msg out of its row's chain (under its table's lock). */
void unlink_msg_from_row(LDAPMessage *msg);

/* Takes msg out of row's chain when it is there (the caller holds the
 * table's lock); true when it was. The message is not freed. */
bool unlink_from_row_chain(LDAPMsgTableRow *row, LDAPMessage *msg);

/* ORs bits into the row msgid of the calling thread's connection and into
 * every referral row chained below it. A row marked LDAP_ROW_RELEASE that
 * is already complete is released at once. */
void mark_row_chain(LDAP *ld, int msgid, uint32_t bits);

/* First step of every read: resolves LDAP_RES_ANY and makes the calling
 * thread the row's owner. 0, or a code also set as the session error. */
int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *msgid, int all);
/* Its other half (one message ID); caller holds mt_lock. */
int verify_acquire_row(LDAP *ld, LDAPMsgTableRow *row, int msgid, int all);

/* After a failed read: releases a referral row owned by the calling thread
 * and clears its parent's child link. */
void cleanup_table_and_references(LDAP *ld, LDAPMsgTable *table, int msgid);

/* Stores a response in its row (caller holds mt_lock): 0 stored (or freed
 * with a row released on completion), LDAP_PARAM_ERROR for NULL arguments,
 * LDAP_OTHER when dropped (the caller frees the message). */
int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg);

}  // namespace dz

using dz::clear_table_row;
using dz::release_row_if_done;
using dz::unlink_msg_from_row;
using dz::unlink_from_row_chain;
using dz::mark_row_chain;
using dz::verify_acquire_row;
using dz::verify_msgid_n_acquire_row;
using dz::cleanup_table_and_references;
using dz::put_msg_in_table;

#endif
