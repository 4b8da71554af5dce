// The seven conversion kinds. Each loop handles one character at a time and
// leaves the input before a character that does not fit or is incomplete.
#include <algorithm>
#include <array>
#include <cstring>

#include "libiconv/codeset/nuv_table.h"

namespace dz::nuv {
namespace {

// Byte offsets into the table header. 256 two-byte reverse page numbers fill 224 to 735, 256
// two-byte entries fill 736 to 1247, and one length byte per lead byte starts at 1248.
constexpr size_t kRevPages = 224;
constexpr size_t kEntries = 736;
constexpr size_t kLengths = 1248;
// Marks a missing mapping in table pages and in decoded values alike, so 0xFFFF itself always
// comes out as a substitute.
constexpr uint16_t kNone = 0xFFFF;
// Equal to NUV_OK, NUV_OUTPUT_FULL and NUV_INCOMPLETE in nuv.h; run hands them to the caller
// unchanged.
constexpr int kOk = 0, kFull = 1, kIncomplete = 2;

// The EBCDIC invariant set and, for double-byte mode, the control bytes.
struct Ebcdic {
  // A byte left at kNone in single is not invariant, and the converter's own table decides it.
  std::array<uint16_t, 256> single{}, dbcs{};
  std::array<int16_t, 256> back{};  // Unicode below 256 -> byte, -1 none
  Ebcdic() {
    single.fill(kNone);
    back.fill(-1);
    // Maps a run of bytes onto consecutive characters: set(0x81, 0x89, 'a') makes 0x83 a 'c'.
    auto set = [&](int from, int to, int uni) {
      for (int b = from; b <= to; ++b) single[b] = static_cast<uint16_t>(uni + b - from);
    };
    set(0x00, 0x03, 0x00); set(0x05, 0x05, 0x09); set(0x07, 0x07, 0x7F);
    set(0x0B, 0x13, 0x0B); set(0x16, 0x16, 0x08); set(0x18, 0x19, 0x18);
    set(0x1C, 0x1F, 0x1C); set(0x25, 0x25, 0x0A); set(0x26, 0x26, 0x17);
    set(0x27, 0x27, 0x1B); set(0x2D, 0x2F, 0x05); set(0x32, 0x32, 0x16);
    set(0x37, 0x37, 0x04); set(0x3C, 0x3D, 0x14); set(0x3F, 0x3F, 0x1A);
    set(0x40, 0x40, 0x20); set(0x4B, 0x4B, '.'); set(0x4C, 0x4C, '<');
    set(0x4D, 0x4D, '('); set(0x4E, 0x4E, '+'); set(0x50, 0x50, '&');
    set(0x5C, 0x5C, '*'); set(0x5D, 0x5D, ')'); set(0x5E, 0x5E, ';');
    set(0x60, 0x60, '-'); set(0x61, 0x61, '/'); set(0x6B, 0x6B, ',');
    set(0x6C, 0x6C, '%'); set(0x6D, 0x6D, '_'); set(0x6E, 0x6E, '>');
    set(0x6F, 0x6F, '?'); set(0x7A, 0x7A, ':'); set(0x7D, 0x7D, '\'');
    set(0x7E, 0x7E, '='); set(0x81, 0x89, 'a'); set(0x91, 0x99, 'j');
    set(0xA2, 0xA9, 's'); set(0xC1, 0xC9, 'A'); set(0xD1, 0xD9, 'J');
    set(0xE2, 0xE9, 'S'); set(0xF0, 0xF9, '0');
    // Inverts the set while each character still has a single byte. Adding 0x15 first would give
    // U+000A two candidates.
    for (int b = 0; b < 256; ++b)
      if (single[b] != kNone) back[single[b]] = static_cast<int16_t>(b);
    set(0x15, 0x15, 0x0A);  // both line ends read as U+000A; it goes back to 0x15
    // Replaces the 0x25 that the loop above stored for U+000A.
    back[0x0A] = 0x15;
    dbcs = single;
    // Fills dbcs only. In single-byte mode these bytes are left to the table, and back does not
    // know them, so characters 0x80 to 0x9F also go through the table on the way from UTF-8.
    auto ctl = [&](int from, int to, int uni) {
      for (int b = from; b <= to; ++b) dbcs[b] = static_cast<uint16_t>(uni + b - from);
    };
    ctl(0x04, 0x04, 0x9C); ctl(0x06, 0x06, 0x86); ctl(0x08, 0x08, 0x97);
    ctl(0x09, 0x0A, 0x8D); ctl(0x14, 0x14, 0x9D); ctl(0x17, 0x17, 0x87);
    ctl(0x1A, 0x1A, 0x92); ctl(0x1B, 0x1B, 0x8F); ctl(0x20, 0x24, 0x80);
    ctl(0x28, 0x2C, 0x88); ctl(0x30, 0x31, 0x90); ctl(0x33, 0x36, 0x93);
    ctl(0x38, 0x3B, 0x98); ctl(0x3E, 0x3E, 0x9E); ctl(0xFF, 0xFF, 0x9F);
  }
};
const Ebcdic kEbcdic;

// Writes one Unicode value; false (nothing written) when it does not fit.
bool put_utf8(uint32_t v, uint8_t *&out, uint8_t *oend, bool four) {
  size_t room = static_cast<size_t>(oend - out);
  // Room is checked before the first byte is written, so no character is split. With four false, a
  // value keeps only its low 16 bits. U+20AC takes the three-byte branch and gives E2 82 AC.
  if (v < 0x80) {
    if (room < 1) return false;
    *out++ = static_cast<uint8_t>(v);
  } else if (v < 0x800) {
    if (room < 2) return false;
    *out++ = static_cast<uint8_t>(0xC0 | v >> 6);
    *out++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
  } else if (v < 0x10000 || !four) {
    if (room < 3) return false;
    *out++ = static_cast<uint8_t>(0xE0 | ((v >> 12) & 0x0F));
    *out++ = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
  } else {
    if (room < 4) return false;
    *out++ = static_cast<uint8_t>(0xF0 | ((v >> 18) & 0x07));
    *out++ = static_cast<uint8_t>(0x80 | ((v >> 12) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
    *out++ = static_cast<uint8_t>(0x80 | (v & 0x3F));
  }
  return true;
}

// All or nothing: callers rely on a false return meaning that out has not moved.
bool put_bytes(std::initializer_list<uint8_t> bytes, uint8_t *&out, uint8_t *oend) {
  if (static_cast<size_t>(oend - out) < bytes.size()) return false;
  for (uint8_t b : bytes) *out++ = b;
  return true;
}

// Reads one UTF-8 character: its length (0: incomplete) and value. Kinds 6
// and 10 also take four-byte sequences; the others stop at 0xFFFF.
size_t get_utf8(const uint8_t *in, const uint8_t *end, bool four, uint32_t &v) {
  uint8_t lead = *in;
  size_t len;
  if (lead < 0x80) {
    v = lead;
    return 1;
  }
  // A continuation byte with no lead before it becomes one "?" and uses one byte.
  if (lead < 0xC0) {
    v = '?';
    return 1;
  }
  if (lead < 0xE0) {
    len = 2;
    v = lead & 0x1F;
  } else if (!four) {
    // Without four-byte support, leads from 0xF0 up are read as three-byte ones too, which keeps
    // the value within 0xFFFF.
    len = 3;
    v = lead & 0x0F;
  } else if (lead < 0xF0) {
    len = 3;
    v = lead & 0x0F;
  } else if (lead < 0xF8) {
    len = 4;
    v = lead & 0x07;
  } else {
    v = '?';
    return 1;
  }
  if (static_cast<size_t>(end - in) < len) return 0;
  // Each following byte adds its low six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29, or
  // 0xE9.
  for (size_t i = 1; i < len; ++i) v = v << 6 | (in[i] & 0x3F);
  return len;
}

using In = const uint8_t *;
using Out = uint8_t *;

// The shared loop towards UTF-8: step(in, end, value) returns the bytes the
// character takes (0: incomplete) and sets its value, or none for "?".
template <typename Step>
int to_loop(In &in, In end, Out &out, Out oend, bool four, Step step) {
  while (in < end) {
    uint32_t v;
    size_t used = step(in, end, v);
    if (used == 0) return kIncomplete;
    if (v == kNone) v = '?';
    // The input moves only after the character has been written, so on kFull it is still there for
    // the next call.
    if (!put_utf8(v, out, oend, four)) return kFull;
    in += used;
  }
  return kOk;
}

// The shared loop from UTF-8: emit(value, out, oend) writes one character
// whole, or returns false when it does not fit.
template <typename Emit>
int from_loop(In &in, In end, Out &out, Out oend, bool four, Emit emit) {
  while (in < end) {
    uint32_t v;
    size_t used = get_utf8(in, end, four, v);
    if (used == 0) return kIncomplete;
    // emit must leave out untouched when it returns false, because the same character is then
    // converted again from the start.
    if (!emit(v, out, oend)) return kFull;
    in += used;
  }
  return kOk;
}

// What the entry means depends on the kind and the byte: a Unicode value for a single-byte
// character, or the number of the page or node for what follows.
uint16_t entry(const Table &t, unsigned byte) { return t.header_u16(kEntries + 2 * byte); }
// Uses bits 8 to 15 only, so callers rule out values above 0xFFFF first. U+20AC reads the page
// number at 224 + 2 * 0x20 = 288.
uint16_t rev_page(const Table &t, uint32_t v) {
  return t.header_u16(kRevPages + 2 * ((v >> 8) & 0xFF));
}
// Pages proved to fit when the table was read.
uint16_t page16(const Table &t, uint16_t page, unsigned index) {
  // No bounds check here: the page number has to come from a table that passed parse_table. Values
  // are stored low byte first.
  const uint8_t *p = t.bytes.data() + t.page(page) + 2 * index;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Kinds 1 and 8: the reverse page's byte, or none for a substitution.
int single_byte_for(const Table &t, uint32_t v) {
  if (v > 0xFFFF) return -1;
  uint8_t b = t.bytes[t.page(rev_page(t, v)) + (v & 0xFF)];
  // The page holds sub_byte for characters without a mapping, so finding it means "none", except
  // for the one character that byte really stands for.
  if (b == t.sub_byte && v != t.legit_sub_value) return -1;
  return b;
}

// Copies the run of ASCII bytes at the input, eight at a time where it can.
void copy_ascii(In &in, In end, Out &out, Out oend) {
  // ASCII takes one byte on both sides, so the smaller of the two remaining lengths bounds the
  // whole copy.
  size_t n = std::min(static_cast<size_t>(end - in), static_cast<size_t>(oend - out)), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    // Tests the top bit of eight bytes at once. On a hit the byte loop below copies up to the
    // first non-ASCII byte. memcpy is used because neither pointer need be aligned.
    if (w & 0x8080808080808080ull) break;
    std::memcpy(out + i, &w, 8);
  }
  while (i < n && in[i] < 0x80) {
    out[i] = in[i];
    ++i;
  }
  in += i;
  out += i;
}

int single_to(const Table &t, In &in, In end, Out &out, Out oend) {
  while (in < end) {
    copy_ascii(in, end, out, oend);
    if (in == end) break;
    // Each row holds a length followed by that many UTF-8 bytes. copy_ascii stops at an ASCII byte
    // only when the output is full, and the length check below then returns kFull.
    const uint8_t *u = t.utf8[*in];
    if (static_cast<size_t>(oend - out) < u[0]) return kFull;
    for (uint8_t i = 1; i <= u[0]; ++i) *out++ = u[i];
    ++in;
  }
  return kOk;
}

int single_from(const Table &t, In &in, In end, Out &out, Out oend) {
  while (in < end) {
    copy_ascii(in, end, out, oend);
    if (in == end) break;
    // Every character becomes exactly one byte here, so this one check covers the write below. It
    // also means a full output is reported ahead of an incomplete character.
    if (out == oend) return kFull;
    uint32_t v;
    size_t used = get_utf8(in, end, false, v);
    if (used == 0) return kIncomplete;
    // A value below 0x80 can still turn up after copy_ascii, for example the "?" that get_utf8
    // gives for a stray byte.
    int b = v < 0x80 ? static_cast<int>(v) : single_byte_for(t, v);
    *out++ = static_cast<uint8_t>(b < 0 ? '?' : b);
    in += used;
  }
  return kOk;
}

int ebcdic_single_to(const Table &t, In &in, In end, Out &out, Out oend) {
  return to_loop(in, end, out, oend, false, [&](In p, In, uint32_t &v) {
    // The invariant set takes precedence over the table's entry. One byte is always used, so this
    // direction cannot report an incomplete character.
    v = kEbcdic.single[*p] != kNone ? kEbcdic.single[*p] : entry(t, *p);
    return size_t{1};
  });
}

int ebcdic_single_from(const Table &t, In &in, In end, Out &out, Out oend) {
  return from_loop(in, end, out, oend, false, [&](uint32_t v, Out &o, Out oe) {
    int b = v < 256 ? kEbcdic.back[v] : -1;
    if (b < 0) b = single_byte_for(t, v);
    // 0x6F is the question mark in EBCDIC; an ASCII '?' would be the wrong byte here.
    return put_bytes({static_cast<uint8_t>(b < 0 ? 0x6F : b)}, o, oe);
  });
}

int double_to(const Table &t, In &in, In end, Out &out, Out oend) {
  const uint8_t *lengths = t.bytes.data() + kLengths;
  const uint8_t *base = t.bytes.data();
  while (in < end) {
    uint8_t b = *in;
    // An ASCII byte with no room left falls through to the next branch, whose length check reports
    // kFull.
    if (b < 0x80 && out < oend) {
      *out++ = b;
      ++in;
      continue;
    }
    if (b < 0x80 || lengths[b] != 2) {
      // A single byte, or "?" for a byte that begins nothing.
      const uint8_t *u = b < 0x80 || lengths[b] == 1 ? t.utf8[b] : t.utf8[0x3F];
      if (static_cast<size_t>(oend - out) < u[0]) return kFull;
      for (uint8_t i = 1; i <= u[0]; ++i) *out++ = u[i];
      ++in;
      continue;
    }
    if (end - in < 2) return kIncomplete;
    // fwd_page holds a byte offset for each lead byte, and the page has a slot for all 256 second
    // bytes. An unmapped pair therefore gives one "?" and uses both bytes.
    const uint8_t *p = base + t.fwd_page[b] + 2 * in[1];
    uint32_t v = static_cast<uint32_t>(p[0] | p[1] << 8);
    if (v == kNone) v = '?';
    if (!put_utf8(v, out, oend, false)) return kFull;
    in += 2;
  }
  return kOk;
}

// Kinds 2 and 4: the code of the reverse page (proved to fit).
uint16_t wide_code(const Table &t, uint32_t v) {
  return v > 0xFFFF ? kNone : page16(t, rev_page(t, v), v & 0xFF);
}

int double_from(const Table &t, In &in, In end, Out &out, Out oend) {
  // Only the leading ASCII run is copied in bulk; ASCII after the first other character goes
  // through the loop.
  copy_ascii(in, end, out, oend);
  return from_loop(in, end, out, oend, false, [&](uint32_t v, Out &o, Out oe) {
    if (v < 0x80) return put_bytes({static_cast<uint8_t>(v)}, o, oe);
    uint16_t code = wide_code(t, v);
    if (code == kNone) return put_bytes({'?'}, o, oe);
    if (code < 256) return put_bytes({static_cast<uint8_t>(code)}, o, oe);
    // High byte first, so code 0x82A0 is written as 82 A0.
    return put_bytes({static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}, o, oe);
  });
}

// Follows a kind 3 sequence through its nodes; none when the walk ends early.
uint32_t walk_nodes(const Table &t, In p, size_t len) {
  uint16_t number = entry(t, p[0]);
  for (size_t i = 1; i < len; ++i) {
    if (number == kNone) return kNone;
    uint64_t node = t.page(number);
    // A node is a count, the first byte value it covers, then that many two-byte numbers. With
    // first 0xA1, byte 0xA2 reads the number at node + 6. That number leads to the next node, or
    // is the Unicode value after the last byte.
    uint16_t count = t.u16(node), first = t.u16(node + 2);
    // The test against first comes before the subtraction, so the slot index cannot be negative.
    if (count == kNone || first == kNone || p[i] < first || p[i] - first >= count) return kNone;
    number = t.u16(node + 4 + 2ull * (p[i] - first));
  }
  return number;
}

int multi_to(const Table &t, In &in, In end, Out &out, Out oend) {
  return to_loop(in, end, out, oend, false, [&](In p, In e, uint32_t &v) {
    uint8_t b = *p;
    uint8_t len = t.bytes[kLengths + b];
    if (b < 0x80 || len == 1) {
      v = b < 0x80 ? b : entry(t, b);
      return size_t{1};
    }
    if (len == 0xFF || len == 0) {
      v = kNone;
      return size_t{1};
    }
    // The whole sequence must be present before the walk. If the walk then fails, all len bytes
    // are used for one "?".
    if (static_cast<size_t>(e - p) < len) return size_t{0};
    v = walk_nodes(t, p, len);
    return size_t{len};
  });
}

bool multi_emit(const Table &t, uint32_t v, Out &o, Out oe) {
  if (v < 0x80) return put_bytes({static_cast<uint8_t>(v)}, o, oe);
  if (v > 0xFFFF) return put_bytes({'?'}, o, oe);
  // Reverse pages of this kind have four bytes per character: a prefix number, then a code.
  uint64_t rec = t.page(rev_page(t, v)) + 4ull * (v & 0xFF);
  uint16_t prefix = page16(t, rev_page(t, v), 2 * (v & 0xFF));
  uint16_t code = t.u16(rec + 2);
  if (code < 256) return put_bytes({static_cast<uint8_t>(code)}, o, oe);
  if (prefix == kNone) return put_bytes({'?'}, o, oe);
  // Prefix records take 16 bytes, with the byte count in the last two. A prefix of 8F with count 1
  // and code 0xA2AF gives 8F A2 AF.
  uint64_t pre = uint64_t{t.map} + 16ull * prefix;
  uint16_t count = t.u16(pre + 14);
  if (count > 14) return put_bytes({'?'}, o, oe);  // a record holds 14 bytes at most
  // Checked for prefix and code together, so a prefix never goes out without its code.
  if (static_cast<size_t>(oe - o) < count + 2u) return false;
  for (uint16_t i = 0; i < count; ++i) *o++ = t.bytes[pre + i];
  *o++ = static_cast<uint8_t>(code >> 8);
  *o++ = static_cast<uint8_t>(code);
  return true;
}

int multi_from(const Table &t, In &in, In end, Out &out, Out oend) {
  return from_loop(in, end, out, oend, false,
                   [&](uint32_t v, Out &o, Out oe) { return multi_emit(t, v, o, oe); });
}

int shift_to(const Table &t, uint8_t &dbcs, In &in, In end, Out &out, Out oend) {
  while (in < end) {
    uint8_t b = *in;
    uint32_t v;
    size_t used = 1;
    if (!dbcs) {
      // The shift byte is used up and produces no output. The mode lives in the caller's variable,
      // so it is known after the loop ends.
      if (b == 0x0E) {
        dbcs = 1;
        ++in;
        continue;
      }
      // In this mode entry 0 names the page for single bytes outside the invariant set.
      v = kEbcdic.single[b] != kNone ? kEbcdic.single[b] : page16(t, entry(t, 0), b);
    } else if (b == 0x0F) {
      dbcs = 0;
      ++in;
      continue;
    } else if (b >= 0x40 && b <= 0xFE) {
      // In double-byte mode 0x40 to 0xFE are lead bytes, each with its own page.
      if (end - in < 2) return kIncomplete;
      v = page16(t, entry(t, b), in[1]);
      used = 2;
    } else {
      // What is left is below 0x40, or 0xFF: control bytes that stand alone even in double-byte
      // mode.
      v = kEbcdic.dbcs[b];
    }
    if (!put_utf8(v == kNone ? '?' : v, out, oend, false)) return kFull;
    in += used;
  }
  return kOk;
}

// Kind 4 from UTF-8: one group (shift byte and code) written whole.
bool shift_emit(const Table &t, uint8_t &dbcs, uint32_t v, Out &o, Out oe) {
  int inv = v < 256 ? kEbcdic.back[v] : -1;
  if (inv >= 0) {
    uint8_t b = static_cast<uint8_t>(inv);
    // Invariant characters exist only as single bytes, so double-byte mode is closed with 0x0F
    // first. The mode changes only after the bytes fit, which keeps it in step with the output.
    if (dbcs ? !put_bytes({0x0F, b}, o, oe) : !put_bytes({b}, o, oe)) return false;
    // U+000E is written as byte 0x0E, which a reader takes as the switch to double-byte mode, so
    // the mode follows it.
    dbcs = b == 0x0E ? 1 : 0;
    return true;
  }
  uint16_t code = wide_code(t, v);
  if (code == kNone) code = 0x6F;
  uint8_t hi = static_cast<uint8_t>(code >> 8), lo = static_cast<uint8_t>(code);
  if (code >= 256) {
    // From single-byte mode, code 0x4481 gives 0E 44 81; a second double-byte character right
    // after it adds only its two bytes.
    if (dbcs ? !put_bytes({hi, lo}, o, oe) : !put_bytes({0x0E, hi, lo}, o, oe)) return false;
    dbcs = 1;
  } else {
    if (dbcs ? !put_bytes({0x0F, lo}, o, oe) : !put_bytes({lo}, o, oe)) return false;
    dbcs = 0;
  }
  return true;
}

int shift_from(const Table &t, uint8_t &dbcs, In &in, In end, Out &out, Out oend) {
  return from_loop(in, end, out, oend, false, [&](uint32_t v, Out &o, Out oe) {
    return shift_emit(t, dbcs, v, o, oe);
  });
}

int utf8_both(In &in, In end, Out &out, Out oend) {
  while (in < end) {
    uint32_t v;
    // Decoding and writing again normalises the text: C1 81 comes out as the single byte 41, and a
    // stray byte as "?".
    size_t used = get_utf8(in, end, true, v);
    if (used == 0) return kIncomplete;
    if (!put_utf8(v, out, oend, true)) return kFull;
    in += used;
  }
  return kOk;
}

// Used when a converter has no table, as with the built-in one. Bytes are not examined, so a
// character may be cut at the end of the input or output without any report.
int copy_bytes(In &in, In end, Out &out, Out oend) {
  while (in < end) {
    if (out == oend) return kFull;
    *out++ = *in++;
  }
  return kOk;
}

// Kind 10 range lookups. Records are (start, end, type, value); a bucket
// names the first record to examine for its 512 values. A table's records
// are read through checked accessors, so a hostile one ends the walk at the
// end of the file.
struct Record {
  // start and end are both inclusive. For type 1, value is an index into the lookup array; for
  // type 2 it is the result for start itself.
  uint16_t start, end, type, value;
};

bool record_at(const Table &t, uint64_t records, uint64_t n, Record &r) {
  uint64_t at = records + 8 * n;
  // at is compared with the size first, so the subtraction cannot wrap around.
  if (at > t.bytes.size() || t.bytes.size() - at < 8) return false;
  r = {t.u16(at), t.u16(at + 2), t.u16(at + 4), t.u16(at + 6)};
  return true;
}

// Larger than anything range_lookup can compute, since 0xFFFF plus a 16-bit offset is at most
// 0x1FFFE.
constexpr uint32_t kNoRecord = 0x1FFFFF;

// The forward result for key: the last record examined that holds it sets
// it; kNoRecord when none does. Type 0 is reported as 0.
uint32_t range_lookup(const Table &t, uint64_t records, uint64_t buckets, uint64_t lookup,
                      uint32_t key) {
  uint64_t n = t.u16(buckets + 2 * (key / 512));
  uint32_t result = kNone;
  bool found = false;
  Record r;
  // Stops at the first record that starts beyond key, so the walk depends on records being ordered
  // by start.
  while (record_at(t, records, n++, r) && r.start <= key) {
    if (key > r.end) continue;
    // For type 2 the offset is simply added: start 100 and value 0x4E00 turn key 105 into 0x4E05.
    uint32_t offset = key - r.start;
    if (r.type == 1)
      result = t.u16(lookup + 2ull * (uint32_t{r.value} + offset));
    else if (r.type == 2)
      result = uint32_t{r.value} + offset;
    else
      result = 0;
    found = true;
  }
  return found ? result : kNoRecord;
}

uint32_t gb_index_value(const Table &t, uint32_t index) {
  // This stretch is linear and needs no records: 213067 becomes 65536 (U+10000) and 1261642
  // becomes 1114111 (U+10FFFF).
  if (index >= 213067 && index <= 1261642) return index - 147531;
  if (index < 1 || index >= 65535) return kNone;
  uint32_t v = range_lookup(t, t.fwd_records, t.fwd_buckets, t.fwd_lookup, index);
  return v == kNoRecord ? kNone : v;
}

// One GB18030 character: the bytes it takes (0: incomplete). A malformed
// sequence gives "?" for its lead byte alone, so that the bytes after it are
// read again as characters.
size_t gb_step(const Table &t, In p, In e, uint32_t &v) {
  uint8_t b0 = p[0];
  if (b0 < 0x80) {
    v = b0;
    return 1;
  }
  v = kNone;
  if (b0 == 0x80 || b0 == 0xFF) return 1;
  if (e - p < 2) return 0;
  uint8_t b1 = p[1];
  if (b1 >= 0x30 && b1 <= 0x3F) {
    // Length comes before validity: a second byte in 0x30 to 0x3F waits for all four bytes, even
    // if it proves malformed.
    if (e - p < 4) return 0;
    uint8_t b2 = p[2], b3 = p[3];
    if (b1 > 0x39 || b2 < 0x81 || b2 == 0xFF || b3 < 0x30 || b3 > 0x39) return 1;
    // The bytes act as digits with bases 10, 126 and 10, and the constant removes their offsets.
    // 90 30 81 30 gives 263418 - 50351 = 213067, which is U+10000. 81 30 81 30 gives 24067, the
    // number just after the last two-byte one.
    uint32_t index = ((uint32_t(b0 - 0x80) * 10 + b1) * 126 + b2) * 10 + b3 - 50351;
    v = gb_index_value(t, index);
    return 4;
  }
  if (b1 < 0x40 || b1 == 0xFF) return 1;
  // Two-byte codes are numbered from 1: 81 40 is 1 and FE FE is 125 * 191 + 191 = 24066.
  v = gb_index_value(t, uint32_t(b0 - 0x81) * 191 + b1 - 63);
  return 2;
}

bool gb_four(uint32_t n, Out &o, Out oe) {
  // Takes the digits off from the last byte to the first, reversing the arithmetic in gb_step; n
  // counts from 0, which gives 81 30 81 30.
  uint8_t b3 = static_cast<uint8_t>(n % 10 + 0x30);
  n /= 10;
  uint8_t b2 = static_cast<uint8_t>(n % 126 + 0x81);
  n /= 126;
  uint8_t b1 = static_cast<uint8_t>(n % 10 + 0x30);
  uint8_t b0 = static_cast<uint8_t>(n / 10 + 0x81);
  return put_bytes({b0, b1, b2, b3}, o, oe);
}

bool gb_emit(const Table &t, uint32_t v, Out &o, Out oe) {
  if (v < 0x80) return put_bytes({static_cast<uint8_t>(v)}, o, oe);
  // U+10000 becomes 65536 + 123464 = 189000, which gb_four writes as 90 30 81 30.
  if (v >= 0x10000) return v <= 0x10FFFF ? gb_four(v + 123464, o, oe) : put_bytes({'?'}, o, oe);
  Record r{};
  uint64_t n = t.u16(t.rev_buckets + 2 * (v / 512));
  bool found = false;
  // The first record holding v decides here, while range_lookup lets the last one win.
  while (record_at(t, t.rev_records, n++, r) && r.start <= v)
    if (v <= r.end) {
      found = true;
      break;
    }
  if (!found) return put_bytes({'?'}, o, oe);
  uint32_t offset = v - r.start;
  uint32_t code = r.type == 1   ? t.u16(t.rev_lookup + 2ull * (uint32_t{r.value} + offset))
                  : r.type == 2 ? uint32_t{r.value} + offset
                                : 0;
  // Code 0 means the character is a single byte, namely value plus offset.
  if (code == 0) return put_bytes({static_cast<uint8_t>(r.value + offset)}, o, oe);
  // Reverses the two-byte numbering: 24066 gives 24065 / 191 = 125 and remainder 190, so FE FE.
  // Larger codes take four bytes, counted from 24067.
  if (code <= 24066)
    return put_bytes({static_cast<uint8_t>((code - 1) / 191 + 0x81),
                      static_cast<uint8_t>((code - 1) % 191 + 0x40)},
                     o, oe);
  return gb_four(code - 24067, o, oe);
}

}  // namespace

int to_utf8(Converter &c, const uint8_t *&in, const uint8_t *end, uint8_t *&out,
            uint8_t *oend) {
  const Table *t = c.table.get();
  uint8_t state = 0;  // a call with input starts in the initial state
  int rc;
  // A converter without a table is treated as kCopy whatever its kind says, so the table is not
  // dereferenced in that case.
  switch (t ? c.kind : uint16_t{kCopy}) {
    case kSingle: rc = single_to(*t, in, end, out, oend); break;
    case kEbcdicSingle: rc = ebcdic_single_to(*t, in, end, out, oend); break;
    case kDouble: rc = double_to(*t, in, end, out, oend); break;
    case kMulti: rc = multi_to(*t, in, end, out, oend); break;
    case kEbcdicShift: rc = shift_to(*t, state, in, end, out, oend); break;
    case kUtf8: rc = utf8_both(in, end, out, oend); break;
    case kGb18030:
      rc = to_loop(in, end, out, oend, true,
                   [&](In p, In e, uint32_t &v) { return gb_step(*t, p, e, v); });
      break;
    default: rc = copy_bytes(in, end, out, oend); break;
  }
  // Stored whatever rc is, for ends_shifted_to_utf8. Only shift_to changes state, so the other
  // kinds store 0.
  c.to_state.store(state, std::memory_order_relaxed);
  return rc;
}

int from_utf8(Converter &c, const uint8_t *&in, const uint8_t *end, uint8_t *&out,
              uint8_t *oend) {
  const Table *t = c.table.get();
  // Each call begins in single-byte mode and does not read the from_state of an earlier call.
  uint8_t state = 0;
  int rc;
  switch (t ? c.kind : uint16_t{kCopy}) {
    case kSingle: rc = single_from(*t, in, end, out, oend); break;
    case kEbcdicSingle: rc = ebcdic_single_from(*t, in, end, out, oend); break;
    case kDouble: rc = double_from(*t, in, end, out, oend); break;
    case kMulti: rc = multi_from(*t, in, end, out, oend); break;
    case kEbcdicShift: rc = shift_from(*t, state, in, end, out, oend); break;
    case kUtf8: rc = utf8_both(in, end, out, oend); break;
    case kGb18030:
      rc = from_loop(in, end, out, oend, true,
                     [&](uint32_t v, Out &o, Out oe) { return gb_emit(*t, v, o, oe); });
      break;
    default: rc = copy_bytes(in, end, out, oend); break;
  }
  // Remembered so that flush_from_utf8 knows whether the output still needs a closing 0x0F.
  c.from_state.store(state, std::memory_order_relaxed);
  return rc;
}

int flush_from_utf8(Converter &c, uint8_t *&out, uint8_t *oend) {
  if (c.kind == kEbcdicShift && c.from_state.load(std::memory_order_relaxed)) {
    // Returns before the state is cleared, so the flush can be repeated with more room.
    if (out == oend) return kFull;
    *out++ = 0x0F;
  }
  c.from_state.store(0, std::memory_order_relaxed);
  return kOk;
}

}  // namespace dz::nuv
