// Pieces of the trace facility shared between its files and its tests.
// Not for use outside libdebug.
#ifndef DZ_LIBDEBUG_DEBUG_INTERNAL_H
#define DZ_LIBDEBUG_DEBUG_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dz::debug {

// The trace mask that an LDAP_DEBUG value asks for: an optional '-' and
// decimal digits, or "0x" and hexadecimal digits; anything else gives 0.
uint32_t parse_debug_mask(const char *text);

// Writes a text to the trace stream without taking the trace lock, for the
// lock's own failures. Written only while error tracing is on.
void write_unlocked(const char *text);

// Width of every dump line, without its terminating NUL.
inline constexpr size_t kDumpLineWidth = 59;

// Produces the lines of a hex dump, one call of emit per line (NUL-terminated,
// kDumpLineWidth characters). shown_address is what the header prints, so
// that a dump's layout does not depend on where its bytes happen to live.
void for_each_dump_line(uintptr_t shown_address, const unsigned char *bytes, int32_t length,
                        const char *title, const std::function<void(const char *)> &emit);

}  // namespace dz::debug

#endif
