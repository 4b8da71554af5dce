// Table files and the converters made from them (internal to the codeset
// library; the C interface is nuv.h).
#ifndef DZ_NUV_TABLE_H
#define DZ_NUV_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct nuv_converter;

namespace dz::nuv {

inline constexpr size_t kMinTableSize = 1760;
inline constexpr size_t kNameSize = 22;  // bytes 16..37 of the header

enum Kind : uint16_t {
  kCopy = 0,
  kSingle = 1,
  kDouble = 2,
  kMulti = 3,
  kEbcdicShift = 4,
  kUtf8 = 6,
  kEbcdicSingle = 8,
  kGb18030 = 10,
};

// A validated table: every page the header names lies inside the bytes, and
// the few structures that cannot be checked up front are read through the
// checked accessors below.
struct Table {
  std::vector<uint8_t> bytes;
  uint32_t map = 0;  // the mapping area's offset
  uint16_t kind = 0;
  std::string name;
  uint16_t legit_sub_value = 0;  // kinds 1 and 8
  uint8_t sub_byte = 0;
  uint16_t copied_56 = 0, copied_62 = 0;
  uint8_t copied_64[16] = {};
  // kinds 1, 2 and 8: each single byte's UTF-8 (length, then up to three
  // bytes); kinds 2 and 4: where each byte's forward page starts
  uint8_t utf8[256][4] = {};
  uint64_t fwd_page[256] = {};
  // kind 10: the places (byte offsets) of the six range lists
  uint64_t rev_records = 0, rev_buckets = 0, rev_lookup = 0;
  uint64_t fwd_records = 0, fwd_buckets = 0, fwd_lookup = 0;

  // 0xFFFF when any byte lies outside the file.
  uint16_t u16(uint64_t off) const {
    if (off > bytes.size() || bytes.size() - off < 2) return 0xFFFF;
    return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
  }
  uint16_t header_u16(size_t off) const {  // off < kMinTableSize
    return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
  }
  uint64_t page(uint16_t number) const { return uint64_t{map} + 4u * number; }
};

enum class Load { kTable, kLink, kBad };

// Parses a whole file. kLink: the bytes are not a table (a link's text);
// kBad: a table header whose structures do not fit the file.
Load parse_table(std::vector<uint8_t> bytes, Table &out);

struct Converter {
  std::shared_ptr<const Table> table;  // none: bytes are copied
  uint16_t kind = kCopy;
  char name[32] = {};
  bool permanent = false;  // the built-in, default and OS converters
  // One state byte per direction (kind 4: double-byte mode).
  std::atomic<uint8_t> to_state{0}, from_state{0};
};

// The converter operations on (position, end, position, end); they report
// 0, 1 or 2 as nuv_to_utf8 does.
int to_utf8(Converter &c, const uint8_t *&in, const uint8_t *end, uint8_t *&out,
            uint8_t *oend);
int from_utf8(Converter &c, const uint8_t *&in, const uint8_t *end, uint8_t *&out,
              uint8_t *oend);
int flush_from_utf8(Converter &c, uint8_t *&out, uint8_t *oend);

// Serialises reads of locale data (newlocale and friends): glibc's own
// locks there are invisible to the thread sanitizer.
std::mutex &locale_lock();

// Whether the converter's last call towards UTF-8 ended in double-byte mode
// (a kind 4 text cut inside a shift-out).
bool ends_shifted_to_utf8(const struct ::nuv_converter *conv);

// Normalises a code set name as nuv_open does (aliases included).
std::string normalise(const std::string &raw);

}  // namespace dz::nuv

#endif
