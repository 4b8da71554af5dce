// The test's ISO 8859-1 converter (latin1_xlate.cpp).
#pragma once

namespace bertest {

// Makes the codec convert through the Latin-1 pair from now on.
void register_latin1_converter();

}  // namespace bertest
