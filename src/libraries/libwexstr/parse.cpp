// Parsing a wexstr format into its conversions, and collecting the arguments.
#include <climits>
#include <cstring>

#include "libwexstr/format.h"

namespace dz::wexstr {
namespace {

// Turns a printf-style format into a list of conversions plus one typed slot per argument
// position, then fills those slots from a va_list. The parser walks the text once with a shared
// cursor that its helpers advance, and settles argument types only after the scan, since
// positional formats may name arguments in any order. The first argument taken fixes whether the
// format is positional or sequential, and mixing the two fails. Collecting relies on the kinds set
// by parsing, so it must follow a successful parse of the same Parsed.
enum class Mode { kUnknown, kPositional, kSequential };

class Parser {
 public:
  Parser(const char *format, Parsed &out) : fmt_(format), out_(out) {}

  // Fills out_ as it goes, so a false result can leave conversions and some kinds behind.
  bool run() {
    for (size_t i = 0; fmt_[i] != '\0'; ++i) {
      if (fmt_[i] != '%') continue;
      Conversion conv;
      conv.start = i;
      pos_ = i + 1;
      if (!parse_conversion(conv)) return false;
      conv.end = pos_;
      out_.conversions.push_back(conv);
      // The loop's ++i then lands just past the conversion: for "%d%s" pos_ is 2, i becomes 1,
      // then 2.
      i = pos_ - 1;
    }
    return assign_kinds();
  }

 private:
  char peek() const { return fmt_[pos_]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Decimal digits at pos_; false when there are none or they overflow.
  bool number(int &value) {
    if (!is_digit(peek())) return false;
    long long v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (fmt_[pos_++] - '0');
      // Checked after each digit, so v stays far below the long long limit however many digits
      // follow.
      if (v > INT_MAX) return false;
    }
    value = static_cast<int>(v);
    return true;
  }

  // "n$" at pos_, giving a 0-based position; leaves pos_ alone otherwise.
  bool position(int &index) {
    size_t save = pos_;
    int n = 0;
    // "%5$d" gives index 4. In "%5d" the '$' is missing, so pos_ goes back and the same digits are
    // read again as a width.
    if (number(n) && peek() == '$' && n >= 1) {
      ++pos_;
      index = n - 1;
      return true;
    }
    pos_ = save;
    return false;
  }

  bool use_mode(Mode m) {
    // "%%" takes no argument and never gets here, so it may appear in either kind of format.
    if (mode_ == Mode::kUnknown) mode_ = m;
    return mode_ == m;
  }

  // An argument taken by '*', or by the conversion itself.
  bool take(int &index, bool explicit_position, int position_index) {
    if (explicit_position) {
      index = position_index;
      return use_mode(Mode::kPositional);
    }
    // Sequential positions follow the order of the calls: "%*.*f" gives width 0, precision 1 and
    // value 2.
    index = next_++;
    return use_mode(Mode::kSequential);
  }

  // '*', '*n$' or digits, for a width or a precision.
  bool amount(int &value, int &arg, bool digits_optional) {
    if (peek() == '*') {
      ++pos_;
      int index = 0;
      bool positional = position(index);
      if (!positional && is_digit(peek())) return false;  // "*3" without '$'
      return take(arg, positional, index);
    }
    if (is_digit(peek())) return number(value);
    // Reached without digits only after a '.', so "%.f" means precision 0.
    value = 0;
    return digits_optional;
  }

  bool parse_flags(Conversion &conv) {
    for (;; ++pos_) {
      switch (peek()) {
        case '-': conv.flags |= kLeft; break;
        case '0': conv.flags |= kZero; break;
        case '+': conv.flags |= kPlus; break;
        case ' ': conv.flags |= kSpace; break;
        case '#': conv.flags |= kAlternate; break;
        case '\'': conv.flags |= kGrouping; break;
        // The terminating NUL ends the flags too, so the loop cannot run off the format.
        default: return true;
      }
    }
  }

  bool parse_length(Conversion &conv) {
    switch (peek()) {
      case 'h': conv.length = Length::kShort; break;
      case 'l':
        conv.length = Length::kLong;
        if (fmt_[pos_ + 1] == 'l') {
          conv.length = Length::kLongLong;
          ++pos_;
        }
        break;
      case 'L':
      case 'q': conv.length = Length::kLongDouble; break;
      default: return true;
    }
    ++pos_;
    // One length only: "hh", "lh", "lll", "Lq" and the like are errors.
    return std::strchr("hlLq", peek()) == nullptr || peek() == '\0';
  }

  bool parse_conversion(Conversion &conv) {
    if (peek() == '%') {
      ++pos_;
      conv.conversion = '%';
      return true;
    }
    int index = 0;
    bool positional = position(index);
    if (!parse_flags(conv)) return false;
    // Done once all flags are read, so '-' overrides '0' in either order.
    if (conv.flags & kLeft) conv.flags &= ~kZero;

    if (peek() == '*' || is_digit(peek())) {
      if (!amount(conv.width, conv.width_arg, false)) return false;
    }
    if (peek() == '.') {
      ++pos_;
      conv.has_precision = true;
      if (!amount(conv.precision, conv.precision_arg, true)) return false;
    }
    if (!parse_length(conv)) return false;

    conv.conversion = peek();
    // strchr also matches the terminating NUL, so the end of the format is tested first; otherwise
    // "%5" would pass and pos_ would step beyond the string.
    if (conv.conversion == '\0' || std::strchr("cCsSdiouxXpeEfgG", conv.conversion) == nullptr) {
      return false;
    }
    ++pos_;
    // Taken last because a sequential '*' argument comes before the value it applies to.
    return take(conv.value_arg, positional, index);
  }

  // What the conversion reads, or kNone when its length does not apply.
  static Kind kind_of(const Conversion &s) {
    switch (s.conversion) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        switch (s.length) {
          case Length::kNone:
          // A short passed through "..." is promoted to int, so int is what va_arg must read.
          case Length::kShort: return Kind::kInt;
          case Length::kLong: return Kind::kLong;
          default: return Kind::kLongLong;
        }
      case 'c':
        return s.length == Length::kNone ? Kind::kInt : s.length == Length::kLong ? Kind::kWideChar : Kind::kNone;
      case 's':
        return s.length == Length::kNone ? Kind::kString : s.length == Length::kLong ? Kind::kWideString : Kind::kNone;
      case 'C': return s.length == Length::kNone ? Kind::kWideChar : Kind::kNone;
      case 'S': return s.length == Length::kNone ? Kind::kWideString : Kind::kNone;
      case 'p': return s.length == Length::kNone ? Kind::kPointer : Kind::kNone;
      default:  // e E f g G; 'll', 'L' and 'q' are one length, long double here
        if (s.length == Length::kNone || s.length == Length::kLong) return Kind::kDouble;
        return s.length == Length::kShort ? Kind::kNone : Kind::kLongDouble;
    }
  }

  // Records a reference; counted so that an absurd position ("%99999$s")
  // is refused before any room is made for it.
  bool note(int index) {
    if (index == kNoArg) return true;
    ++references_;
    if (index > highest_) highest_ = index;
    return true;
  }

  bool set_kind(int index, Kind kind) {
    if (index == kNoArg) return true;
    Arg &a = out_.args[static_cast<size_t>(index)];
    // "%1$d %1$x" may share a position, as both read an int; "%1$d %1$s" may not.
    if (a.kind != Kind::kNone && a.kind != kind) return false;  // one position, two types
    a.kind = kind;
    return true;
  }

  bool assign_kinds() {
    for (size_t i = 0; i < out_.conversions.size(); ++i) {
      const Conversion &s = out_.conversions[i];
      note(s.width_arg);
      note(s.precision_arg);
      note(s.value_arg);
    }
    // "%3$d" alone has highest_ 2 and one reference, so it fails here. This also keeps the resize
    // below within the number of references.
    if (highest_ >= references_) return false;  // some position below the highest is unused
    out_.args.resize(static_cast<size_t>(highest_ + 1));
    for (size_t i = 0; i < out_.conversions.size(); ++i) {
      const Conversion &s = out_.conversions[i];
      if (s.conversion == '%') continue;
      Kind k = kind_of(s);
      if (k == Kind::kNone) return false;
      if (!set_kind(s.width_arg, Kind::kInt) || !set_kind(s.precision_arg, Kind::kInt) ||
          !set_kind(s.value_arg, k)) {
        return false;
      }
    }
    // Repeats can hide a gap from the count: "%1$d %1$d %3$d" has three references, yet position 2
    // has no type, and va_arg could not step over it.
    for (size_t i = 0; i < out_.args.size(); ++i) {
      if (out_.args[i].kind == Kind::kNone) return false;  // a gap
    }
    return true;
  }

  const char *fmt_;
  Parsed &out_;
  size_t pos_ = 0;
  Mode mode_ = Mode::kUnknown;
  int next_ = 0;
  int references_ = 0;
  int highest_ = -1;
};

}  // namespace

// Expects a fresh out, since conversions are appended to whatever it holds. May throw
// std::bad_alloc once a list outgrows its inline room.
bool parse(const char *format, Parsed &out) {
  if (format == nullptr) return false;
  return Parser(format, out).run();
}

// Uses up args: a caller that needs the values again must va_copy beforehand.
void collect(Parsed &parsed, va_list args) {
  for (size_t i = 0; i < parsed.args.size(); ++i) {
    Arg &a = parsed.args[i];
    switch (a.kind) {
      case Kind::kInt: a.value.i = va_arg(args, int); break;
      case Kind::kLong: a.value.l = va_arg(args, long); break;
      case Kind::kLongLong: a.value.ll = va_arg(args, long long); break;
      case Kind::kDouble: a.value.d = va_arg(args, double); break;
      case Kind::kLongDouble: a.value.ld = va_arg(args, long double); break;
      case Kind::kString: a.value.s = va_arg(args, const char *); break;
      case Kind::kWideString: a.value.ws = va_arg(args, const wchar_t *); break;
      case Kind::kPointer: a.value.p = va_arg(args, const void *); break;
      case Kind::kWideChar: a.value.wc = va_arg(args, wint_t); break;
      case Kind::kNone: break;
    }
  }
}

}  // namespace dz::wexstr
