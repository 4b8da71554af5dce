// Counted values the decoder hands out ('O', 'V'): the berval, its bytes and
// a NUL in one block, so that a value costs one allocation.
//
// The free functions also meet values whose bytes are a block of their own
// (ber_dup_berval, fber_flatten, a caller's own value, or a joined value
// whose bv_val the caller replaced). A value is joined only when bv_val
// points just past the berval and the berval's padding holds the mark; the
// pointer test comes first, so a separate value's padding is normally not
// even read.
#ifndef DZ_LIBLBER_BER_VALUE_H
#define DZ_LIBLBER_BER_VALUE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "didizuvo/lber.h"

namespace dz::ber {

inline constexpr uint32_t kJoinedMark = 0x4A56414Cu;
inline constexpr size_t kJoinedMarkOffset = offsetof(berval, bv_len) + sizeof(ber_len_t);
static_assert(offsetof(berval, bv_val) >= kJoinedMarkOffset + sizeof(kJoinedMark),
              "a berval needs padding between bv_len and bv_val to carry the mark");

// A joined copy of len bytes; NULL when memory is short.
inline berval *new_joined_value(const char *bytes, ber_len_t len) {
  auto *bv = static_cast<berval *>(std::malloc(sizeof(berval) + static_cast<size_t>(len) + 1));
  if (bv == nullptr) return nullptr;
  char *val = reinterpret_cast<char *>(bv + 1);
  if (len != 0) std::memcpy(val, bytes, len);
  val[len] = '\0';
  bv->bv_len = len;
  bv->bv_val = val;
  std::memcpy(reinterpret_cast<char *>(bv) + kJoinedMarkOffset, &kJoinedMark, sizeof kJoinedMark);
  return bv;
}

inline bool is_joined(const berval *bv) {
  if (bv->bv_val != reinterpret_cast<const char *>(bv + 1)) return false;
  uint32_t mark;
  std::memcpy(&mark, reinterpret_cast<const char *>(bv) + kJoinedMarkOffset, sizeof mark);
  return mark == kJoinedMark;
}

// Frees a value of either form.
inline void free_value(berval *bv) {
  if (!is_joined(bv)) std::free(bv->bv_val);
  std::free(bv);
}

}  // namespace dz::ber

#endif
