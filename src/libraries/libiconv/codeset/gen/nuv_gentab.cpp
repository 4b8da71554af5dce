// Writes the codeset library's table files from the C library's iconv.
//   nuv_gentab OUTDIR     every shipped table into OUTDIR
// Each table is derived both ways from iconv: byte sequences to Unicode for
// the forward pages, every Unicode value of the 16-bit range to bytes for
// the reverse pages, so that both directions agree with iconv.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds one binary table per entry of kPages and writes it to the output directory. main passes
// each entry to build, which picks the builder for its kind; the builder probes iconv through
// Forward and Reverse and collects the results in a Writer. A table is a fixed header followed by
// a mapping area, and header entries refer to structures in that area by number. The value 0xFFFF
// stands for "no mapping" throughout, so structure numbers have to stay below it. Errors are
// thrown and end the run in main.
constexpr uint16_t kNone = 0xFFFF;
// Inside the header, 256 two-byte reverse entries start at 224, 256 two-byte forward entries at
// 736 (224 + 512) and 256 one-byte sequence lengths at 1248 (736 + 512). The builders write to
// these offsets directly. The mapping area follows the header.
constexpr size_t kHeader = 1760;

struct PageDef {
  const char *file;   // table file name and the code set's name in it
  const char *iconv;  // the C library's name
  // Selects the builder in build. The table stores the same number, except that 8 is stored as
  // kind 1 with a subkind of its own.
  int kind;
};

const PageDef kPages[] = {
    {"ASCII", "ANSI_X3.4-1968", 1},  {"ISO88591", "ISO-8859-1", 1},
    {"ISO88592", "ISO-8859-2", 1},   {"ISO88595", "ISO-8859-5", 1},
    {"ISO88597", "ISO-8859-7", 1},   {"ISO885915", "ISO-8859-15", 1},
    {"CP1250", "CP1250", 1},         {"CP1251", "CP1251", 1},
    {"CP1252", "CP1252", 1},         {"CP437", "IBM437", 1},
    {"CP850", "IBM850", 1},          {"SJIS", "SHIFT_JIS", 2},
    {"CP932", "CP932", 2},           {"EUCJP", "EUC-JP", 3},
    {"EUCKR", "EUC-KR", 2},          {"GBK", "GBK", 2},
    {"GB18030", "GB18030", 10},      {"BIG5", "BIG5", 2},
    {"CP037", "IBM037", 8},          {"CP500", "IBM500", 8},
    {"CP1047", "IBM1047", 8},        {"CP939", "IBM939", 4},
};

using Bytes = std::vector<uint8_t>;

// One iconv descriptor per direction, reset before each conversion.
class Iconv {
 public:
  Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv_open ") + from + " -> " + to);
  }
  ~Iconv() { iconv_close(cd_); }
  // A copy would close the same descriptor twice.
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  // The whole output including a closing shift, or false on any error.
  bool run(const Bytes &in, Bytes &out) {
    // Returns the descriptor to its initial shift state, so that nothing left by an earlier failed
    // conversion affects this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[64];
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    // An incomplete sequence is an error as well, so a lead byte on its own yields false. A
    // positive result, the count of irreversible conversions, is accepted.
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    // Flushes the closing shift of a stateful code set. It has to come before the output is
    // copied, because reverse_codes expects the final 0x0F.
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out.assign(buf, op);
    return true;
  }

 private:
  iconv_t cd_;
};

// Converts bytes to one Unicode value of the 16-bit range, or kNone.
struct Forward {
  Iconv cv;
  explicit Forward(const char *cs) : cv("UTF-32LE", cs) {}
  uint32_t value(const Bytes &in, bool wide = false) {
    Bytes out;
    // Exactly four bytes means exactly one character. Two bytes that decode as two separate
    // characters give eight and count as unmapped, so they are not mistaken for a pair.
    if (!cv.run(in, out) || out.size() != 4) return kNone;
    uint32_t v = out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24;
    return v > 0xFFFF && !wide ? kNone : v;
  }
};

// Converts one Unicode value to the code set's bytes (empty: none).
struct Reverse {
  Iconv cv;
  explicit Reverse(const char *cs) : cv(cs, "UTF-32LE") {}
  Bytes bytes(uint32_t v) {
    // Low byte first, as UTF-32LE wants it: 0x20AC is passed as AC 20 00 00.
    Bytes in = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}, out;
    if (!cv.run(in, out)) return {};
    return out;
  }
};

// Surrogates are not characters on their own, so the reverse loops pass over them.
bool surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

class Writer {
 public:
  Writer(const PageDef &s, int kind, int subkind) : head_(kHeader, 0) {
    head_[0] = 1;
    std::memcpy(&head_[1], "ucv", 3);
    put32(head_, 4, kHeader);
    // The size of 22 cuts a longer name to 21 characters and a NUL.
    std::snprintf(reinterpret_cast<char *>(&head_[16]), 22, "%s", s.file);
    put16(head_, 48, uint16_t(kind));
    put16(head_, 50, uint16_t(subkind));
  }
  Bytes &head() { return head_; }
  // Appends a structure at the given alignment; returns its number.
  uint16_t add(const Bytes &data, size_t unit) {
    while (area_.size() % unit) area_.push_back(0);
    // The number is the offset within the mapping area divided by the unit, not a count of
    // structures. With unit 4, a 512-byte page at the start is number 0 and the next one is 128. A
    // reader must multiply by the same unit.
    size_t n = area_.size() / unit;
    // 0xFFFF is kept free as the "none" mark, and larger numbers would not fit the 16-bit entries.
    if (n >= kNone) throw std::runtime_error("mapping area too large");
    area_.insert(area_.end(), data.begin(), data.end());
    return uint16_t(n);
  }
  // Adds bytes without padding or a number, for an area that carries its own offsets.
  void append_raw(const Bytes &data) { area_.insert(area_.end(), data.begin(), data.end()); }
  Bytes finish() const {
    Bytes all = head_;
    all.insert(all.end(), area_.begin(), area_.end());
    return all;
  }
  // Writes the low byte first whatever the host's byte order, so the tables come out the same on
  // every machine. The place must already exist in b.
  static void put16(Bytes &b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
  }
  static void put32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
  }

 private:
  Bytes head_, area_;
};

Bytes page16(const std::array<uint16_t, 256> &v) {
  Bytes b(512);
  for (size_t i = 0; i < 256; ++i) Writer::put16(b, 2 * i, v[i]);
  return b;
}

// Reverse pages of 16-bit codes (kinds 2 and 4), one per used high byte.
void reverse16(Writer &w, const std::vector<uint16_t> &rev) {
  std::array<uint16_t, 256> empty;
  empty.fill(kNone);
  // High bytes without any mapping share this one empty page, so each header entry leads to a real
  // page.
  uint16_t none = w.add(page16(empty), 4);
  for (size_t hi = 0; hi < 256; ++hi) {
    std::array<uint16_t, 256> page;
    bool used = false;
    for (size_t lo = 0; lo < 256; ++lo) {
      page[lo] = rev[hi << 8 | lo];
      used |= page[lo] != kNone;
    }
    Writer::put16(w.head(), 224 + 2 * hi, used ? w.add(page16(page), 4) : none);
  }
}

// Lists the code of every 16-bit value: one byte as it is, two bytes as first << 8 | second.
// Longer results stay kNone.
std::vector<uint16_t> reverse_codes(const PageDef &s, bool ebcdic_shift) {
  Reverse r(s.iconv);
  std::vector<uint16_t> rev(65536, kNone);
  for (uint32_t v = 0; v < 65536; ++v) {
    if (surrogate(v)) continue;
    Bytes b = r.bytes(v);
    // A double-byte character arrives between shift-out and shift-in, as 0E b1 b2 0F. The wrapping
    // has to be removed before the size tests below, or the character would be lost.
    if (ebcdic_shift && b.size() == 4 && b[0] == 0x0E && b[3] == 0x0F) b = {b[1], b[2]};
    if (b.size() == 1) rev[v] = b[0];
    if (b.size() == 2 && !ebcdic_shift) rev[v] = uint16_t(b[0] << 8 | b[1]);
    // Lead bytes start at 0x40, as in shift_table, so a double-byte code is at least 0x4000 and
    // cannot be confused with a single-byte one.
    if (b.size() == 2 && ebcdic_shift && b[0] >= 0x40) rev[v] = uint16_t(b[0] << 8 | b[1]);
  }
  return rev;
}

Bytes single_table(const PageDef &s, bool ebcdic) {
  Writer w(s, 1, ebcdic ? 0x1100 : 0);
  Forward f(s.iconv);
  for (unsigned b = 0; b < 256; ++b) Writer::put16(w.head(), 736 + 2 * b, uint16_t(f.value({uint8_t(b)})));
  // Unmapped values hold the replacement byte itself, so the substitution
  // test of "?" covers them.
  uint8_t sub = ebcdic ? 0x6F : 0x3F;
  w.head()[60] = sub;
  Writer::put16(w.head(), 58, '?');
  Reverse r(s.iconv);
  // Pages of equal content are stored once. Many high bytes have no mapping in a single-byte set,
  // and they all end up on the same page filled with the replacement byte.
  std::map<Bytes, uint16_t> pages;
  for (size_t hi = 0; hi < 256; ++hi) {
    Bytes page(256, sub);
    for (size_t lo = 0; lo < 256; ++lo) {
      uint32_t v = uint32_t(hi << 8 | lo);
      if (surrogate(v)) continue;
      Bytes b = r.bytes(v);
      if (b.size() == 1) page[lo] = b[0];
    }
    auto it = pages.find(page);
    uint16_t n = it != pages.end() ? it->second : (pages[page] = w.add(page, 4));
    Writer::put16(w.head(), 224 + 2 * hi, n);
  }
  return w.finish();
}

Bytes double_table(const PageDef &s) {
  Writer w(s, 2, 0);
  Forward f(s.iconv);
  std::array<uint16_t, 256> single;
  single.fill(kNone);
  std::vector<std::pair<unsigned, std::array<uint16_t, 256>>> leads;
  for (unsigned b = 0; b < 256; ++b) {
    // Zero remains for a byte that neither stands alone nor starts a pair.
    uint8_t len = 0;
    // Bytes below 0x80 map to themselves without asking iconv, and so are never tried as lead
    // bytes.
    if (b < 0x80) {
      len = 1;
      single[b] = uint16_t(b);
    } else if (uint32_t v = f.value({uint8_t(b)}); v != kNone) {
      len = 1;
      single[b] = uint16_t(v);
    } else {
      std::array<uint16_t, 256> page;
      page.fill(kNone);
      bool any = false;
      // All 256 second bytes are tried, and the byte counts as a lead if at least one pair maps to
      // a value.
      for (unsigned t = 0; t < 256; ++t) {
        page[t] = uint16_t(f.value({uint8_t(b), uint8_t(t)}));
        any |= page[t] != kNone;
      }
      if (any) {
        len = 2;
        leads.emplace_back(b, page);
      }
    }
    w.head()[1248 + b] = len;
  }
  // The page of single bytes takes the forward entry of byte 0. That entry is free because the
  // lead bytes stored next are all 0x80 or above.
  Writer::put16(w.head(), 736, w.add(page16(single), 4));
  for (auto &[b, page] : leads) Writer::put16(w.head(), 736 + 2 * b, w.add(page16(page), 4));
  reverse16(w, reverse_codes(s, false));
  return w.finish();
}

Bytes shift_table(const PageDef &s) {
  Writer w(s, 4, 0);
  Forward f(s.iconv);
  std::array<uint16_t, 256> single, empty;
  empty.fill(kNone);
  for (unsigned b = 0; b < 256; ++b) single[b] = uint16_t(f.value({uint8_t(b)}));
  Writer::put16(w.head(), 736, w.add(page16(single), 4));
  uint16_t none = w.add(page16(empty), 4);
  for (unsigned lead = 0x40; lead <= 0xFE; ++lead) {
    std::array<uint16_t, 256> page = empty;
    bool any = false;
    for (unsigned t = 0x40; t <= 0xFE; ++t) {
      // The pair is wrapped in shift-out and shift-in because the descriptor starts each
      // conversion in single-byte state.
      page[t] = uint16_t(f.value({0x0E, uint8_t(lead), uint8_t(t), 0x0F}));
      any |= page[t] != kNone;
    }
    Writer::put16(w.head(), 736 + 2 * lead, any ? w.add(page16(page), 4) : none);
  }
  reverse16(w, reverse_codes(s, true));
  return w.finish();
}

// Kind 3: a node over the byte values that continue a sequence.
Bytes node(const std::array<uint16_t, 256> &next) {
  int first = -1, last = -1;
  for (int t = 0; t < 256; ++t)
    if (next[t] != kNone) {
      if (first < 0) first = t;
      last = t;
    }
  // With nothing used, the node still gets one entry, for value 0, holding kNone.
  if (first < 0) first = last = 0;
  Bytes b(4 + 2 * size_t(last - first + 1));
  Writer::put16(b, 0, uint16_t(last - first + 1));
  Writer::put16(b, 2, uint16_t(first));
  for (int t = first; t <= last; ++t) Writer::put16(b, 4 + 2 * size_t(t - first), next[t]);
  return b;
}

Bytes multi_table(const PageDef &s) {
  Writer w(s, 3, 0);
  Forward f(s.iconv);
  for (unsigned b = 0; b < 256; ++b) {
    // 0xFF marks a byte that starts no sequence.
    uint8_t len = 0xFF;
    uint16_t entry = kNone;
    std::array<uint16_t, 256> two;
    two.fill(kNone);
    bool any2 = false;
    if (b < 0x80) {
      len = 1;
      entry = uint16_t(b);
    } else if (uint32_t v = f.value({uint8_t(b)}); v != kNone) {
      len = 1;
      entry = uint16_t(v);
    } else {
      for (unsigned t = 0; t < 256; ++t) {
        two[t] = uint16_t(f.value({uint8_t(b), uint8_t(t)}));
        any2 |= two[t] != kNone;
      }
      // Three-byte sequences are tried only for a lead byte without any two-byte one, so each lead
      // byte has a single length.
      if (any2) {
        len = 2;
        entry = w.add(node(two), 4);
      } else {
        std::array<uint16_t, 256> mid;
        mid.fill(kNone);
        bool any3 = false;
        for (unsigned t1 = 0x80; t1 < 256; ++t1) {
          std::array<uint16_t, 256> last;
          last.fill(kNone);
          bool any = false;
          for (unsigned t2 = 0x80; t2 < 256; ++t2) {
            last[t2] = uint16_t(f.value({uint8_t(b), uint8_t(t1), uint8_t(t2)}));
            any |= last[t2] != kNone;
          }
          if (any) {
            // The node for the third byte is added first, because the middle node has to hold its
            // number.
            mid[t1] = w.add(node(last), 4);
            any3 = true;
          }
        }
        if (any3) {
          len = 3;
          entry = w.add(node(mid), 4);
        }
      }
    }
    w.head()[1248 + b] = len;
    Writer::put16(w.head(), 736 + 2 * b, entry);
  }
  // Reverse pages: (prefix number, final code); prefixes shared by content.
  Reverse r(s.iconv);
  std::map<Bytes, uint16_t> prefixes;
  // Returns the number of a 16-byte record holding the bytes before a code's last two, with their
  // count at offset 14. The sequence 8F B0 A1 has prefix 8F and final code 0xB0A1. A two-byte
  // sequence has the empty prefix, which is a record too and differs from kNone.
  auto prefix = [&](const Bytes &p) {
    auto it = prefixes.find(p);
    if (it != prefixes.end()) return it->second;
    Bytes rec(16, 0);
    std::copy(p.begin(), p.end(), rec.begin());
    Writer::put16(rec, 14, uint16_t(p.size()));
    return prefixes[p] = w.add(rec, 16);
  };
  // A page has 256 entries of four bytes, prefix number then code; filling with 0xFF makes both
  // halves kNone.
  Bytes empty(1024, 0xFF);
  uint16_t none = w.add(empty, 4);
  for (size_t hi = 0; hi < 256; ++hi) {
    Bytes page(1024, 0xFF);
    bool used = false;
    for (size_t lo = 0; lo < 256; ++lo) {
      uint32_t v = uint32_t(hi << 8 | lo);
      // Values below 0x80 get no entry here, so their places keep 0xFFFF.
      if (v < 0x80 || surrogate(v)) continue;
      Bytes b = r.bytes(v);
      // The limit of 16 leaves at most 14 prefix bytes, which end just before the count in the
      // record.
      if (b.empty() || b.size() > 16) continue;
      uint16_t pre = kNone, code;
      if (b.size() == 1) {
        code = b[0];
      } else {
        pre = prefix(Bytes(b.begin(), b.end() - 2));
        code = uint16_t(b[b.size() - 2] << 8 | b.back());
      }
      Writer::put16(page, 4 * lo, pre);
      Writer::put16(page, 4 * lo + 2, code);
      used = true;
    }
    Writer::put16(w.head(), 224 + 2 * hi, used ? w.add(page, 4) : none);
  }
  return w.finish();
}

// Kind 10 ranges: records (start, end, type, value) over the mapped keys,
// type 2 for runs whose results count up, type 1 through the lookup list.
struct Ranges {
  std::vector<std::array<uint16_t, 4>> records;
  // For type 1 records, value is an index into lookup. Each bucket gives the first record to
  // consider for a block of 512 keys.
  std::vector<uint16_t> lookup, buckets;
};

// Splits the mapped keys into records in ascending order. Results 10, 20, 30, 31, 32 for keys 0 to
// 4 give (0, 1, type 1, lookup 0) with 10 and 20 in the list, then (2, 4, type 2, 30).
Ranges ranges(const std::vector<uint32_t> &map) {
  Ranges out;
  size_t n = map.size(), k = 0;
  auto mapped = [&](size_t i) { return i < n && map[i] != kNone; };
  while (k < n) {
    if (!mapped(k)) {
      ++k;
      continue;
    }
    size_t run = k;
    while (mapped(run + 1) && map[run + 1] == map[run] + 1) ++run;
    // A counting run needs at least three keys; shorter ones go into the lookup list with their
    // neighbours.
    if (run - k >= 2) {
      out.records.push_back({uint16_t(k), uint16_t(run), 2, uint16_t(map[k])});
      k = run + 1;
      continue;
    }
    size_t end = k;  // a stretch without a counting run of three
    while (mapped(end + 1) &&
           !(mapped(end + 3) && map[end + 2] == map[end + 1] + 1 && map[end + 3] == map[end + 2] + 1))
      ++end;
    out.records.push_back({uint16_t(k), uint16_t(end), 1, uint16_t(out.lookup.size())});
    if (out.lookup.size() + (end - k + 1) > 0xFFFF) throw std::runtime_error("lookup list too long");
    for (size_t i = k; i <= end; ++i) out.lookup.push_back(uint16_t(map[i]));
    k = end + 1;
  }
  // The closing sentinel starts at 0xFFFF, above every real key of the forward map, which ends at
  // 65534.
  out.records.push_back({0xFFFF, 0, 0, 0});
  // Bucket b names the first record ending at b * 512 or later, so key 1000 uses bucket 1. If
  // there is none, r stops at the sentinel; the bound is needed because the sentinel's end of 0
  // would otherwise be stepped over.
  for (size_t b = 0; b < 128; ++b) {
    size_t r = 0;
    while (r + 1 < out.records.size() && out.records[r][1] < b * 512) ++r;
    out.buckets.push_back(uint16_t(r));
  }
  return out;
}

// Numbers the byte sequences in one linear key space. Two-byte codes take 1 (81 40) to 125 * 191 +
// 254 - 63 = 24066 (FE FE), and four-byte codes follow from 24067 (81 30 81 30).
Bytes gb18030_table(const PageDef &s) {
  Writer w(s, 10, 0);
  Forward f(s.iconv);
  std::vector<uint32_t> fwd(65535, kNone), rev(65536, kNone);
  for (unsigned b0 = 0x81; b0 <= 0xFE; ++b0)
    for (unsigned b1 = 0x40; b1 <= 0xFE; ++b1)
      if (b1 != 0x7F) fwd[(b0 - 0x81) * 191 + b1 - 63] = f.value({uint8_t(b0), uint8_t(b1)});
  // Takes the four-byte codes apart like a mixed-base number whose last three digits have bases
  // 10, 126 and 10, hence 1260 and 12600. The bound stops at the end of the 16-bit key space.
  for (uint32_t lin = 0; lin + 24067 < 65535; ++lin) {
    Bytes b = {uint8_t(lin / 12600 + 0x81), uint8_t(lin / 1260 % 10 + 0x30),
               uint8_t(lin / 10 % 126 + 0x81), uint8_t(lin % 10 + 0x30)};
    fwd[lin + 24067] = f.value(b);
  }
  Reverse r(s.iconv);
  // The reverse map holds linear keys, not bytes, computed by the same formulas as above. Both
  // directions must change together.
  for (uint32_t v = 0x80; v < 65536; ++v) {
    if (surrogate(v)) continue;
    Bytes b = r.bytes(v);
    if (b.size() == 2)
      rev[v] = (b[0] - 0x81u) * 191 + b[1] - 0x40u + 1;
    else if (b.size() == 4)
      rev[v] = (((b[0] - 0x81u) * 10 + b[1] - 0x30u) * 126 + b[2] - 0x81u) * 10 + b[3] - 0x30u + 24067;
  }
  Ranges fr = ranges(fwd), rr = ranges(rev);
  // The range area: six places, then the lists; the reverse records come
  // last so that nothing but the end of the file follows their sentinel.
  Bytes area(32, 0);
  std::vector<uint16_t> units;
  // Writes the list's start into the given slot, counted in 16-bit units from the end of the
  // 32-byte block, and then appends the list.
  auto place = [&](size_t slot, const std::vector<uint16_t> &list) {
    Writer::put32(area, slot, uint32_t(units.size()));
    units.insert(units.end(), list.begin(), list.end());
  };
  auto flat = [](const std::vector<std::array<uint16_t, 4>> &recs) {
    std::vector<uint16_t> u;
    for (auto &r4 : recs) u.insert(u.end(), r4.begin(), r4.end());
    return u;
  };
  place(24, fr.lookup);
  place(20, fr.buckets);
  place(16, flat(fr.records));
  place(8, rr.lookup);
  place(4, rr.buckets);
  place(0, flat(rr.records));
  for (uint16_t u : units) area.push_back(uint8_t(u)), area.push_back(uint8_t(u >> 8));
  // The area is appended directly behind the header, so its file offset equals the header size.
  Writer::put16(w.head(), 38, uint16_t(kHeader));
  w.append_raw(area);
  return w.finish();
}

Bytes build(const PageDef &s) {
  switch (s.kind) {
    case 1: return single_table(s, false);
    case 8: return single_table(s, true);
    case 2: return double_table(s);
    case 3: return multi_table(s);
    case 4: return shift_table(s);
    case 10: return gb18030_table(s);
  }
  throw std::runtime_error("unknown kind");
}

}  // namespace

// Exits with 2 on wrong usage and 1 on the first failure; tables written before it remain in the
// directory.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nuv_gentab OUTDIR\n");
    return 2;
  }
  try {
    for (const PageDef &s : kPages) {
      // The whole table is built before its file is opened, so a failing conversion does not
      // truncate an existing file.
      Bytes t = build(s);
      std::string path = std::string(argv[1]) + "/" + s.file;
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(t.data()), std::streamsize(t.size()));
      if (!out) throw std::runtime_error("cannot write " + path);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "nuv_gentab: %s\n", e.what());
    return 1;
  }
  return 0;
}
