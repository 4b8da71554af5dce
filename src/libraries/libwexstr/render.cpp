// Rendering parsed conversions into a bounded buffer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

#include "libwexstr/format.h"

namespace dz::wexstr {
namespace {

// The output: copies what fits, counts everything.
class Sink {
 public:
  // A size of 0 drops the buffer, so the Sink only counts and finish writes nothing. Otherwise one
  // byte is held back for the NUL: size 10 gives a room_ of 9.
  Sink(char *buffer, size_t size) : buf_(size > 0 ? buffer : nullptr), room_(size > 0 ? size - 1 : 0) {}

  void put(const char *s, size_t n) {
    // written_ never passes room_, so the subtraction cannot wrap. With room_ 9, written_ 7 and n
    // 5, two characters are copied while total_ still grows by 5.
    size_t fit = n < room_ - written_ ? n : room_ - written_;
    if (fit > 0) std::memcpy(buf_ + written_, s, fit);
    written_ += fit;
    total_ += n;
  }
  void fill(char c, size_t n) {
    size_t fit = n < room_ - written_ ? n : room_ - written_;
    if (fit > 0) std::memset(buf_ + written_, c, fit);
    written_ += fit;
    total_ += n;
  }
  // Lets the runtime's printf write a number straight into the free room;
  // its own bound then stands for ours.
  // The format is the one built at run time, from parsed parts only, by
  // render_float: no compiler can check it.
  bool put_printf(const char *format, const Arg &a) {
    char *dst = buf_ != nullptr ? buf_ + written_ : nullptr;
    // The added 1 is the byte the constructor held back, since snprintf writes its own NUL.
    // Without a buffer the bound is 0 and snprintf only measures.
    size_t cap = buf_ != nullptr ? room_ - written_ + 1 : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = a.kind == Kind::kLongDouble ? std::snprintf(dst, cap, format, a.value.ld)
                                        : std::snprintf(dst, cap, format, a.value.d);
#pragma GCC diagnostic pop
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    // When the number is cut, snprintf has stored cap - 1 characters, which brings written_
    // exactly to room_. With cap 4 and len 6, three are added here and six to total_.
    written_ += len < cap ? len : (cap > 0 ? cap - 1 : 0);
    total_ += len;
    return true;
  }
  void finish() {
    if (buf_ != nullptr) buf_[written_] = '\0';
  }
  size_t total() const { return total_; }

 private:
  char *buf_;
  size_t room_;  // characters, the NUL not counted
  size_t written_ = 0;
  size_t total_ = 0;
};

struct Field {
  int width;
  bool has_precision;
  int precision;
  unsigned flags;
};

// Width and precision with '*' values resolved: a negative width means
// '-' and its magnitude, a negative precision none at all.
Field resolve(const Conversion &s, const Parsed &p) {
  Field f{s.width, s.has_precision, s.precision, s.flags};
  if (s.width_arg != kNoArg) {
    // Held in a long long so that negating INT_MIN cannot overflow: -2147483648 becomes
    // 2147483648, which the clamp below turns into INT_MAX.
    long long w = p.args[static_cast<size_t>(s.width_arg)].value.i;
    if (w < 0) {
      f.flags |= kLeft;
      f.flags &= ~kZero;
      w = -w;
    }
    f.width = w > INT_MAX ? INT_MAX : static_cast<int>(w);
  }
  if (s.precision_arg != kNoArg) {
    int pr = p.args[static_cast<size_t>(s.precision_arg)].value.i;
    f.has_precision = pr >= 0;
    f.precision = pr >= 0 ? pr : 0;
  }
  return f;
}

// Writes body (already converted) padded to the field width with blanks.
void padded(Sink &out, const Field &f, const char *body, size_t len) {
  // Compared before subtracting, because the sizes are unsigned: width 5 with len 8 must give a
  // pad of 0, not a wrapped huge one.
  size_t pad = static_cast<size_t>(f.width) > len ? static_cast<size_t>(f.width) - len : 0;
  if (!(f.flags & kLeft)) out.fill(' ', pad);
  out.put(body, len);
  if (f.flags & kLeft) out.fill(' ', pad);
}

bool is_signed_conversion(char c) { return c == 'd' || c == 'i'; }

// The value of an integer conversion, as magnitude and sign, cut to its length.
void integer_value(const Conversion &s, const Arg &a, unsigned long long &magnitude, bool &negative) {
  negative = false;
  if (is_signed_conversion(s.conversion)) {
    long long v = 0;
    switch (s.length) {
      // A short argument arrives promoted to int, so the cast cuts it back: 65537 prints as 1.
      case Length::kShort: v = static_cast<short>(a.value.i); break;
      case Length::kNone: v = a.value.i; break;
      case Length::kLong: v = a.value.l; break;
      default: v = a.value.ll; break;
    }
    negative = v < 0;
    // The negation is done in unsigned arithmetic, which also gives the right magnitude for
    // LLONG_MIN, where -v would overflow.
    magnitude = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    return;
  }
  switch (s.length) {
    // Going through the unsigned type of the same width keeps a negative value from being
    // sign-extended: -1 as a short gives 65535.
    case Length::kShort: magnitude = static_cast<unsigned short>(a.value.i); break;
    case Length::kNone: magnitude = static_cast<unsigned int>(a.value.i); break;
    case Length::kLong: magnitude = static_cast<unsigned long>(a.value.l); break;
    default: magnitude = static_cast<unsigned long long>(a.value.ll); break;
  }
}

void render_integer(Sink &out, const Conversion &s, const Field &f, const Arg &a) {
  unsigned long long v = 0;
  bool negative = false;
  integer_value(s, a, v, negative);

  unsigned base = s.conversion == 'o' ? 8 : (s.conversion == 'x' || s.conversion == 'X') ? 16 : 10;
  const char *digits_of = s.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Octal needs the most digits, 22 for a 64-bit value, so 32 is enough for each base used here.
  char digits[32];
  size_t nd = 0;
  // Digits come out lowest first: 26 in base 16 stores 'a', then '1'. The output loop below
  // therefore walks the array backwards.
  for (unsigned long long x = v; x != 0; x /= base) digits[nd++] = digits_of[x % base];
  // Precision 0 with the value 0 prints no digits at all.
  if (v == 0 && !(f.has_precision && f.precision == 0)) digits[nd++] = '0';

  // Precision is a minimum number of digits: 42 with precision 5 gets three zeros and prints as
  // 00042.
  size_t zeros = f.has_precision && static_cast<size_t>(f.precision) > nd ? static_cast<size_t>(f.precision) - nd : 0;
  // In octal, '#' makes the first digit a 0, and adds one only when precision has not already done
  // so: 8 prints as 010. The nd == 0 case covers value 0 with precision 0, which prints a single
  // 0.
  if (base == 8 && (f.flags & kAlternate) && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;

  char prefix[3] = "";
  if (is_signed_conversion(s.conversion)) {
    if (negative) std::strcpy(prefix, "-");
    else if (f.flags & kPlus) std::strcpy(prefix, "+");
    else if (f.flags & kSpace) std::strcpy(prefix, " ");
  } else if (base == 16 && (f.flags & kAlternate) && v != 0) {
    std::strcpy(prefix, s.conversion == 'X' ? "0X" : "0x");
  }
  size_t np = std::strlen(prefix);
  size_t len = np + zeros + nd;
  size_t pad = static_cast<size_t>(f.width) > len ? static_cast<size_t>(f.width) - len : 0;
  // '0' pads after the sign; a precision turns it off, as in C.
  bool zero_pad = (f.flags & kZero) && !(f.flags & kLeft) && !f.has_precision;

  // Exactly one of the three pad fills runs. Blanks go before the sign and zeros after it: -42 in
  // width 6 is "   -42", or "-00042" with the '0' flag.
  if (!zero_pad && !(f.flags & kLeft)) out.fill(' ', pad);
  out.put(prefix, np);
  if (zero_pad) out.fill('0', pad);
  out.fill('0', zeros);
  for (size_t i = nd; i > 0; --i) out.put(&digits[i - 1], 1);
  if (f.flags & kLeft) out.fill(' ', pad);
}

void render_string(Sink &out, const Field &f, const char *s) {
  if (s == nullptr) s = "(null)";
  size_t len = f.has_precision ? strnlen(s, static_cast<size_t>(f.precision)) : std::strlen(s);
  padded(out, f, s, len);
}

// The multibyte form of a wide string, no longer than limit bytes and never
// ending inside a character. False when a character has no such form.
bool narrow(const wchar_t *ws, size_t limit, char *&text, size_t &len, std::vector<char> &storage) {
  // One state serves the whole string, because in a stateful encoding the bytes of a character
  // depend on those before it.
  std::mbstate_t state{};
  char one[MB_LEN_MAX];
  len = 0;
  for (const wchar_t *p = ws; *p != L'\0'; ++p) {
    size_t n = std::wcrtomb(one, *p, &state);
    if (n == static_cast<size_t>(-1)) return false;
    // len never exceeds limit, so this cannot wrap. With limit 4 and two characters of three
    // bytes, the second does not fit in the one byte left and is dropped whole.
    if (n > limit - len) break;
    storage.insert(storage.end(), one, one + n);
    len += n;
  }
  // text points into storage, so the caller must keep storage alive and unchanged while using it.
  // For an empty string the pointer may be null, which is fine with len 0.
  text = storage.data();
  return true;
}

bool render_wide_string(Sink &out, const Field &f, const wchar_t *ws) {
  if (ws == nullptr) {
    render_string(out, f, nullptr);
    return true;
  }
  std::vector<char> storage;
  char *text = nullptr;
  size_t len = 0;
  // Precision counts bytes of the converted text, not wide characters; SIZE_MAX stands for no
  // limit.
  size_t limit = f.has_precision ? static_cast<size_t>(f.precision) : SIZE_MAX;
  if (!narrow(ws, limit, text, len, storage)) return false;
  padded(out, f, text, len);
  return true;
}

bool render_wide_char(Sink &out, const Field &f, wint_t wc) {
  std::mbstate_t state{};
  char text[MB_LEN_MAX];
  // A wide NUL converts to one zero byte, so n is 1 and the byte is output like any other
  // character. Precision plays no part here.
  size_t n = std::wcrtomb(text, static_cast<wchar_t>(wc), &state);
  if (n == static_cast<size_t>(-1)) return false;
  padded(out, f, text, n);
  return true;
}

void render_pointer(Sink &out, const Field &f, const void *p) {
  char text[17];
  auto v = reinterpret_cast<uintptr_t>(p);
  // Filled from the last digit back, four bits a step, always to 16 digits and without a prefix:
  // 0x1A2B gives 0000000000001A2B. No NUL is stored, as the length is passed on explicitly.
  for (int i = 15; i >= 0; --i, v >>= 4) text[i] = "0123456789ABCDEF"[v & 0xF];
  padded(out, f, text, 16);
}

// Flags, width and precision are all handed to snprintf, which does the padding itself, so padded
// is not used. Left and plus flags with width 8 and precision 2 give "%-+8.2f".
bool render_float(Sink &out, const Conversion &s, const Field &f, const Arg &a) {
  // Rebuilt from parsed parts only, so nothing of the caller's text reaches
  // the runtime's format.
  char format[48];
  size_t n = 0;
  format[n++] = '%';
  for (auto [bit, c] : {std::pair{kLeft, '-'}, {kZero, '0'}, {kPlus, '+'}, {kSpace, ' '}, {kAlternate, '#'},
                        {kGrouping, '\''}}) {
    if (f.flags & bit) format[n++] = c;
  }
  // A width of 0 is left out, since a 0 at this place would be read as the zero-padding flag.
  if (f.width > 0) n += static_cast<size_t>(std::snprintf(format + n, sizeof format - n, "%d", f.width));
  if (f.has_precision) {
    n += static_cast<size_t>(std::snprintf(format + n, sizeof format - n, ".%d", f.precision));
  }
  if (a.kind == Kind::kLongDouble) format[n++] = 'L';
  format[n++] = s.conversion;
  format[n] = '\0';
  return out.put_printf(format, a);
}

bool render_conversion(Sink &out, const Conversion &s, const Parsed &p) {
  // Handled before any argument is looked up, so flags and width have no effect on a literal
  // percent sign.
  if (s.conversion == '%') {
    out.put("%", 1);
    return true;
  }
  Field f = resolve(s, p);
  const Arg &a = p.args[static_cast<size_t>(s.value_arg)];
  switch (s.conversion) {
    case 'c':
      if (a.kind == Kind::kWideChar) return render_wide_char(out, f, a.value.wc);
      {
        char c = static_cast<char>(static_cast<unsigned char>(a.value.i));
        // The length is passed as 1, so a zero character is written too instead of ending the
        // text.
        padded(out, f, &c, 1);
      }
      return true;
    case 'C': return render_wide_char(out, f, a.value.wc);
    case 's':
      if (a.kind == Kind::kWideString) return render_wide_string(out, f, a.value.ws);
      render_string(out, f, a.value.s);
      return true;
    case 'S': return render_wide_string(out, f, a.value.ws);
    case 'p': render_pointer(out, f, a.value.p); return true;
    case 'e': case 'E': case 'f': case 'g': case 'G': return render_float(out, s, f, a);
    // Whatever has no case above is printed as an integer, and a letter render_integer does not
    // know comes out as unsigned decimal. A new conversion needs its own case.
    default: render_integer(out, s, f, a); return true;
  }
}

}  // namespace

// Alternates literal text with conversions, where at marks the end of the last conversion. For
// "a%db" the conversion spans offsets 1 to 3, so "a" goes out first and "b" after the loop. The
// result is the full length, even when the buffer held less.
int render(const char *format, const Parsed &parsed, char *buffer, size_t size) {
  Sink out(buffer, size);
  size_t at = 0;
  for (size_t i = 0; i < parsed.conversions.size(); ++i) {
    const Conversion &s = parsed.conversions[i];
    out.put(format + at, s.start - at);
    if (!render_conversion(out, s, parsed)) return -1;
    at = s.end;
  }
  out.put(format + at, std::strlen(format + at));
  out.finish();
  // Checked on the full count, since wide fields can push it past what an int can return even when
  // little was stored.
  if (out.total() > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(out.total());
}

}  // namespace dz::wexstr
