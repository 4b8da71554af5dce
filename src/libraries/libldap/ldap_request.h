// Sending requests: every operation registers its encoded request in the
// message table of its connection and writes it with non-blocking writes,
// waiting for the socket as often as needed. The first write on a
// connection opens it.
//
// How an operation issues a request (bind and search alike):
//
//   if ((rc = ldap_start_operation(ld)) != 0) return -1 / rc;
//   LDAPMessage *req;
//   rc = ldap_request_start(ld, "ldap_search_ext_direct", &req);  // conn, msg, ID
//   BerElement *ber = ldap_alloc_ber(ld, 0);
//   ... fber_printf(ber, "{it{...}}", req->msg_id, LDAP_REQ_SEARCH, ...) ...
//   on an encoding failure: fber_free(ber); ldap_request_abandon(req); 83/90
//   int msgid = req->msg_id;
//   rc = ldap_request_send(ld, req, LDAP_REQ_SEARCH, ber, timeout);
//   // rc != 0: req and ber are gone, the ID is released
//   ldap_end_operation(ld);
#ifndef DZ_LIBLDAP_LDAP_REQUEST_H
#define DZ_LIBLDAP_LDAP_REQUEST_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the calling thread's connection, creates a request message on it
 * and gives it a message ID. 0 with *out, or an LDAP result code that is
 * also the session error: LDAP_ENCODING_ERROR when the session has no
 * connection or table (traced "<who>: NULL server connection\n"),
 * LDAP_NO_MEMORY, LDAP_LOCAL_ERROR when no message ID is free. */
int ldap_request_start(LDAP *ld, const char *who, LDAPMessage **out);

/* Attaches the encoded ber (ber_buf..ber_ptr) and the request type to req
 * and sends it (ldap_msg_table_send_message). 0, or an LDAP result code
 * (the session error): then the message ID is released and req and ber
 * are freed. */
int ldap_request_send(LDAP *ld, LDAPMessage *req, ber_tag_t type, BerElement *ber,
                      const struct timeval *timeout);

/* Gives up a request that was never sent: releases its ID, frees it. */
void ldap_request_abandon(LDAPMessage *req);

/* Stores req in the row of its message ID (*stored = 1) and writes it.
 * 0 or an LDAP result code; on failure the request stays in its row until
 * the caller releases the message ID. */
int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *req, int *stored,
                                const struct timeval *timeout);

/* Writes one request on its connection, opening the connection first when
 * it is not connected yet. 0, LDAP_PARAM_ERROR (no request or connection),
 * LDAP_SERVER_DOWN (closed earlier, cannot be reached, write failed or
 * timed out: the connection is then marked closed), LDAP_CONNECT_ERROR
 * (open failed so), LDAP_COULD_NOT_LOCK. */
int ldap_write_msg(LDAP *ld, LDAPMessage *req, const struct timeval *timeout);

/* The LDAP_LIB_WRITE_TIMEOUT override in seconds, 0 for none. */
int ldap_write_timeout_override(void);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Waits until sd is writable: > 0 writable, 0 time-out, -1 failure.
 * LDAP_LIB_WRITE_TIMEOUT (seconds >= 1, read once) replaces the caller's
 * time-out. */
int waitOnSocket(int sd, const struct timeval *timeout);

}  // namespace dz

using dz::waitOnSocket;

#endif
