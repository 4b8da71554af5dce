// Placeholder trace facility: replaced by the full implementation.
#include "libdebug/debug.h"

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

uint32_t ldap_debug_mask_word = 0;

extern "C" {

uint32_t ldap_debug_level_bits(uint32_t level) {
  static const uint32_t bits[19] = {0x1, 0x2, 0x4, 0x8, 0x9, 0x10, 0x20, 0x40, 0x80, 0x100,
                                    0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF};
  uint32_t n = (level + 0x37FF0000u) >> 16;
  return n < 19 ? bits[n] : 0;
}
uint32_t ldap_debug_get_mask(void) { return __atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED); }
void ldap_debug_set_mask(uint32_t mask) { __atomic_store_n(&ldap_debug_mask_word, mask, __ATOMIC_RELAXED); }
void ldap_debug_vprintf(uint32_t level, const char *format, va_list args) {
  if ((ldap_debug_get_mask() & ldap_debug_level_bits(level)) == 0) return;
  std::vfprintf(stderr, format, args);
}
void ldap_debug_printf(uint32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  ldap_debug_vprintf(level, format, ap);
  va_end(ap);
}
void ldap_debug_dump(const void *, int32_t, const char *) {}
void ldap_debug_init(void) {}
int ldap_debug_set_file(const char *) { return 0; }
void ldap_debug_close_file(void) {}
char *ldap_debug_timestamp(int, const struct timeval *, char *buffer, size_t) { return buffer; }
int ldap_debug_timestamp_format(int) { return 6; }
}
