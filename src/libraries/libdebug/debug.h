/* Process-wide trace facility of the LDAP library. */
#ifndef DZ_LIBDEBUG_DEBUG_H
#define DZ_LIBDEBUG_DEBUG_H

#include <stdarg.h>
#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct timeval;

/* Level codes: 0xC8010000 + n * 0x10000, n indexes the mask table. */
#define LDAP_DBG_API   0xC8010000u
#define LDAP_DBG_CONN  0xC8040000u
#define LDAP_DBG_XLATE 0xC8050000u
#define LDAP_DBG_BER   0xC8060000u
#define LDAP_DBG_MUTEX 0xC80B0000u
#define LDAP_DBG_DN    0xC80D0000u
#define LDAP_DBG_ERROR 0xC8110000u
#define LDAP_DBG_ANY   0xC8130000u

/* The trace mask as the trace sites test it. Read it only through
 * LDAP_TRACE_ON(); ldap_debug_get_mask() gives the mask itself.
 *
 * Until the facility has set itself up from the environment this word is
 * non-zero, so the first trace site of the process calls in, which reads
 * LDAP_DEBUG and friends; from then on it is the mask. A test that checks
 * that a site evaluates nothing at mask 0 must first call ldap_debug_init()
 * or ldap_debug_set_mask(0). */
extern uint32_t ldap_debug_mask_word;

/* One trace line; the format carries its own "\n". Formats longer than five
 * characters get the timestamp and "T<thread> " prefix. */
void ldap_debug_printf(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ldap_debug_vprintf(uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
/* A hex dump; tests no level (LDAP_TRACE_DUMP does). */
void ldap_debug_dump(const void *address, int32_t length, const char *title);
uint32_t ldap_debug_get_mask(void);
void ldap_debug_set_mask(uint32_t mask);
/* Mask bits of a level code, 0 for codes outside the table. */
uint32_t ldap_debug_level_bits(uint32_t level);
/* Sets the facility up from the environment the first time; later calls
 * only re-read LDAP_DEBUG_TIME. Safe from any thread, any number of times. */
void ldap_debug_init(void);
/* "stdout", "stderr" or a file opened for appending. 0 or an errno value;
 * on failure no trace output until a later call succeeds. */
int ldap_debug_set_file(const char *name);
void ldap_debug_close_file(void);
/* Formats a time (none, or 0 seconds: now) with format 0 to 6 into buffer,
 * or into a calloc'd buffer of size bytes (the layout's minimum when size is
 * 0) when buffer is NULL. Returns the buffer, or NULL on failure. */
char *ldap_debug_timestamp(int format_number, const struct timeval *when, char *buffer, size_t size);
/* The format number chosen from QORV_TIMESTAMP_FORMAT; re-read when asked. */
int ldap_debug_timestamp_format(int reread);

#ifdef __cplusplus
}
#endif

/* With the mask at 0 a trace site costs this one test; its arguments are
 * not evaluated. Every library module traces through this macro. */
#define LDAP_TRACE_ON() \
  (__builtin_expect(__atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED) != 0, 0))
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
