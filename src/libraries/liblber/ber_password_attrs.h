// The attributes whose values are passwords or password hashes. One list
// for the whole library and the plug-in: the trace masks their values (in
// PDU dumps and in filter texts) and the plug-in refuses to search on them.
#ifndef DZ_LIBLBER_BER_PASSWORD_ATTRS_H
#define DZ_LIBLBER_BER_PASSWORD_ATTRS_H

#include <span>
#include <string_view>

namespace dz::ber {

// The names (and numeric OIDs) of the list, as the schemas spell them.
std::span<const std::string_view> password_attributes();

// True when `description` (an attribute description, e.g. "userPassword"
// or "USERPASSWORD;binary") names an attribute of the list: compared
// without regard to case, its options and surrounding blanks ignored.
bool is_password_attribute(std::string_view description);

}  // namespace dz::ber

#endif
