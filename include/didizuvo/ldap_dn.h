/*
 * Distinguished names: splitting a DN into its RDNs, an RDN into its
 * attribute pairs, and writing a DN as a friendlier name.
 *
 * The conversions report no error code: they give NULL for a NULL or empty
 * input, a DN that does not parse, or a failed allocation (tracing at
 * LDAP_DBG_DN and LDAP_DBG_API shows why). Arrays are freed with
 * ldap_value_free, the string of ldap_dn2ufn with ldap_memfree.
 */
#ifndef DIDIZUVO_LDAP_DN_H
#define DIDIZUVO_LDAP_DN_H

#ifdef __cplusplus
extern "C" {
#endif

/* One string per RDN of dn, values escaped; with notypes set, the values
 * only. A simple name (no '=' and no ',') is split at '@' and '.'. */
char **ldap_explode_dn(const char *dn, int notypes);

/* One string per attribute pair of the first RDN of rdn, values as they
 * are (unescaped); with notypes set, the values only. */
char **ldap_explode_rdn(const char *rdn, int notypes);

/* The values of dn, escaped, pairs joined by '+' and RDNs by ',':
 * "cn=J Smith+uid=js,o=Org" gives "J Smith+js,Org". */
char *ldap_dn2ufn(const char *dn);

#ifdef __cplusplus
}
#endif

#endif
