// Reading table files. Everything a converter indexes without a check is
// proved to lie inside the file here; the rest goes through Table::u16.
#include "libiconv/codeset/nuv_table.h"

#include <bitset>
#include <cstring>

namespace dz::nuv {
namespace {

constexpr size_t kRevPages = 224;    // 256 reverse page numbers
constexpr size_t kEntries = 736;     // 256 per-byte entries
constexpr size_t kLengths = 1248;    // 256 length bytes

uint32_t le32(const std::vector<uint8_t> &b, uint64_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}

bool fits(const Table &t, uint64_t off, uint64_t len) {
  return off <= t.bytes.size() && t.bytes.size() - off >= len;
}

bool reverse_pages_fit(const Table &t, uint64_t page_size) {
  for (size_t hi = 0; hi < 256; ++hi)
    if (!fits(t, t.page(t.header_u16(kRevPages + 2 * hi)), page_size)) return false;
  return true;
}

bool forward_page_fits(const Table &t, size_t byte) {
  return fits(t, t.page(t.header_u16(kEntries + 2 * byte)), 512);
}

// The UTF-8 of each byte of a single-byte table, so that the conversion
// towards UTF-8 is one lookup per byte. EBCDIC tables keep their own
// invariant set in front of this.
void put_utf8(Table &t, unsigned b, uint32_t v) {
  if (v == 0xFFFF) v = '?';
  uint8_t *u = t.utf8[b];
  if (v < 0x80) {
    u[0] = 1;
    u[1] = static_cast<uint8_t>(v);
  } else if (v < 0x800) {
    u[0] = 2;
    u[1] = static_cast<uint8_t>(0xC0 | v >> 6);
    u[2] = static_cast<uint8_t>(0x80 | (v & 0x3F));
  } else {
    u[0] = 3;
    u[1] = static_cast<uint8_t>(0xE0 | v >> 12);
    u[2] = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
    u[3] = static_cast<uint8_t>(0x80 | (v & 0x3F));
  }
}

void single_utf8(Table &t) {
  for (unsigned b = 0; b < 256; ++b)
    put_utf8(t, b, b < 0x80 && t.kind == kSingle ? b : t.header_u16(kEntries + 2 * b));
}

// After the pages were proved to fit: their places, and the single bytes'
// UTF-8 of a double-byte table.
void forward_places(Table &t, unsigned first, unsigned last) {
  for (unsigned b = first; b <= last; ++b) t.fwd_page[b] = t.page(t.header_u16(kEntries + 2 * b));
  if (t.kind != kDouble) return;
  uint64_t single = t.page(t.header_u16(kEntries));
  for (unsigned b = 0; b < 256; ++b)
    put_utf8(t, b, b < 0x80 ? b : t.u16(single + 2 * b));
}

bool check_double(const Table &t) {
  if (!forward_page_fits(t, 0)) return false;
  for (size_t b = 0x80; b < 256; ++b)
    if (t.bytes[kLengths + b] == 2 && !forward_page_fits(t, b)) return false;
  return reverse_pages_fit(t, 512);
}

bool check_ebcdic_shift(const Table &t) {
  if (!forward_page_fits(t, 0)) return false;
  for (size_t b = 0x40; b <= 0xFE; ++b)
    if (!forward_page_fits(t, b)) return false;
  return reverse_pages_fit(t, 512);
}

// Nodes reachable from a lead byte must lie in the file; each is checked
// once, so a table whose nodes form a cycle cannot make this loop.
bool check_nodes(const Table &t, uint16_t node, int depth, std::bitset<65536> &seen) {
  if (node == 0xFFFF || seen[node]) return true;
  seen[node] = true;
  uint64_t at = t.page(node);
  if (!fits(t, at, 4)) return false;
  uint16_t count = t.u16(at);
  if (!fits(t, at + 4, 2ull * count)) return false;
  if (depth <= 1) return true;
  for (uint16_t i = 0; i < count; ++i)
    if (!check_nodes(t, t.u16(at + 4 + 2ull * i), depth - 1, seen)) return false;
  return true;
}

bool check_multi(const Table &t) {
  std::bitset<65536> seen;
  for (size_t b = 0x80; b < 256; ++b) {
    uint8_t len = t.bytes[kLengths + b];
    if (len == 0xFF || len <= 1) continue;
    if (!check_nodes(t, t.header_u16(kEntries + 2 * b), len - 1, seen)) return false;
  }
  return reverse_pages_fit(t, 1024);
}

// A record list ends with a record whose start is 0xFFFF; the buckets name
// records of the list, and type 1 records results inside the lookup list.
bool check_records(const Table &t, uint64_t records, uint64_t buckets, uint64_t lookup) {
  uint64_t count = 0;
  for (;; ++count) {
    uint64_t at = records + 8 * count;
    if (!fits(t, at, 8)) return false;
    uint16_t start = t.u16(at), end = t.u16(at + 2), type = t.u16(at + 4), value = t.u16(at + 6);
    if (start == 0xFFFF) break;
    if (type == 1 && end >= start && !fits(t, lookup + 2ull * value, 2ull * (end - start + 1)))
      return false;
  }
  for (size_t b = 0; b < 128; ++b)
    if (t.u16(buckets + 2 * b) > count) return false;
  return true;
}

bool check_ranges(Table &t) {
  uint64_t area = t.header_u16(38);
  if (!fits(t, area, 32)) return false;
  auto place = [&](uint64_t off) { return area + 32 + 2ull * le32(t.bytes, area + off); };
  t.rev_records = place(0);
  t.rev_buckets = place(4);
  t.rev_lookup = place(8);
  t.fwd_records = place(16);
  t.fwd_buckets = place(20);
  t.fwd_lookup = place(24);
  // One bucket per 512 values of the 16-bit range.
  return fits(t, t.rev_buckets, 256) && fits(t, t.fwd_buckets, 256) &&
         check_records(t, t.rev_records, t.rev_buckets, t.rev_lookup) &&
         check_records(t, t.fwd_records, t.fwd_buckets, t.fwd_lookup);
}

}  // namespace

Load parse_table(std::vector<uint8_t> bytes, Table &t) {
  if (bytes.size() < kMinTableSize || std::memcmp(bytes.data() + 1, "ucv", 3) != 0)
    return Load::kLink;
  t.bytes = std::move(bytes);
  t.map = le32(t.bytes, 4);
  t.kind = t.header_u16(48);
  if (t.kind == kSingle && t.header_u16(50) == 0x1100) t.kind = kEbcdicSingle;
  const char *name = reinterpret_cast<const char *>(t.bytes.data() + 16);
  t.name.assign(name, strnlen(name, kNameSize));
  t.legit_sub_value = t.header_u16(58);
  t.sub_byte = t.bytes[60];
  t.copied_56 = t.header_u16(56);
  t.copied_62 = t.header_u16(62);
  std::memcpy(t.copied_64, t.bytes.data() + 64, 16);
  bool ok = true;
  switch (t.kind) {
    case kSingle:
    case kEbcdicSingle:
      ok = reverse_pages_fit(t, 256);
      single_utf8(t);
      break;
    case kDouble:
      ok = check_double(t);
      if (ok) forward_places(t, 0, 255);
      break;
    case kMulti: ok = check_multi(t); break;
    case kEbcdicShift:
      ok = check_ebcdic_shift(t);
      if (ok) forward_places(t, 0, 0xFE);
      break;
    case kGb18030: ok = check_ranges(t); break;
    default: break;  // copied unchanged: nothing is read from the table
  }
  return ok ? Load::kTable : Load::kBad;
}

}  // namespace dz::nuv
