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

// The session settings every element of a session copies.
const ber_uint_t kSwitches[] = {0, 1};
const ber_int_t kVersions[] = {2, 3};

// Settings outside those, owned by one element.
struct SessionCopies {
  ber_uint_t no_xlate;  // first: its address is the block's
  ber_int_t version;
};

void release_copies(BerElement *ber) {
  if (ber->ber_owns & FBER_OWNS_COPIES) {
    std::free(const_cast<ber_uint_t *>(ber->ber_no_xlate));
    ber->ber_owns &= static_cast<unsigned char>(~FBER_OWNS_COPIES);
  }
  ber->ber_no_xlate = nullptr;
  ber->ber_version = nullptr;
}

}  // namespace

extern "C" {

BerElement *fber_alloc_sized(int inline_size) {
  size_t n = inline_size < 0 ? 0 : static_cast<size_t>(inline_size);
  // An element with an inline buffer builds requests: its stack comes with
  // it. One without gets a stack only if it ever opens a sequence.
  size_t stack_off = inline_stack_offset(n);
  size_t size = n == 0 ? sizeof(berelement) : stack_off + sizeof(fber_seqstack);
  // Only the header and the stack depth need clearing; the inline buffer
  // and the stack slots are written before they are read.
  void *mem = std::malloc(size);
  if (mem == nullptr) return nullptr;
  auto *ber = static_cast<berelement *>(mem);
  std::memset(ber, 0, sizeof *ber);
  ber->ber_buf = fber_inline_buf(ber);
  ber->ber_ptr = ber->ber_buf;
  ber->ber_end = ber->ber_buf + n;
  if (n != 0) {
    ber->ber_sos = reinterpret_cast<fber_seqstack *>(static_cast<char *>(mem) + stack_off);
    ber->ber_sos->depth = 0;
  }
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = LBER_OPT_FAST_ELEMENT;
  return ber;
}

BerElement *fber_alloc(void) { return fber_alloc_sized(LBER_DEFAULT_INLINE_SIZE); }

void fber_free(BerElement *ber) {
  if (ber == nullptr) return;
  dz::fber_release_parts(ber);
  // An element inside another block goes with that block.
  if ((ber->ber_owns & FBER_OWNS_EMBEDDED) == 0) std::free(ber);
}

int fber_set_session_copies(BerElement *ber, ber_uint_t no_xlate, ber_int_t version) {
  if (ber == nullptr) return -1;
  const ber_uint_t *x = nullptr;
  const ber_int_t *v = nullptr;
  SessionCopies *own = nullptr;
  if (no_xlate <= 1 && (version == 2 || version == 3)) {
    x = &kSwitches[no_xlate];
    v = &kVersions[version - 2];
  } else {
    own = static_cast<SessionCopies *>(std::malloc(sizeof(SessionCopies)));
    if (own == nullptr) return -1;
    own->no_xlate = no_xlate;
    own->version = version;
    x = &own->no_xlate;
    v = &own->version;
  }
  release_copies(ber);
  ber->ber_no_xlate = x;
  ber->ber_version = v;
  if (own != nullptr) ber->ber_owns |= FBER_OWNS_COPIES;
  return 0;
}

char *fber_install_buffer(BerElement *ber, ber_len_t size) {
  if (ber == nullptr || size >= kMaxBuffer) return nullptr;
  char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size) + 1));
  if (buf == nullptr) return nullptr;
  return dz::fber_adopt_contents(ber, buf, buf, size);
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

namespace dz {

void fber_init_embedded(BerElement *ber) {
  std::memset(ber, 0, sizeof *ber);
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = LBER_OPT_FAST_ELEMENT;
  ber->ber_owns = FBER_OWNS_EMBEDDED;
}

void fber_release_parts(BerElement *ber) {
  std::free(ber->ber_heap);
  ber->ber_heap = nullptr;
  release_copies(ber);
  if (ber->ber_owns & FBER_OWNS_HEAP_SOS) {
    std::free(ber->ber_sos);
    ber->ber_sos = nullptr;
    ber->ber_owns &= static_cast<unsigned char>(~FBER_OWNS_HEAP_SOS);
  }
}

fber_seqstack *fber_sequence_stack(BerElement *ber) {
  if (ber->ber_sos != nullptr) return ber->ber_sos;
  auto *sos = static_cast<fber_seqstack *>(std::malloc(sizeof(fber_seqstack)));
  if (sos == nullptr) return nullptr;
  sos->depth = 0;
  ber->ber_sos = sos;
  ber->ber_owns |= FBER_OWNS_HEAP_SOS;
  return sos;
}

char *fber_install_buffer_front(BerElement *ber, ber_len_t size, size_t front) {
  if (ber == nullptr || size >= kMaxBuffer) return nullptr;
  // Every byte up to ber_end is read from the peer before anyone looks at
  // it: only the NUL after the contents needs setting.
  char *block = static_cast<char *>(std::malloc(front + static_cast<size_t>(size) + 1));
  if (block == nullptr) return nullptr;
  char *buf = block + front;
  buf[size] = '\0';
  return fber_adopt_contents(ber, block, buf, size);
}

char *fber_adopt_contents(BerElement *ber, char *block, char *contents, ber_len_t size) {
  std::free(ber->ber_heap);
  ber->ber_heap = block;
  ber->ber_buf = contents;
  ber->ber_ptr = contents;
  ber->ber_end = contents + size;
  return contents;
}

}  // namespace dz
