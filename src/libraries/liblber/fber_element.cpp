// BerElement allocation, growth and the counted-value helpers.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "liblber/ber_int.h"
#include "liblber/ber_value.h"

namespace {

// Encoded elements stay addressable by 32-bit lengths and offsets, and what
// a peer reads must stay below 0x7FFFFFFF.
constexpr size_t kMaxBuffer = 0x7FFFFFF0u;

size_t inline_stack_offset(size_t inline_size) {
  size_t off = sizeof(berelement) + inline_size;
  return (off + alignof(fber_seqstack) - 1) & ~(alignof(fber_seqstack) - 1);
}

}  // namespace

extern "C" {

BerElement *fber_alloc_sized(int inline_size) {
  size_t n = inline_size < 0 ? 0 : static_cast<size_t>(inline_size);
  size_t stack_off = inline_stack_offset(n);
  // Only the header and the stack depth need clearing; the inline buffer
  // and the stack slots are written before they are read.
  void *mem = std::malloc(stack_off + sizeof(fber_seqstack));
  if (mem == nullptr) return nullptr;
  auto *ber = static_cast<berelement *>(mem);
  std::memset(ber, 0, sizeof *ber);
  ber->ber_buf = fber_inline_buf(ber);
  ber->ber_ptr = ber->ber_buf;
  ber->ber_end = ber->ber_buf + n;
  ber->ber_sos = reinterpret_cast<fber_seqstack *>(static_cast<char *>(mem) + stack_off);
  ber->ber_sos->depth = 0;
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = LBER_OPT_FAST_ELEMENT;
  return ber;
}

BerElement *fber_alloc(void) { return fber_alloc_sized(LBER_DEFAULT_INLINE_SIZE); }

void fber_free(BerElement *ber) {
  if (ber == nullptr) return;
  std::free(ber->ber_heap);
  std::free(ber->ber_no_xlate);
  std::free(ber->ber_version);
  std::free(ber);
}

int fber_set_session_copies(BerElement *ber, ber_uint_t no_xlate, ber_int_t version) {
  if (ber == nullptr) return -1;
  auto *x = static_cast<ber_uint_t *>(std::malloc(sizeof(ber_uint_t)));
  auto *v = static_cast<ber_int_t *>(std::malloc(sizeof(ber_int_t)));
  if (x == nullptr || v == nullptr) {
    std::free(x);
    std::free(v);
    return -1;
  }
  *x = no_xlate;
  *v = version;
  std::free(ber->ber_no_xlate);
  std::free(ber->ber_version);
  ber->ber_no_xlate = x;
  ber->ber_version = v;
  return 0;
}

char *fber_install_buffer(BerElement *ber, ber_len_t size) {
  if (ber == nullptr || size >= kMaxBuffer) return nullptr;
  char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size) + 1));
  if (buf == nullptr) return nullptr;
  std::free(ber->ber_heap);
  ber->ber_heap = buf;
  ber->ber_buf = buf;
  ber->ber_ptr = buf;
  ber->ber_end = buf + size;
  return buf;
}

int fber_ensure_room(BerElement *ber, size_t need) {
  size_t used = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
  size_t room = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
  // Keep one spare byte beyond what is written, so ber_ptr < ber_end holds.
  if (need < room) return 0;
  if (need >= kMaxBuffer - used) return -1;
  size_t grow = used > need + 1 ? used : need + 1;
  size_t size = used + grow;
  if (size > kMaxBuffer) size = kMaxBuffer;
  char *buf = static_cast<char *>(std::malloc(size));
  if (buf == nullptr) return -1;
  if (used != 0) std::memcpy(buf, ber->ber_buf, used);
  // The inline buffer is part of the element; only a heap buffer is freed.
  std::free(ber->ber_heap);
  ber->ber_heap = buf;
  ber->ber_buf = buf;
  ber->ber_ptr = buf + used;
  ber->ber_end = buf + size;
  return 0;
}

ber_slen_t fber_write(BerElement *ber, const char *buf, ber_len_t len) {
  if (ber == nullptr || (buf == nullptr && len != 0) || len > INT32_MAX) return -1;
  if (len == 0) return 0;
  if (fber_room(ber, len) != 0) return -1;
  std::memcpy(ber->ber_ptr, buf, len);
  ber->ber_ptr += len;
  return static_cast<ber_slen_t>(len);
}

void fber_reset(BerElement *ber, int was_writing) {
  if (ber == nullptr) return;
  ber->ber_rwptr = nullptr;
  if (was_writing) {
    ber->ber_end = ber->ber_ptr;
    ber->ber_ptr = ber->ber_buf;
  } else {
    ber->ber_ptr = ber->ber_end;
  }
}

int fber_flatten(BerElement *ber, struct berval **bvPtr) {
  if (bvPtr == nullptr) return -1;
  *bvPtr = nullptr;
  auto *bv = static_cast<berval *>(std::calloc(1, sizeof(berval)));
  if (bv == nullptr) return -1;
  if (ber != nullptr) {
    size_t len = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    bv->bv_val = static_cast<char *>(std::malloc(len + 1));
    if (bv->bv_val == nullptr) {
      std::free(bv);
      return -1;
    }
    if (len != 0) std::memcpy(bv->bv_val, ber->ber_buf, len);
    bv->bv_val[len] = '\0';
    bv->bv_len = static_cast<ber_len_t>(len);
  }
  *bvPtr = bv;
  return 0;
}

BerElement *fber_init2(const struct berval *bv) {
  if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0)) return nullptr;
  BerElement *ber = fber_alloc();
  if (ber == nullptr) return nullptr;
  if (fber_write(ber, bv->bv_val, bv->bv_len) != static_cast<ber_slen_t>(bv->bv_len)) {
    fber_free(ber);
    return nullptr;
  }
  ber->ber_end = ber->ber_ptr;
  ber->ber_rwptr = nullptr;
  ber->ber_ptr = ber->ber_buf;
  return ber;
}

// Decoded values are joined blocks, others two blocks (ber_value.h).
void ber_free_berval(struct berval *bv) {
  if (bv != nullptr) dz::ber::free_value(bv);
}

void ber_free_berval_array(struct berval **bvs) {
  if (bvs == nullptr) return;
  for (struct berval **p = bvs; *p != nullptr; ++p) dz::ber::free_value(*p);
  std::free(bvs);
}

void ber_bvarray_free(struct berval *bvarray) {
  if (bvarray == nullptr) return;
  for (struct berval *p = bvarray; p->bv_val != nullptr; ++p) std::free(p->bv_val);
  std::free(bvarray);
}

struct berval *ber_dup_berval(const struct berval *bv) {
  if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0)) return nullptr;
  auto *copy = static_cast<berval *>(std::malloc(sizeof(berval)));
  if (copy == nullptr) return nullptr;
  copy->bv_val = static_cast<char *>(std::malloc(static_cast<size_t>(bv->bv_len) + 1));
  if (copy->bv_val == nullptr) {
    std::free(copy);
    return nullptr;
  }
  if (bv->bv_len != 0) std::memcpy(copy->bv_val, bv->bv_val, bv->bv_len);
  copy->bv_val[bv->bv_len] = '\0';
  copy->bv_len = bv->bv_len;
  return copy;
}

}  // extern "C"
