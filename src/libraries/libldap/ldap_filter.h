// Search filters: text in the RFC 4515 form, such as
// (&(objectClass=person)(uid=abc)), encoded as the BER Filter of RFC 4511.
// Every function writes into the element at its position and returns 0, or
// -1 when the text is not a filter (the element then holds a partial item
// and must be discarded).
#ifndef DZ_LIBLDAP_LDAP_FILTER_H
#define DZ_LIBLDAP_LDAP_FILTER_H

#include "didizuvo/lber.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filter tags (RFC 4511 context tags). */
#define LDAP_FILTER_AND        0xA0u
#define LDAP_FILTER_OR         0xA1u
#define LDAP_FILTER_NOT        0xA2u
#define LDAP_FILTER_EQUALITY   0xA3u
#define LDAP_FILTER_SUBSTRINGS 0xA4u
#define LDAP_FILTER_GE         0xA5u
#define LDAP_FILTER_LE         0xA6u
#define LDAP_FILTER_PRESENT    0x87u
#define LDAP_FILTER_APPROX     0xA8u
#define LDAP_FILTER_EXT        0xA9u

#define LDAP_SUBSTRING_INITIAL 0x80u
#define LDAP_SUBSTRING_ANY     0x81u
#define LDAP_SUBSTRING_FINAL   0x82u

#define LDAP_FILTER_EXT_OID   0x81u
#define LDAP_FILTER_EXT_TYPE  0x82u
#define LDAP_FILTER_EXT_VALUE 0x83u
#define LDAP_FILTER_EXT_DNATTRS 0x84u

#ifdef __cplusplus
}
#endif

#include <string>
#include <string_view>

namespace dz {

/* One filter. At the top level (nested 0) the text is first converted from
 * the local code page to UTF-8 unless the element's UTF-8 switch is on. The
 * text must hold exactly one filter: parenthesised, or one bare item. */
int put_filter(BerElement *ber, const char *filter, int nested);

/* The items of an AND or OR: a run of parenthesised filters (none allowed). */
int put_filter_list(BerElement *ber, const char *list);

/* One item without its parentheses: attribute, operator, value. */
int put_simple_filter(BerElement *ber, const char *item);

/* A substrings item: the value holds at least one '*'. */
int put_substring_filter(BerElement *ber, const char *attr, const char *value);

/* An extensible item; `head` is the text before ":=" (attribute, ":dn",
 * ":rule"). */
int put_extensible_filter(BerElement *ber, const char *head, const char *value);

/* Replaces each \XX escape of value (two hexadecimal digits) by its byte,
 * in place, and NUL-terminates the result. *len is its byte count (the
 * value may hold NUL bytes). -1 for a backslash without two digits. */
int compress_hex(char *value, ber_len_t *len);

/* The filter text as trace lines and logs may show it: the values of
 * password attributes (liblber/ber_password_attrs.h) become one 'x' per
 * character, as in the PDU dumps; everything else stays. */
std::string ldap_filter_for_trace(std::string_view filter) noexcept;

}  // namespace dz

using dz::compress_hex;
using dz::put_extensible_filter;
using dz::put_filter;
using dz::put_filter_list;
using dz::put_simple_filter;
using dz::put_substring_filter;
using dz::ldap_filter_for_trace;

#endif
