// Any bytes as the answer to a question for one fixed name.
#include <cstddef>
#include <cstdint>

#include "libldap/ldap_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dz::ldap::dns::Answer answer;
  dz::ldap::dns::parse_answer(data, size, "_ldap._tcp.fuzz.test", answer);
  return 0;
}
