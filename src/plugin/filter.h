// Texts the plug-in puts into search filters. Every value that comes from
// the host or the operating system is written as an RFC 4515 assertion
// value, so that no user ID can change the structure of a filter.
#ifndef DZ_PLUGIN_FILTER_H
#define DZ_PLUGIN_FILTER_H

#include <string>
#include <string_view>

// value with '*', '(', ')', '\' and NUL written as a backslash and two hex
// digits; leading and trailing blanks too, which the filter encoder would
// otherwise strip.
std::string kvoldapAssertionValue(std::string_view value);

// An attribute description of RFC 4512: a descriptor (a letter, then
// letters, digits and '-') or a numeric OID, followed by any number of
// ";option" parts made of letters, digits and '-'.
bool kvoldapIsAttributeDescription(std::string_view text);

// The forms a user ID can take in a password check.
enum class KvoldapUserIdForm { plain, filter, dn };
// Two or more '=' and a ',' make a DN; one or more '=' a filter item
// (attribute=value); none a plain user ID.
KvoldapUserIdForm kvoldapClassifyUserId(std::string_view userid);

// True when dn is base or lies below it, compared as DNs (RDN by RDN, the
// pairs of an RDN in any order, types and values without regard to case).
// False when either does not parse.
bool kvoldapDnIsWithin(const char *dn, const char *base);

#endif
