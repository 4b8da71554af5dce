// Internal layout of a BerElement, shared by the encoder, the decoder, the
// stream I/O and the library's session code. Callers outside the library
// only see the opaque type of <didizuvo/lber.h>.
#ifndef DZ_LIBLBER_BER_INT_H
#define DZ_LIBLBER_BER_INT_H

#include "didizuvo/lber.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stack of open sequences: offsets from ber_buf of their four reserved
// length octets, so the stack survives the buffer moving.
struct fber_seqstack {
  uint32_t depth;
  uint32_t offsets[LBER_MAX_SEQUENCE_DEPTH];
};

// One allocation: this header, then the inline buffer, then (when the
// inline buffer is not empty) the sequence stack, 4-aligned after the
// buffer. An element made without an inline buffer mostly receives PDUs and
// never encodes: it gets its stack from the heap on its first sequence.
struct berelement {
  char *ber_buf;        // start of the buffer
  char *ber_ptr;        // next byte to write (encoding) or read (decoding)
  char *ber_end;        // end of the buffer (encoding) / of the data (decoding)
  struct fber_seqstack *ber_sos; // open sequences; NULL until the first one
                                 // of an element without an inline buffer
  ber_tag_t ber_tag;    // explicit tag for the next item, LBER_DEFAULT for none;
                        // the outer tag of a PDU that was read
  ber_len_t ber_len;    // bytes encoded after fber_printf; content length of a read PDU
  // The small fields share one word: every message read holds an element.
  unsigned char ber_usertag; // 1 while a 't' tag waits for its item
  unsigned char ber_options; // LBER_OPT_FAST_ELEMENT
  unsigned char ber_owns;    // FBER_OWNS_* bits: what fber_free releases besides the buffer
  unsigned char ber_lenbytes_count; // how many of ber_lenbytes have arrived
  unsigned char ber_lenbytes[4]; // long-form length octets of a PDU being read, right-aligned
  char *ber_rwptr;      // first byte not yet flushed; NULL before the first flush
  const ber_uint_t *ber_no_xlate; // copy of the session's UTF-8 switch, or NULL
  const ber_int_t *ber_version;   // copy of the session's protocol version, or NULL
  char *ber_heap;       // heap buffer the element owns (NULL while inline);
                        // ber_buf may point into it rather than at its start
};

// ber_owns: the sequence stack is a heap block of its own.
#define FBER_OWNS_HEAP_SOS 0x01u
// ber_owns: the element lives inside a block its owner frees (a message's),
// so fber_release_parts frees only what hangs off it.
#define FBER_OWNS_EMBEDDED 0x02u
// ber_owns: the session copies are a heap block of their own (values other
// than the usual ones, which point at shared constants).
#define FBER_OWNS_COPIES 0x04u

// Inline buffer of an element (never freed on its own).
static inline char *fber_inline_buf(struct berelement *ber) { return (char *)(ber + 1); }

// Gives the element its own copies of a session's UTF-8 switch and protocol
// version (replacing earlier ones). The usual values (switch 0 or 1,
// version 2 or 3) point at shared constants; others take a heap block the
// element owns. 0, or -1 for no element or when memory is short.
int fber_set_session_copies(BerElement *ber, ber_uint_t no_xlate, ber_int_t version);


// Replaces the element's buffer with `size` zeroed bytes plus one NUL on the
// heap (the element owns it): ber_buf = ber_ptr = start, ber_end = start +
// size. Returns the buffer, or NULL when memory is short (element unchanged).
char *fber_install_buffer(BerElement *ber, ber_len_t size);

// Makes sure `need` more bytes fit before ber_end, growing the buffer by at
// least doubling the used part. 0, or -1 when memory is short.
int fber_ensure_room(BerElement *ber, size_t need);

// The check every encoder makes before writing; grows only when needed.
static inline int fber_room(BerElement *ber, size_t need) {
  return need < (size_t)(ber->ber_end - ber->ber_ptr) ? 0 : fber_ensure_room(ber, need);
}

// Traces the element's pointers and dumps its data, masking password values
// (direction 1: being read). Lives in fber_dump.cpp.
void fber_dump(BerElement *ber, int direction);

#ifdef __cplusplus
}

namespace dz {

// Tag and length octets at p, with end the end of the data, as the decoder
// reads them (a one-octet tag, at most four length octets): the header's
// size, or 0 when it cannot be read. The length is not compared with the
// data that follows. Inline: every item of every message goes through it.
inline size_t fber_parse_header(const char *p, const char *end, ber_tag_t *tag, ber_len_t *len) {
  if (p == nullptr || end - p < 2) return 0;
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  if ((u[0] & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) return 0;
  *tag = u[0];
  if ((u[1] & LBER_MORE_LEN_MASK) == 0) {
    *len = u[1];
    return 2;
  }
  size_t n = u[1] & 0x7Fu;
  if (n > 4 || n > static_cast<size_t>(end - p) - 2) return 0;
  ber_len_t l = 0;
  for (size_t i = 0; i < n; ++i) l = (l << 8) | u[2 + i];
  *len = l;
  return 2 + n;
}

// Makes an element without inline buffer or stack in caller-provided
// memory of sizeof(struct berelement) bytes (marked FBER_OWNS_EMBEDDED).
void fber_init_embedded(BerElement *ber);

// Frees what the element owns besides itself (heap buffer, heap stack);
// afterwards the element is only freed or made again.
void fber_release_parts(BerElement *ber);

// The element's sequence stack, made on first use for an element that has
// none. NULL when memory is short.
struct fber_seqstack *fber_sequence_stack(BerElement *ber);

// As fber_install_buffer, but the heap block (ber_heap) starts `front`
// bytes before ber_buf, room its taker may use (a read message's header),
// and the contents are not cleared: they are about to be read in.
char *fber_install_buffer_front(BerElement *ber, ber_len_t size, size_t front);

// Makes `block` the element's heap block (freeing the one it had) and the
// `size` bytes at `contents`, inside it, what is read next. Returns contents.
char *fber_adopt_contents(BerElement *ber, char *block, char *contents, ber_len_t size);

}  // namespace dz
#endif

#endif
