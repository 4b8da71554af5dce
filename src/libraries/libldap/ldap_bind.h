// Bind: simple and SASL bind requests, their encoding, the forms used
// inside the library without counting an operation, and the SASL plug-in
// path. The public calls are declared in didizuvo/ldap.h.
#ifndef DZ_LIBLDAP_LDAP_BIND_H
#define DZ_LIBLDAP_LDAP_BIND_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bind method recorded for a SASL bind (ld_bind_method). */
#define LDAP_BIND_METHOD_SASL 2

#define LDAP_SASL_EXTERNAL "EXTERNAL"
#define LDAP_SASL_GSSAPI   "GSSAPI"
#define LDAP_SASL_PLUGIN_TYPE "sasl"

/* A simple bind password: pw_len bytes at pw. `as_text` bytes follow the
 * string conversion rule of the session (a password given as a C string);
 * others are sent as they are (credentials given as counted bytes). */
typedef struct ldap_bind_password {
  const char *pw;
  ber_len_t pw_len;
  int as_text;
} LDAPBindPassword;

/* Encode the whole BindRequest PDU into ber. 0 or LDAP_ENCODING_ERROR. */
int ldap_put_simple_bind(BerElement *ber, int msgid, int version, const char *dn,
                         const LDAPBindPassword *pw, LDAPControl **sctrls);
int ldap_put_sasl_bind(BerElement *ber, int msgid, int version, const char *dn, const char *mechanism,
                       const struct berval *cred, LDAPControl **sctrls);

/* Send a bind on lc (NULL: the calling thread's connection) without
 * counting an operation: 0 with *msgidp, or an LDAP result code, also the
 * session error. */
int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd, LDAPControl **serverctrls,
                            int *msgidp, LDAPConn *lc);
/* As above with a counted password. */
int ldap_simple_bind_direct_pw(LDAP *ld, const char *dn, const LDAPBindPassword *pw,
                               LDAPControl **serverctrls, int *msgidp, LDAPConn *lc);
/* Empty mechanism: a simple bind with the credentials as password;
 * "EXTERNAL" without credentials: a SASL bind; anything else
 * LDAP_PARAM_ERROR. */
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, int *msgidp, LDAPConn *lc);
/* Encodes and sends a SASL bind request for any mechanism. Client
 * controls are not sent. */
int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism,
                                   const struct berval *cred, LDAPControl **serverctrls,
                                   LDAPControl **clientctrls, int *msgidp, LDAPConn *lc);

/* The SASL bind behind ldap_sasl_bind (async 1: *msgidp required) and
 * ldap_sasl_bind_s (async 0: waits; *servercredp, when given, receives the
 * server's SASL credentials or NULL). 0 or an LDAP result code. */
int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp,
                       int async, int *msgidp);
/* Sends a SASL bind and waits for its result, no plug-in involved. */
int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls,
                            struct berval **servercredp);

/* Hands the bind to the SASL plug-in configured for the mechanism in
 * didizuvo.conf. Synchronous: the bind's result code. Asynchronous: 0 with
 * *msgidp. LDAP_UNAVAILABLE_CRITICAL_EXTENSION when no plug-in (or no bind
 * function of that kind) is there, LDAP_CONF_FILE_NOT_OPENED when there is
 * no didizuvo.conf; the caller then sends the bind itself. */
int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **serverctrls, LDAPControl **clientctrls, int utf8,
                               int async, int *msgidp);

/* Records a SASL bind in the session for referral rebinds: method 2, the
 * mechanism, the credentials; controls given replace the session's default
 * server and client controls. 0 or an LDAP result code. */
int ldap_record_sasl_bind(LDAP *ld, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, LDAPControl **clientctrls);

#ifdef __cplusplus
}
#endif

#endif
