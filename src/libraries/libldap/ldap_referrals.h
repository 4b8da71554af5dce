// Referral chasing as the result reader calls it (ldap_referrals.cpp).
#ifndef DZ_LIBLDAP_LDAP_REFERRALS_H
#define DZ_LIBLDAP_LDAP_REFERRALS_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Row msgid is complete, everything was handed out and it holds referral
 * text: builds the result that carries the text (result code 0), appends
 * it to the row's chain and discards the text and any saved result.
 * Caller holds the table lock. 0 with *out, or an LDAP result code. */
int ldap_referral_text_result(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPMessage **out);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Offers a response (not a search entry or bind response) read for a row
 * that chases referrals. *result is the message to hand out: msg itself
 * when it refers nowhere, else the first result of the chase, or NULL.
 * Returns its type, or -1 without one (the chase failed and was recorded,
 * or its part ended with nothing to hand out): the reader then goes on
 * with the row's next message. */
int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **result, const struct timeval *timeout,
                       int *referr, int hoplimit);

/* Moves a message read from a child row (already unlinked from it) into the
 * parent row parent_msgid: 1 with *result the message to hand out, 0 when
 * it was swallowed (the end of a search chased for a reference). */
int merge_child_result(LDAPMessage **result, LDAPMsgTable *parent_table, int parent_msgid,
                       int child_finished);

}  // namespace dz

using dz::look_for_referrals;
using dz::merge_child_result;

#endif
