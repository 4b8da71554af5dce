// The message record: creation, validity, chains, freeing and detaching a
// message from its message-table row.
#ifndef DZ_LIBLDAP_LDAP_MESSAGE_H
#define DZ_LIBLDAP_LDAP_MESSAGE_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New message on lc (msg_type 0x30, eyecatcher set, linked nowhere), or
 * NULL when memory is short. */
LDAPMessage *ldap_msginit(LDAPConn *lc);

/* 1 for a live message; 0 for NULL or a bad eyecatcher (traced; ends the
 * process when DIDIZUVO_HANDLE_INVALID_LEVEL is above 0). */
int ldap_validate_msg(LDAPMessage *msg);

/* ldap_msgfree without the operation count (the caller holds one): detaches
 * msg from its row (alone when handed out singly, else with the rest of its
 * chain), releases the row when it is done, frees. Returns the type of the
 * last message freed, or 0. */
int ldap_msgfree_direct(LDAPMessage *msg);

/* 1 when the type is a final response (bind, search done, modify, add,
 * delete, modify DN, compare, extended). */
int ldap_is_final_type(uint32_t type);
/* 1 when the type is a protocol op a server sends: a final response, a
 * search entry or reference, or an intermediate response. */
int ldap_is_response_type(uint32_t type);

/* Releases a request's message ID in its connection's table (a failed send). */
void ldap_msg_release_msgid(LDAPMessage *request);

/* The next message of msg's chain as the walking calls see it: NULL after
 * a message handed out singly. */
LDAPMessage *ldap_chain_next(const LDAPMessage *msg);
/* The last message of msg's chain by that rule. */
LDAPMessage *ldap_chain_last(LDAPMessage *msg);

/* The walking calls without operation count or traces. */
LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_message_direct(LDAP *ld, LDAPMessage *msg);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Frees msg and, with all == 1, every message linked after it. Does not
 * touch any row: callers detach first. */
void free_msg(LDAPMessage *msg, int all);

/* 1 when msg is a final response (ldap_is_final_type of its type). */
int is_last_msg(LDAPMessage *msg);

/* A message read from the socket is one block: its header, its element,
 * then the PDU contents. The reader asks fber_get_next_nb_front for this
 * many bytes in front of the contents. */
size_t read_message_front();

/* Makes the message on lc that owns the whole PDU `reader` holds (read with
 * read_message_front() spare bytes): the header and the element go in front
 * of the contents, in the same block, which the message's free releases.
 * The reader gives the block up (holds no buffer afterwards). NULL, the
 * reader unchanged, when its block has no such room. The element has no
 * session copies yet. */
LDAPMessage *adopt_read_message(LDAPConn *lc, BerElement *reader);

}  // namespace dz

using dz::free_msg;
using dz::is_last_msg;

#endif
