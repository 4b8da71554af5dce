// wexasprintf: formatting into a newly allocated buffer of the right size.
#include "didizuvo/wexstr.h"

#include <cstdlib>
#include <new>

#include "libwexstr/format.h"

extern "C" int wexasprintf(char **result, const char *format, ...) {
  if (result == nullptr) return -1;
  *result = nullptr;
  dz::wexstr::Parsed parsed;
  try {
    if (!dz::wexstr::parse(format, parsed)) return -1;
    va_list args;
    va_start(args, format);
    dz::wexstr::collect(parsed, args);
    va_end(args);

    int len = dz::wexstr::render(format, parsed, nullptr, 0);
    if (len < 0) return -1;
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (text == nullptr) return -1;
    if (dz::wexstr::render(format, parsed, text, static_cast<size_t>(len) + 1) != len) {
      std::free(text);  // a wide conversion that changed its mind
      return -1;
    }
    *result = text;
    return len;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
