// libFuzzer target: arbitrary text into the LDAP URL parser.
#include <cstdio>

#include "url_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string fault = dz::fuzz::check_url_input(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
