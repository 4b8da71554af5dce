// The test's ISO 8859-1 converter (latin1_xlate.cpp), and the process the
// conversion tests run in.
//
// LDAP_LEGACY_UTF8_XLATE_MODE is read once per process, so the tests of the
// legacy mode run in a child of their own: the same program, started with
// DZ_XLATE_LEGACY_CHILD set, running only the DISABLED_XlateLegacyChild
// tests. Every process registers the converter and sets the variable before
// its first encode and decode, whose trace it keeps.
#pragma once

#include <string>

namespace bertest {

// Makes the codec convert through the Latin-1 pair from now on.
void register_latin1_converter();

// Whether this process is the legacy-mode child.
bool in_legacy_child();

// The trace of the process's first encode and decode (which read the
// variable).
const std::string &first_trace();

}  // namespace bertest
