/*
 * Parses a BER-encoded search filter into a FilterNode tree and turns such a tree back into filter
 * text. decode_filter wraps the bytes in a Reader, and decode picks a routine by tag: and, or and
 * not recurse through decode, the other choices fill the node's strings. read_tlv bounds every
 * content range by its parent's range, so an inner element cannot reach past the outer one. The
 * first failure stores its reason in *why and ends the whole decode. canonical_text works from the
 * tree alone and needs none of the input bytes.
 */
#include "filter_decoder.h"

#include <strings.h>

namespace dz::fuzz {

namespace {

// Bounds the recursion of decode, which uses stack for each level. The root has depth 0, so a node
// at depth 10000 still decodes and one at 10001 is refused.
constexpr int kMaxDepth = 10000;

// A half-open range [p, end) that owns nothing; the bytes behind it must outlive it.
struct Reader {
  const unsigned char *p;
  const unsigned char *end;
  bool done() const { return p == end; }
};

// One TLV: a low tag number (one identifier byte) and a definite length.
bool read_tlv(Reader &r, uint8_t *tag, Reader *content, std::string *why) {
  if (r.end - r.p < 2) return *why = "truncated TLV header", false;
  *tag = r.p[0];
  if ((*tag & 0x1F) == 0x1F) return *why = "high tag number", false;
  size_t len = r.p[1];
  const unsigned char *q = r.p + 2;
  if (len == 0x80) return *why = "indefinite length", false;
  if (len > 0x80) {
    size_t n = len & 0x7F;
    if (n > 4 || static_cast<size_t>(r.end - q) < n) return *why = "bad length of length", false;
    len = 0;
    // Big-endian: for 82 01 2C, n is 2 and len becomes 0x01, then 0x01 << 8 | 0x2C = 300. The
    // limit of four bytes keeps the value within 32 bits.
    for (size_t i = 0; i < n; ++i) len = len << 8 | q[i];
    q += n;
  }
  // Compares with the bytes that remain instead of forming q + len first, which could point beyond
  // the buffer.
  if (static_cast<size_t>(r.end - q) < len) return *why = "length beyond the data", false;
  content->p = q;
  content->end = q + len;
  // The reader moves only here, so a refused header leaves it where it was.
  r.p = q + len;
  return true;
}

bool read_string(Reader &r, uint8_t want, std::string *out, std::string *why) {
  uint8_t tag;
  Reader c;
  if (!read_tlv(r, &tag, &c, why)) return false;
  if (tag != want) return *why = "expected tag " + std::to_string(want) + ", got " + std::to_string(tag), false;
  out->assign(reinterpret_cast<const char *>(c.p), static_cast<size_t>(c.end - c.p));
  return true;
}

bool decode(Reader &r, FilterNode *n, int depth, std::string *why);

bool decode_set(Reader c, FilterNode *n, int depth, std::string *why) {
  // SET SIZE (1..MAX) OF Filter, and the empty set of RFC 4526 (absolute
  // true and false), which the encoder writes for "(&)" and "(|)".
  while (!c.done()) {
    n->children.emplace_back();
    // The pointer to the new child stays valid during the call, because the recursion grows only
    // the child's own vector, not this one.
    if (!decode(c, &n->children.back(), depth + 1, why)) return false;
  }
  return true;
}

bool decode_ava(Reader c, FilterNode *n, std::string *why) {
  if (!read_string(c, 0x04, &n->attr, why) || !read_string(c, 0x04, &n->value, why)) return false;
  if (!c.done()) return *why = "bytes after an AttributeValueAssertion", false;
  return true;
}

bool decode_substrings(Reader c, FilterNode *n, std::string *why) {
  if (!read_string(c, 0x04, &n->attr, why)) return false;
  uint8_t tag;
  Reader list;
  if (!read_tlv(c, &tag, &list, why)) return false;
  if (tag != 0x30) return *why = "substrings is not a SEQUENCE", false;
  if (!c.done()) return *why = "bytes after a SubstringFilter", false;
  while (!list.done()) {
    Reader piece;
    if (!read_tlv(list, &tag, &piece, why)) return false;
    if (tag != 0x80 && tag != 0x81 && tag != 0x82) return *why = "bad substring choice", false;
    if (tag == 0x80 && !n->pieces.empty()) return *why = "initial not first", false;
    // With the check above, tags 80 81 81 82 pass, a second 80 fails because pieces is no longer
    // empty, and 82 81 fails at the 81.
    if (!n->pieces.empty() && n->pieces.back().first == 0x82) return *why = "final not last", false;
    n->pieces.emplace_back(tag, std::string(reinterpret_cast<const char *>(piece.p),
                                            static_cast<size_t>(piece.end - piece.p)));
  }
  // SIZE (1..MAX)
  if (n->pieces.empty()) return *why = "substrings without a piece", false;
  return true;
}

bool decode_extensible(Reader c, FilterNode *n, std::string *why) {
  uint8_t tag;
  Reader field;
  int last = 0;
  bool have_value = false;
  while (!c.done()) {
    if (!read_tlv(c, &tag, &field, why)) return false;
    // Requiring ascending tags enforces both order and uniqueness: 81 83 passes, 83 82 and 82 82
    // fail. The range test leaves 0x84 as the one tag for the default case below.
    if (tag < 0x81 || tag > 0x84 || tag <= last) return *why = "bad or repeated MatchingRuleAssertion field", false;
    last = tag;
    std::string text(reinterpret_cast<const char *>(field.p), static_cast<size_t>(field.end - field.p));
    switch (tag) {
      case 0x81:
        n->has_rule = true;
        n->rule = text;
        break;
      case 0x82:
        n->has_type = true;
        n->attr = text;
        break;
      case 0x83:
        have_value = true;
        n->value = text;
        break;
      default:
        if (text.size() != 1) return *why = "dnAttributes is not one byte", false;
        // DEFAULT FALSE, so absent unless TRUE; TRUE is FF (RFC 4511 5.1).
        if (text[0] != '\xff') return *why = "dnAttributes sent and not FF", false;
        n->dn_attributes = true;
        break;
    }
  }
  if (!have_value) return *why = "MatchingRuleAssertion without matchValue", false;
  // Presence is tracked by flags, so a type that was sent with zero length still counts here.
  if (!n->has_rule && !n->has_type) return *why = "MatchingRuleAssertion without rule and type", false;
  return true;
}

bool decode(Reader &r, FilterNode *n, int depth, std::string *why) {
  if (depth > kMaxDepth) return *why = "nesting too deep for the checker", false;
  Reader c;
  if (!read_tlv(r, &n->tag, &c, why)) return false;
  switch (n->tag) {
    case 0xA0:
    case 0xA1:
      return decode_set(c, n, depth, why);
    case 0xA2:
      // The content of not is itself a complete Filter element, so empty content fails in read_tlv
      // as a truncated header.
      n->children.emplace_back();
      if (!decode(c, &n->children.back(), depth + 1, why)) return false;
      if (!c.done()) return *why = "not holds more than one Filter", false;
      return true;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:
      return decode_ava(c, n, why);
    case 0xA4:
      return decode_substrings(c, n, why);
    case 0x87:
      // The content is the attribute description itself, with no inner tag or length to read.
      n->attr.assign(reinterpret_cast<const char *>(c.p), static_cast<size_t>(c.end - c.p));
      return true;
    case 0xA9:
      return decode_extensible(c, n, why);
    default:
      return *why = "unknown Filter choice " + std::to_string(n->tag), false;
  }
}

// Descriptions go into the text unescaped, so a character with a meaning in filter syntax must be
// refused here.
bool plain_description(const std::string &s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ';' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

// Turns "a*" into "\61\2a". The unsigned loop variable matters: a negative char would give an
// index outside digits.
std::string escaped(const std::string &value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    out += '\\';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Appends to out as it goes, so out may hold half a filter when this returns false; canonical_text
// then drops it.
bool text_of(const FilterNode &n, std::string &out) {
  switch (n.tag) {
    case 0xA0:
    case 0xA1:
    case 0xA2:
      out += n.tag == 0xA0 ? "(&" : n.tag == 0xA1 ? "(|" : "(!";
      for (const FilterNode &c : n.children)
        if (!text_of(c, out)) return false;
      out += ')';
      return true;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8: {
      if (!plain_description(n.attr)) return false;
      const char *op = n.tag == 0xA3 ? "=" : n.tag == 0xA5 ? ">=" : n.tag == 0xA6 ? "<=" : "~=";
      out += "(" + n.attr + op + escaped(n.value) + ")";
      return true;
    }
    case 0xA4: {
      if (!plain_description(n.attr) || n.pieces.empty()) return false;
      out += "(" + n.attr + "=";
      // A leading star stands for a missing initial piece, and each piece but a final one is
      // followed by a star. Initial a, any b, final c gives \61*\62*\63; a single any b gives
      // *\62*.
      if (n.pieces.front().first != 0x80) out += '*';
      for (const auto &[tag, piece] : n.pieces) {
        if (piece.empty()) return false;  // "**" would read back as no piece at all
        out += escaped(piece);
        if (tag != 0x82) out += '*';
      }
      out += ')';
      return true;
    }
    case 0x87:
      if (!plain_description(n.attr)) return false;
      out += "(" + n.attr + "=*)";
      return true;
    case 0xA9: {
      if (n.has_type && !plain_description(n.attr)) return false;
      // A rule named dn would read back as the :dn flag instead of a rule.
      if (n.has_rule && (!plain_description(n.rule) || ::strcasecmp(n.rule.c_str(), "dn") == 0)) return false;
      out += "(" + n.attr;
      if (n.dn_attributes) out += ":dn";
      if (n.has_rule) out += ":" + n.rule;
      out += ":=" + escaped(n.value) + ")";
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool decode_filter(const std::string &bytes, FilterNode *out, std::string *why) {
  Reader r{reinterpret_cast<const unsigned char *>(bytes.data()),
           reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()};
  *out = FilterNode{};
  if (!decode(r, out, 0, why)) return false;
  if (!r.done()) return *why = "bytes after the Filter", false;
  return true;
}

std::string canonical_text(const FilterNode &node) {
  std::string out;
  // Empty can stand for failure because a successful text has at least its parentheses.
  if (!text_of(node, out)) return {};
  return out;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace dz::fuzz
