// The two character state machines of the DN parser: one finds the end of
// an attribute type, the other the end of its value.
#include "libldap/ldap_dn.h"

#include "libdebug/debug.h"
#include "libldap/ldap_dn_chars.h"

namespace dz::ldap::dn {
namespace {

// Finds where an attribute type and its value begin and end in DN text, one character at a time,
// without changing the text or decoding it. scan_type stops on the '=' and its caller hands the
// text after it to scan_value, which stops on a delimiter or the NUL. Both report pointers into
// the caller's buffer, so the spans are good only while that buffer lives. Escapes and hex values
// are checked here just for their shape; unescape_value does the rest.
enum class TypeState { B4Type, InOidDigit, InDigits, InIdent, AfterType, TypeDone, Invalid };

// "OID." in any case: the prefix of a dotted numeric type.
bool at_oid_prefix(const char *p) {
  // The && chain stops at the first mismatch, a NUL included, so short text such as "O" is not
  // read past its end.
  return (p[0] == 'o' || p[0] == 'O') && (p[1] == 'i' || p[1] == 'I') &&
         (p[2] == 'd' || p[2] == 'D') && p[3] == '.';
}

}  // namespace

int scan_type(char *text, TypeSpan &span) {
  LDAP_TRACE(LDAP_DBG_DN, "Looking for end of attribute type in %s, %p.\n", text, static_cast<void *>(text));
  LDAP_TRACE(LDAP_DBG_DN, "Start in state B4TYPE.\n");
  span = TypeSpan{};

  TypeState state = TypeState::B4Type;
  int error = kBadType;
  char *p = text;
  const char *traced = nullptr;
  // On TypeDone p is still on the '=', and that position becomes span.equals.
  while (*p != '\0' && state != TypeState::TypeDone && state != TypeState::Invalid) {
    // A character that ends a type is looked at again by AFTERTYPE; trace it once.
    if (p != traced) {
      LDAP_TRACE(LDAP_DBG_DN, " %p=%c ", static_cast<void *>(p), *p);
      traced = p;
    }
    char c = *p;
    switch (state) {
      case TypeState::B4Type:
        if (is_white(c)) {
          ++p;
        } else if (is_digit(c)) {
          span.first = p++;
          state = TypeState::InDigits;
          LDAP_TRACE(LDAP_DBG_DN, "\nState tx B4TYPE -> INDIGITS.\n");
        } else if (at_oid_prefix(p)) {
          // This test has to come before is_letter: "OID.2.5" would otherwise start an identifier
          // and fail at its first '.'. The span starts at the 'O', so the prefix stays part of the
          // type.
          span.first = p;
          p += 4;
          state = TypeState::InOidDigit;
          LDAP_TRACE(LDAP_DBG_DN, "\nRead in OID prefix.");
          LDAP_TRACE(LDAP_DBG_DN, "\nState tx B4TYPE -> INOIDDIGIT.\n");
        } else if (is_letter(c)) {
          span.first = p++;
          state = TypeState::InIdent;
          LDAP_TRACE(LDAP_DBG_DN, "\nState tx B4TYPE -> INIDENT.\n");
        } else {
          state = TypeState::Invalid;
          error = kBadType;
          LDAP_TRACE(LDAP_DBG_DN, "\nState tx B4TYPE -> INVALID.\n");
        }
        break;
      case TypeState::InOidDigit:
        // Reached after the OID prefix and after a '.', where a digit must follow: "2..5=x" and
        // "2.=x" both give kBadOid.
        if (is_digit(c)) {
          ++p;
          state = TypeState::InDigits;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INOIDDIGIT -> INDIGITS.\n");
        } else {
          state = TypeState::Invalid;
          error = kBadOid;
          LDAP_TRACE(LDAP_DBG_ANY, "Found bad type spec, bad oid %c not digit.\n", c);
          LDAP_TRACE(LDAP_DBG_DN, "State tx INOIDDIGIT -> INVALID.\n");
        }
        break;
      case TypeState::InDigits:
        if (is_digit(c)) {
          ++p;
        } else if (c == '.') {
          ++p;
          state = TypeState::InOidDigit;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INDIGITS -> INOIDDIGIT.\n");
        } else if (c == '=') {
          span.last = p - 1;
          state = TypeState::TypeDone;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INDIGITS -> TYPEDONE.\n");
        } else {
          // Not consumed: AFTERTYPE accepts only white space before the '='.
          span.last = p - 1;
          state = TypeState::AfterType;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INDIGITS -> AFTERTYPE.\n");
        }
        break;
      case TypeState::InIdent:
        if (is_letter(c) || is_digit(c) || c == '-') {
          ++p;
        } else if (c == '=') {
          span.last = p - 1;
          state = TypeState::TypeDone;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INIDENT -> TYPEDONE.\n");
        } else {
          // The character is left for AfterType to judge. "cn =x" passes with last on the 'n',
          // while "c_n=x" is refused at the '_'.
          span.last = p - 1;
          state = TypeState::AfterType;
          LDAP_TRACE(LDAP_DBG_DN, "State tx INDIGITS -> AFTERTYPE.\n");
        }
        break;
      case TypeState::AfterType:
        if (c == '=') {
          state = TypeState::TypeDone;
          LDAP_TRACE(LDAP_DBG_DN, "State tx AFTERTYPE -> TYPEDONE.\n");
        } else if (is_white(c)) {
          ++p;
        } else {
          state = TypeState::Invalid;
          error = kBadType;
          LDAP_TRACE(LDAP_DBG_ANY, "Found bad type spec, bad char %c after type.\n", c);
          LDAP_TRACE(LDAP_DBG_DN, "State tx AFTERTYPE -> INVALID.\n");
        }
        break;
      case TypeState::TypeDone:
        LDAP_TRACE(LDAP_DBG_DN, "In state TYPEDONE, shouldn't be here!\n");
        break;
      case TypeState::Invalid:
        LDAP_TRACE(LDAP_DBG_DN, "In state INVALID, shouldn't be here!\n");
        break;
      default:
        LDAP_TRACE(LDAP_DBG_ANY, "Undefined state!  Tx -> INVALID\n");
        state = TypeState::Invalid;
        error = kBadState;
        break;
    }
  }

  if (state == TypeState::TypeDone) {
    span.equals = p;
    return kOk;
  }
  // INVALID, or the text ran out before the '='.
  span = TypeSpan{};
  // Text that ends early gives kBadType whatever the state was: "2." stops in InOidDigit, yet it
  // is not reported as kBadOid.
  return state == TypeState::Invalid ? error : kBadType;
}

namespace {

// Escaped and EscapedHex are detours that go back to the state kept in back, so quoted, plain and
// hex values share them. AfterQuotes serves hex values as well: in both cases just white space may
// come before the delimiter.
enum class ValueState { B4Value, InQuotes, AfterQuotes, InHexValue, InValue, Escaped, EscapedHex };

bool is_value_delimiter(char c) { return c == '+' || c == ',' || c == ';'; }

}  // namespace

// One pass keeps two marks, first and last, and moves last only for characters that belong to the
// value. In "cn= a b  ,o=x" the span runs from 'a' to 'b' and end is the comma.
int scan_value(char *text, ValueSpan &span) {
  LDAP_TRACE(LDAP_DBG_DN, "Looking for end of attribute in %s, %p.\n", text, static_cast<void *>(text));
  LDAP_TRACE(LDAP_DBG_DN, "Start in state B4Value.\n");
  span = ValueSpan{};
  if (*text == '\0') return kEmptyValue;

  ValueState state = ValueState::B4Value;
  ValueState back = ValueState::InValue;  // where an escape returns to
  char *first = nullptr;
  // The value's last character: white space only counts when escaped or
  // quoted, so trailing blanks fall away without a second pass.
  char *last = nullptr;
  char *p = text;
  for (; *p != '\0'; ++p) {
    char c = *p;
    switch (state) {
      case ValueState::B4Value:
        if (is_white(c)) break;
        // A delimiter at this point means that nothing stands before it: "cn=,o=x" gives kSpecial,
        // while "cn=" and "cn=  " give kEmptyValue.
        if (c == ';' || c == '<' || c == '=' || c == '>' || c == '+' || c == ',') return kSpecial;
        // An opening '"' or '#' is kept in the span, since unescape_value chooses the form of the
        // value by its first character.
        first = last = p;
        if (c == '"') {
          state = ValueState::InQuotes;
        } else if (c == '#') {
          state = ValueState::InHexValue;
        } else if (c == '\\') {
          state = ValueState::Escaped;
          back = ValueState::InValue;
        } else {
          state = ValueState::InValue;
        }
        break;
      case ValueState::InQuotes:
        if (c == '\\') {
          state = ValueState::Escaped;
          back = ValueState::InQuotes;
        } else if (c == '"') {
          state = ValueState::AfterQuotes;
        }
        // The closing quote moves last as well, so blanks just before it lie inside the span
        // although they did not move last themselves.
        if (!is_white(c)) last = p;
        break;
      case ValueState::AfterQuotes:
        if (is_value_delimiter(c)) goto done;
        if (!is_white(c)) return kAfterQuote;
        break;
      case ValueState::InHexValue:
        if (is_white(c) || is_value_delimiter(c)) {
          // A '#' with no digits ends at once, even before white space; unescape_value then
          // refuses it because it finds no tag. After complete pairs, white space leads to
          // AfterQuotes instead.
          if (p - first < 2 || is_value_delimiter(c)) goto done;
          state = ValueState::AfterQuotes;
        } else if (is_hex(c)) {
          // Digits are taken in pairs: the first goes to EscapedHex and the second comes back
          // here. "#040,o=x" therefore gives kBadHexPair at the comma.
          state = ValueState::EscapedHex;
          back = ValueState::InHexValue;
          last = p;
        } else {
          return kBadHexValue;
        }
        break;
      case ValueState::InValue:
        if (c == '\\') {
          state = ValueState::Escaped;
          back = ValueState::InValue;
          last = p;
        } else if (is_value_delimiter(c)) {
          goto done;
        } else if (c == '"' || c == '<' || c == '=' || c == '>') {
          return kSpecial;
        } else if (!is_white(c)) {
          // Inner blanks are covered once a later character moves last beyond them; trailing ones
          // stay outside the span.
          last = p;
        }
        break;
      case ValueState::Escaped:
        if (is_hex(c)) {
          state = ValueState::EscapedHex;
        } else if (is_escapable(c)) {
          state = back;
        } else {
          return kBadEscape;
        }
        // This also runs for an escaped space, so a '\' and a space at the end of a value stay in
        // the span where a plain space would be dropped.
        last = p;
        break;
      case ValueState::EscapedHex:
        if (!is_hex(c)) return kBadHexPair;
        state = back;
        last = p;
        break;
      default:
        return kBadState;
    }
  }
done:
  // Text that runs out in the middle of an escape gets this far with success: for a value ending
  // in a '\' and a single hex digit, it is unescape_value that returns kBadType.
  if (first == nullptr) return kEmptyValue;  // nothing but white space
  span.first = first;
  span.last = last;
  span.end = p;
  return kOk;
}

}  // namespace dz::ldap::dn
