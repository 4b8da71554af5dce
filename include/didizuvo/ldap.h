/*
 * LDAP version 3 client library: sessions, options, messages, result
 * parsing and controls.
 *
 * Every call returns an integer result code (LDAP_SUCCESS or one of
 * ldap_codes.h) or, for the asynchronous calls, a message ID with -1 for
 * failure, and records the outcome as the calling thread's error on the
 * session (ldap_get_lderrno). Memory the library hands out is released with
 * the matching call: ldap_msgfree, ldap_value_free, ldap_value_free_len,
 * ldap_control_free, ldap_memfree, ber_free_berval, ber_bvarray_free.
 */
#ifndef DIDIZUVO_LDAP_H
#define DIDIZUVO_LDAP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <didizuvo/ldap_codes.h>
#include <didizuvo/lber.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---- */

#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION  LDAP_VERSION3

#define LDAP_PORT  389
#define LDAPS_PORT 636

/* API information (option LDAP_OPT_API_INFO). */
#define LDAP_API_INFO_VERSION    1
#define LDAP_API_VERSION         2004
#define LDAP_VENDOR_NAME         "Velk Corp."
#define LDAP_VENDOR_VERSION      510
#define LDAP_FEATURE_INFO_VERSION 1

/* Request protocol-op tags. */
#define LDAP_REQ_BIND     0x60
#define LDAP_REQ_UNBIND   0x42
#define LDAP_REQ_SEARCH   0x63
#define LDAP_REQ_MODIFY   0x66
#define LDAP_REQ_ADD      0x68
#define LDAP_REQ_DELETE   0x4A
#define LDAP_REQ_MODRDN   0x6C
#define LDAP_REQ_COMPARE  0x6E
#define LDAP_REQ_ABANDON  0x50
#define LDAP_REQ_EXTENDED 0x77

/* Response protocol-op tags (LDAPMessage types). */
#define LDAP_RES_BIND             0x61
#define LDAP_RES_SEARCH_ENTRY     0x64
#define LDAP_RES_SEARCH_RESULT    0x65
#define LDAP_RES_MODIFY           0x67
#define LDAP_RES_ADD              0x69
#define LDAP_RES_DELETE           0x6B
#define LDAP_RES_MODRDN           0x6D
#define LDAP_RES_COMPARE          0x6F
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED         0x78
/* ldap_result: any outstanding message ID. */
#define LDAP_RES_ANY (-1)

/* ldap_result: one response per call, or the whole result at once. */
#define LDAP_MSG_ANY 0
#define LDAP_MSG_ONE LDAP_MSG_ANY
#define LDAP_MSG_ALL 1

#define LDAP_SCOPE_BASE     0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE  2

#define LDAP_DEREF_NEVER     0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING   2
#define LDAP_DEREF_ALWAYS    3

#define LDAP_AUTH_NONE   0x00
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL   0xA3

#define LDAP_NO_LIMIT 0

/* Session options (ldap_set_option / ldap_get_option). How a value is
 * passed is described in docs/library.md: on a version 3 session the
 * numeric options 0, 1, 3, 4, 5, 6, 8, 53 and 54 are passed by address,
 * on a version 2 session as the value itself; option 17 always by address;
 * option 2 (referrals) always as LDAP_OPT_ON / LDAP_OPT_OFF. */
#define LDAP_OPT_SIZELIMIT          0
#define LDAP_OPT_TIMELIMIT          1
#define LDAP_OPT_REFERRALS          2
#define LDAP_OPT_DEREF              3
#define LDAP_OPT_RESTART            4
#define LDAP_OPT_REFHOPLIMIT        5
#define LDAP_OPT_DEBUG              6
#define LDAP_OPT_SSL_CIPHER         7
#define LDAP_OPT_SSL_TIMEOUT        8
#define LDAP_OPT_REBIND_FN          9
#define LDAP_OPT_SSL                10
#define LDAP_OPT_NOT_SSL            11
#define LDAP_OPT_PROTOCOL_VERSION   17
#define LDAP_OPT_SERVER_CONTROLS    18
#define LDAP_OPT_CLIENT_CONTROLS    19
#define LDAP_OPT_API_INFO           20
#define LDAP_OPT_API_FEATURE_INFO   21
#define LDAP_OPT_HOST_NAME          48
#define LDAP_OPT_ERROR_NUMBER       49
#define LDAP_OPT_ERROR_STRING       50
#define LDAP_OPT_EXT_ERROR          51
#define LDAP_OPT_OPT52              52  /* 0 or 1, kept for callers that set it */
#define LDAP_OPT_REFERRAL_HOP_LIMIT 53  /* same field as LDAP_OPT_REFHOPLIMIT */
#define LDAP_OPT_OPT54              54  /* 2 or 3, kept for callers that set it */
#define LDAP_OPT_OPT55              55  /* read only */
#define LDAP_OPT_SSL_CERT_ELEMENT_673 56
#define LDAP_OPT_SSL_CERT_ELEMENT_610 57
#define LDAP_OPT_SSL_ENV_CIPHER     64
#define LDAP_OPT_SSL_ENV_KEYRING    65
#define LDAP_OPT_SSL_ENV_CERT_LABEL 66
#define LDAP_OPT_SSL_IN_USE         69
#define LDAP_OPT_CONNECT_TIMEOUT    70
#define LDAP_OPT_SSL_PROTOCOL       152
#define LDAP_OPT_SSL_CIPHER_EX      153
#define LDAP_OPT_UTF8_IO            224
/* Read only: what the session's last host-list walk tried, as a text such
 * as "127.0.0.1:1 (connection refused), ldap2:389 (name not found)"; a
 * char ** receives a copy to free with ldap_memfree, NULL before the
 * first walk. */
#define LDAP_OPT_CONNECT_ATTEMPTS   0x7D01
/* Read only, on a session whose default connection is secure: the
 * negotiated protocol ("TLSV12", "TLSV13") and cipher suite name; a char **
 * receives a copy to free with ldap_memfree. LDAP_PARAM_ERROR without a
 * secure connection. */
#define LDAP_OPT_SSL_NEGOTIATED_PROTOCOL 0x7D02
#define LDAP_OPT_SSL_NEGOTIATED_CIPHER   0x7D03

#define LDAP_OPT_ON  ((void *)1)
#define LDAP_OPT_OFF ((void *)0)

/* Password-policy response control and its codes (ldap_parse_pwdpolicy_response). */
#define LDAP_CONTROL_PWDPOLICY "1.3.6.1.4.1.42.2.27.8.5.1"
#define LDAP_PWDPOLICY_OK                  0
#define LDAP_PWDPOLICY_WARN_EXPIRING       1
#define LDAP_PWDPOLICY_WARN_GRACE          2
#define LDAP_PWDPOLICY_ERR_EXPIRED         3
#define LDAP_PWDPOLICY_ERR_LOCKED          4
#define LDAP_PWDPOLICY_ERR_MUST_CHANGE     5
#define LDAP_PWDPOLICY_ERR_NO_MODIFY       6
#define LDAP_PWDPOLICY_ERR_NEED_OLD        7
#define LDAP_PWDPOLICY_ERR_BAD_SYNTAX      8
#define LDAP_PWDPOLICY_ERR_TOO_SHORT       9
#define LDAP_PWDPOLICY_ERR_TOO_YOUNG       10
#define LDAP_PWDPOLICY_ERR_IN_HISTORY      11
#define LDAP_PWDPOLICY_ERR_NO_LOGIN        13
#define LDAP_PWDPOLICY_ERR_ACCOUNT_EXPIRED 14

/* ---- types ---- */

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

/* One control: OID, value (bv_val NULL for none), criticality. */
typedef struct ldapcontrol {
  char *ldctl_oid;
  struct berval ldctl_value;
  int ldctl_iscritical;
} LDAPControl;

/* Filled by ldap_get_option(LDAP_OPT_API_INFO); the caller sets
 * ldapai_info_version to LDAP_API_INFO_VERSION and frees ldapai_extensions
 * with ldap_value_free. ldapai_vendor_name is a constant: do not free it. */
typedef struct ldapapiinfo {
  int ldapai_info_version;
  int ldapai_api_version;
  int ldapai_protocol_version;
  char **ldapai_extensions;
  char *ldapai_vendor_name;
  int ldapai_vendor_version;
} LDAPAPIInfo;

typedef struct ldap_apifeature_info {
  int ldapaif_info_version;
  char *ldapaif_name;
  int ldapaif_version;
} LDAPAPIFeatureInfo;

/* Referral rebind: called once with freeit 0 to obtain the DN, password and
 * method for a bind to a referred server, then once with freeit 1 so that
 * it can free what it handed out. */
typedef int LDAP_REBIND_PROC(LDAP *ld, char **dnp, char **passwdp, int *authmethodp, int freeit);

/* ---- sessions ---- */

LDAP *ldap_init(const char *host, int port);
LDAP *ldap_open(const char *host, int port);
int ldap_unbind(LDAP *ld);
int ldap_unbind_s(LDAP *ld);
int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);

int ldap_set_option(LDAP *ld, int option, const void *invalue);
int ldap_get_option(LDAP *ld, int option, void *outvalue);

/* ---- SSL/TLS ---- */

/* Once per process, before ldap_ssl_init: loads the SSL toolkit and opens
 * its environment. keyring: the key database (NULL: the installation's
 * default); keyring_pw: its password (NULL: the stash file beside it);
 * timeout: session time-out in seconds, 0 to 86400 (0: 12 hours);
 * reason: where the toolkit's reason code goes, or NULL. 0, or
 * LDAP_SSL_ALREADY_INITIALIZED on a second call, or an error code. */
int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout, int *reason);
/* A session whose connections are all made secure; NULL before a
 * successful ldap_ssl_client_init. label: client certificate, or NULL. */
LDAP *ldap_ssl_init(const char *host, int port, const char *label);
/* Mode setters, meant for before ldap_ssl_client_init. */
int ldap_ssl_set_fips_mode_np(int on);
int ldap_ssl_set_extn_sigalg(const char *list);
int ldap_ssl_set_suiteb_mode(const char *mode);

/* ---- messages, entries, references, values ---- */

int ldap_msgid(LDAPMessage *msg);
int ldap_msgtype(LDAPMessage *msg);
LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);
int ldap_count_messages(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);
int ldap_count_entries(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref);
int ldap_count_references(LDAP *ld, LDAPMessage *chain);
int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                         LDAPControl ***serverctrlsp, int freeit);
int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                            LDAPControl ***serverctrlsp, int freeit);

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr);
struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);
int ldap_count_values(char **values);
int ldap_count_values_len(struct berval **values);
void ldap_value_free(char **values);
void ldap_value_free_len(struct berval **values);
/* The entry's attribute types in the order sent. The first call makes the
 * walk's state in *ber (free it with fber_free once done, whatever the calls
 * returned; *ber is NULL when no walk could start); each call gives a new
 * type (free with ldap_memfree), or NULL at the end (error 0) or on a fault
 * (error 84 for an entry that does not decode or a message that is no
 * entry, 89 for bad arguments). */
char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);
/* The entry as the server sent it, lengths kept (a NUL byte in a DN or a
 * type is seen, nothing is converted from UTF-8). ldap_get_dn_ber starts a
 * walk in *berout (free it with fber_free once done, whatever the calls
 * returned; NULL after a failure) and points dn at the entry's DN inside it.
 * Each ldap_get_attribute_ber then points attr at the next attribute type
 * inside the walk and, when vals is not NULL, hands out its values in
 * *vals: one array of bervals ended by one whose bv_val is NULL, to free
 * with ber_bvarray_free (NULL when there are none); at the end
 * attr->bv_val is NULL. dn and attr are not NUL-terminated and stay valid
 * until the walk is freed. Both give 0, 84 for an entry that does not
 * decode or a message that is no entry, 89 for bad arguments, 90 when
 * memory is short, and record it as the session's error. */
int ldap_get_dn_ber(LDAP *ld, LDAPMessage *entry, BerElement **berout, struct berval *dn);
int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *entry, BerElement *ber, struct berval *attr,
                           struct berval **vals);
void ldap_memfree(void *p);
/* Type of the last message freed, or 0. */
int ldap_msgfree(LDAPMessage *msg);

/* ---- errors and results ---- */

const char *ldap_err2string(int err);
const char *ldap_pwdpolicy_err2string(int err);
int ldap_set_lderrno(LDAP *ld, int err, const char *matched, const char *errmsg);
/* The calling thread's last code on the session; -1 for an invalid session.
 * With matched / errmsg given, they receive copies (free with ldap_memfree). */
int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg);
int ldap_set_ext_error(LDAP *ld, int err);
int ldap_get_ext_error(LDAP *ld);
void ldap_perror(LDAP *ld, const char *prefix);
int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);
int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                      char **errmsgp, char ***referralsp, LDAPControl ***serverctrlsp,
                      int freeit);
int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit);
int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **resultoidp,
                               struct berval **resultdatap, int freeit);
int ldap_parse_extended_result_ext(LDAP *ld, LDAPMessage *res, char **resultoidp,
                                   struct berval **resultdatap, int freeit,
                                   LDAPControl ***serverctrlsp);
int ldap_parse_pwdpolicy_response(LDAPControl **serverctrls, int *controlerr,
                                  int *controlwarn, int *controlres);

/* ---- controls ---- */

void ldap_control_free(LDAPControl **ctrls);
void ldap_controls_free(LDAPControl **ctrls);
int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **from);
/* Copy of the controls of the last SASL bind response on the session. */
int ldap_get_bind_controls(LDAP *ld, LDAPControl ***ctrlsp);

/* ---- operations of the bind, search and result modules ---- */

int ldap_bind(LDAP *ld, const char *dn, const char *cred, int method);
int ldap_bind_s(LDAP *ld, const char *dn, const char *cred, int method);
int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd);
int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);
int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism,
                   const struct berval *cred, LDAPControl **serverctrls,
                   LDAPControl **clientctrls, int *msgidp);
int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                     const struct berval *cred, LDAPControl **serverctrls,
                     LDAPControl **clientctrls, struct berval **servercredp);
void ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc);

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter,
                char **attrs, int attrsonly);
int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter,
                  char **attrs, int attrsonly, LDAPMessage **res);
int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter,
                   char **attrs, int attrsonly, struct timeval *timeout,
                   LDAPMessage **res);
int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter,
                    char **attrs, int attrsonly, LDAPControl **serverctrls,
                    LDAPControl **clientctrls, struct timeval *timeout,
                    int sizelimit, int *msgidp);
int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter,
                      char **attrs, int attrsonly, LDAPControl **serverctrls,
                      LDAPControl **clientctrls, struct timeval *timeout,
                      int sizelimit, LDAPMessage **res);

/* Type of the message handed out, 0 on time-out, -1 on error. */
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                LDAPMessage **result);

#ifdef __cplusplus
}
#endif

#include <didizuvo/ldap_dn.h>
#include <didizuvo/ldap_url.h>

#endif
