/* Process-wide trace facility of the LDAP library. */
#ifndef DZ_LIBDEBUG_DEBUG_H
#define DZ_LIBDEBUG_DEBUG_H

#include <stdarg.h>
#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level codes: 0xC8010000 + n * 0x10000, n indexes the mask table. */
#define LDAP_DBG_API   0xC8010000u
#define LDAP_DBG_CONN  0xC8040000u
#define LDAP_DBG_XLATE 0xC8050000u
#define LDAP_DBG_BER   0xC8060000u
#define LDAP_DBG_MUTEX 0xC80B0000u
#define LDAP_DBG_DN    0xC80D0000u
#define LDAP_DBG_ERROR 0xC8110000u
#define LDAP_DBG_ANY   0xC8130000u

/* Read with one load at every trace site; written by ldap_debug_set_mask. */
extern uint32_t ldap_debug_mask_word;

void ldap_debug_printf(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ldap_debug_vprintf(uint32_t level, const char *format, va_list args);
void ldap_debug_dump(const void *address, int32_t length, const char *title);
uint32_t ldap_debug_get_mask(void);
void ldap_debug_set_mask(uint32_t mask);
/* Mask bits of a level code, 0 for codes outside the table. */
uint32_t ldap_debug_level_bits(uint32_t level);
void ldap_debug_init(void);
int ldap_debug_set_file(const char *name);
void ldap_debug_close_file(void);
char *ldap_debug_timestamp(int format_number, const struct timeval *when, char *buffer, size_t size);
int ldap_debug_timestamp_format(int reread);

#ifdef __cplusplus
}
#endif

/* With the mask at 0 a trace site costs this one test; its arguments are
 * not evaluated. Every library module traces through this macro. */
#define LDAP_TRACE_ON() (__atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED) != 0)
#define LDAP_TRACE(level, ...)                     \
  do {                                             \
    if (LDAP_TRACE_ON())                           \
      ldap_debug_printf((level), __VA_ARGS__);     \
  } while (0)
/* Dumps test the bits of the level they belong to. */
#define LDAP_TRACE_DUMP(level, addr, len, title)                                  \
  do {                                                                            \
    if (LDAP_TRACE_ON() && (ldap_debug_get_mask() & ldap_debug_level_bits(level))) \
      ldap_debug_dump((addr), (len), (title));                                    \
  } while (0)

#endif
