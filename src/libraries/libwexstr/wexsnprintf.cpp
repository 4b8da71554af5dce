// wexsnprintf: formatting into a caller's buffer.
#include "didizuvo/wexstr.h"

#include <new>

#include "libwexstr/format.h"

// Parses the format, collects the arguments it calls for, then renders them. A null buffer or
// negative size becomes size 0, which only measures; running out of memory returns -1.
extern "C" int wexsnprintf(char *buffer, int32_t size, const char *format, ...) {
  if (buffer == nullptr || size < 0) size = 0;
  dz::wexstr::Parsed parsed;
  try {
    if (!dz::wexstr::parse(format, parsed)) return -1;
    va_list args;
    va_start(args, format);
    dz::wexstr::collect(parsed, args);
    va_end(args);
    return dz::wexstr::render(format, parsed, buffer, static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
