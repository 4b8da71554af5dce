// Byte-for-byte stand-in for the code-page converter; see ldap_xlate.h.
#include "libldap/ldap_xlate.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kParamError = 0x59;
constexpr int kNoMemory = 0x5A;

int copy_unchanged(char **text, uint32_t *len, int free_input) {
  if (text == nullptr || len == nullptr || (*text == nullptr && *len != 0)) return kParamError;
  char *out = static_cast<char *>(std::malloc(static_cast<size_t>(*len) + 1));
  if (out == nullptr) return kNoMemory;
  if (*len != 0) std::memcpy(out, *text, *len);
  out[*len] = '\0';
  if (free_input) std::free(*text);
  *text = out;
  return 0;
}

}  // namespace

extern "C" {

int ldap_xlate_local_to_utf8_passthrough(char **text, uint32_t *len, int free_input) {
  return copy_unchanged(text, len, free_input);
}

int ldap_xlate_utf8_to_local_passthrough(char **text, uint32_t *len, int free_input) {
  return copy_unchanged(text, len, free_input);
}

}
