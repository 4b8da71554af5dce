// The formatter behind wexsnprintf and wexasprintf: a format is parsed
// whole, its arguments are collected by position, then it is rendered.
#ifndef DZ_LIBWEXSTR_FORMAT_H
#define DZ_LIBWEXSTR_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "libwexstr/inline_list.h"

namespace dz::wexstr {

enum Flag : unsigned {
  kLeft = 1u << 0,      // '-'
  kZero = 1u << 1,      // '0'
  kPlus = 1u << 2,      // '+'
  kSpace = 1u << 3,     // ' '
  kAlternate = 1u << 4, // '#'
  kGrouping = 1u << 5,  // '\''
};

enum class Length : uint8_t { kNone, kShort, kLong, kLongLong, kLongDouble };

// What va_arg must read for a position.
enum class Kind : uint8_t { kNone, kInt, kLong, kLongLong, kDouble, kLongDouble, kString, kWideString, kPointer, kWideChar };

constexpr int kNoArg = -1;

struct Conversion {
  size_t start = 0;  // offset of '%' in the format
  size_t end = 0;    // offset just past the conversion letter
  char conversion = 0;
  unsigned flags = 0;
  Length length = Length::kNone;
  int width = 0;  // from the format, or kNoArg-free when width_arg is set
  int width_arg = kNoArg;
  bool has_precision = false;
  int precision = 0;
  int precision_arg = kNoArg;
  int value_arg = kNoArg;  // 0-based position; kNoArg for "%%"
};

union Value {
  int i;
  long l;
  long long ll;
  double d;
  long double ld;
  const char *s;
  const wchar_t *ws;
  const void *p;
  wint_t wc;
};

struct Arg {
  Kind kind = Kind::kNone;
  Value value{};
};

struct Parsed {
  InlineList<Conversion, 10> conversions;
  InlineList<Arg, 9> args;  // one per position, kinds set by the parser
};

// False for an invalid format (including a gap or a clash in the positions).
bool parse(const char *format, Parsed &out);

// Reads every position's value, in order.
void collect(Parsed &parsed, va_list args);

// Renders into buffer (size counts the NUL; 0 counts only). Returns the full
// length, or -1 when a conversion fails or the length passes INT_MAX.
int render(const char *format, const Parsed &parsed, char *buffer, size_t size);

}  // namespace dz::wexstr

#endif
