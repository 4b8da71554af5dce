/*
 * LDAP URLs: ldap://host:port/dn?attributes?scope?filter, also enclosed
 * as <URL:ldap://...>, with "ldaps" for SSL and bracketed IPv6 hosts.
 */
#ifndef DIDIZUVO_LDAP_URL_H
#define DIDIZUVO_LDAP_URL_H

#include <didizuvo/ldap_codes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldap_url_desc {
  char *lud_scheme;   /* "ldap" or "ldaps", in the URL's letter case */
  char *lud_host;     /* NULL when the URL names no host */
  int lud_port;       /* ldap_url_parse: 389 or 636 when the URL gives none */
  char *lud_dn;       /* base DN, or NULL */
  char **lud_attrs;   /* NULL-terminated attribute list, or NULL */
  int lud_scope;      /* LDAP_SCOPE_BASE, _ONELEVEL or _SUBTREE */
  char *lud_filter;   /* ldap_url_parse: "(objectClass=*)" when none given */
  char *lud_string;   /* used while parsing; NULL in a descriptor handed out */
} LDAPURLDesc;

/* Parses url into a new descriptor stored in *ludpp (NULL on failure).
 * Returns 0, LDAP_URL_ERR_NOTLDAP (not an ldap:// or ldaps:// URL),
 * LDAP_URL_ERR_BADSCOPE, LDAP_URL_ERR_MEM, LDAP_INVALID_SYNTAX (a bad port
 * or host part, or a %00 that no C string can hold) or LDAP_PARAM_ERROR
 * (ludpp is NULL). The DN, attributes, filter and host (unless a bracketed
 * IPv6 address) are percent-decoded. */
int ldap_url_parse(const char *url, LDAPURLDesc **ludpp);

/* Frees a descriptor of ldap_url_parse; NULL is ignored. */
void ldap_free_urldesc(LDAPURLDesc *ludp);

#ifdef __cplusplus
}
#endif

#endif
