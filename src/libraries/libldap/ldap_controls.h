// Control lists: encoding into requests, decoding from responses, copies,
// the session's default controls and the kept bind-response controls.
#ifndef DZ_LIBLDAP_LDAP_CONTROLS_H
#define DZ_LIBLDAP_LDAP_CONTROLS_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The controls of a response message, read from a view of its element
 * past the protocol op (the message is not disturbed). */
int ldap_get_msg_controls(LDAPMessage *msg, LDAPControl ***ctrls);

/* 1 when the list holds a critical control. */
int ldap_has_critical_control(LDAPControl **ctrls);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Writes "[0] Controls" at the end of a request; nothing for a NULL or empty
 * list. 0, or LDAP_ENCODING_ERROR. */
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls);

/* Reads the controls at ber's position (a response, after its protocol op).
 * *ctrls is NULL when there are none. 0, LDAP_DECODING_ERROR or
 * LDAP_NO_MEMORY (then *ctrls is NULL). */
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls);

/* The server controls an operation sends: *serverctrls as given, else a copy
 * of the session's defaults (*copied set to 1: the caller frees them with
 * ldap_control_free). A critical client control gives
 * LDAP_UNAVAILABLE_CRITICAL_EXTENSION (session error set). */
int use_default_controls(LDAP *ld, LDAPControl ***serverctrls, LDAPControl **clientctrls, int *copied);

/* Replaces the session's kept bind-response controls with a copy of ctrls.
 * 0, LDAP_NO_MEMORY or LDAP_COULD_NOT_LOCK. */
int save_bind_controls(LDAP *ld, LDAPControl **ctrls);

/* Replaces *ctrls by a new array without ctrl (NULL when none remain); frees
 * ctrl when freeit is set. 0 or LDAP_NO_MEMORY (list unchanged). */
int remove_control(LDAPControl *ctrl, LDAPControl ***ctrls, int freeit);

}  // namespace dz

using dz::get_ctrls_from_ber;
using dz::put_ctrls_into_ber;
using dz::remove_control;
using dz::save_bind_controls;
using dz::use_default_controls;

#endif
