/*
 * BER (X.690 basic encoding) elements, encoder and decoder of the LDAP
 * client library.
 *
 * An element is a byte buffer with a read/write position. fber_printf
 * appends items as a format string directs; fber_scanf reads them back.
 * Memory handed to callers is malloc'd: strings and arrays are released
 * with free(), values with ber_free_berval(), value arrays with
 * ber_free_berval_array(). A value from 'O' or 'V' is one block with its
 * bytes: its bv_val is never passed to free() or realloc() on its own.
 */
#ifndef DIDIZUVO_LBER_H
#define DIDIZUVO_LBER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ber_tag_t;  /* one tag octet in the low 8 bits */
typedef uint32_t ber_len_t;  /* content lengths and byte counts */
typedef int32_t ber_int_t;   /* decoded INTEGER / ENUMERATED / BOOLEAN */
typedef uint32_t ber_uint_t;
typedef int32_t ber_slen_t;

/* Failure of every tag-returning reader, and "no explicit tag". */
#define LBER_ERROR   ((ber_tag_t)0xFFFFFFFFu)
#define LBER_DEFAULT ((ber_tag_t)0xFFFFFFFFu)

/* Universal tags written by default. */
#define LBER_BOOLEAN     ((ber_tag_t)0x01u)
#define LBER_INTEGER     ((ber_tag_t)0x02u)
#define LBER_BITSTRING   ((ber_tag_t)0x03u)
#define LBER_OCTETSTRING ((ber_tag_t)0x04u)
#define LBER_NULL        ((ber_tag_t)0x05u)
#define LBER_ENUMERATED  ((ber_tag_t)0x0Au)
#define LBER_SEQUENCE    ((ber_tag_t)0x30u)
#define LBER_SET         ((ber_tag_t)0x31u)

/* Parts of a tag octet. */
#define LBER_CLASS_UNIVERSAL   ((ber_tag_t)0x00u)
#define LBER_CLASS_APPLICATION ((ber_tag_t)0x40u)
#define LBER_CLASS_CONTEXT     ((ber_tag_t)0x80u)
#define LBER_CLASS_PRIVATE     ((ber_tag_t)0xC0u)
#define LBER_PRIMITIVE         ((ber_tag_t)0x00u)
#define LBER_CONSTRUCTED       ((ber_tag_t)0x20u)
#define LBER_BIG_TAG_MASK      ((ber_tag_t)0x1Fu) /* multi-octet tag: refused */
#define LBER_MORE_LEN_MASK     0x80u

/* ber_options bit of the fast element (the only kind this library makes). */
#define LBER_OPT_FAST_ELEMENT 0x80u

/* Inline buffer of fber_alloc. */
#define LBER_DEFAULT_INLINE_SIZE 6144
/* Deepest nesting of open sequences and sets while encoding. */
#define LBER_MAX_SEQUENCE_DEPTH 100

/* Counted bytes. Copies made by the library carry one NUL after bv_len bytes. */
struct berval {
  ber_len_t bv_len;
  char *bv_val;
};

/* Opaque to callers; the library's own modules see liblber/ber_int.h. */
typedef struct berelement BerElement;

/* ---- elements (fencode) ---- */

/* New element with the default 6144-byte inline buffer; NULL when memory is short. */
BerElement *fber_alloc(void);
/* New element with an inline buffer of inline_size bytes (negative counts as 0). */
BerElement *fber_alloc_sized(int inline_size);
/* Frees the element, its heap buffer and its copied settings; NULL is ignored. */
void fber_free(BerElement *ber);
/* *bvPtr = new NUL-terminated copy of the bytes written so far (empty for a
 * NULL element). 0, or -1 with *bvPtr = NULL when memory is short. */
int fber_flatten(BerElement *ber, struct berval **bvPtr);
/* New element over a copy of bv, positioned for decoding; NULL on failure. */
BerElement *fber_init2(const struct berval *bv);
/* Appends len bytes; returns len, or -1 when memory is short. */
ber_slen_t fber_write(BerElement *ber, const char *buf, ber_len_t len);
/* was_writing != 0: make what was written readable from its start.
 * Otherwise: position at the end of the data. Clears the flush position. */
void fber_reset(BerElement *ber, int was_writing);

/* ---- encoder (fencode) ----
 * Format characters and their arguments:
 *   b int   i int   e int   n -   s const char *   o const char *, ber_len_t
 *   v const char **   V struct berval **   B const char *, ber_len_t bits
 *   t ber_tag_t (applies to the next character)   { [ open   } ] close
 * Returns 0, or -1 on failure (the element then holds what was written
 * before the failing item). */
int fber_printf(BerElement *ber, const char *fmt, ...);
/* As fber_printf, but strings are never converted from the local code page. */
int fber_printf_utf8(BerElement *ber, const char *fmt, ...);

/* ---- decoder (fdecode) ----
 * Format characters and their arguments:
 *   a char **   O struct berval **   o struct berval *
 *   s char *buf, ber_len_t *size (in) / length (out)
 *   b e i ber_int_t *   B char **, ber_len_t *bits   n -
 *   t ber_tag_t * (peek)   T ber_tag_t * (read header)   l ber_len_t * (peek)
 *   x - (skip one element)   { [ enter   } ] -
 *   v char ***   V struct berval ***
 * Returns LBER_ERROR on failure, otherwise the result of the last item
 * (as a rule its tag; 0 for an empty format). */
ber_tag_t fber_scanf(BerElement *ber, const char *fmt, ...);

/* One INTEGER / ENUMERATED / BOOLEAN of up to four content octets. */
ber_tag_t fber_get_long(BerElement *ber, ber_int_t *num);
/* As fber_get_long; stores 0 when decoding fails. */
void fber_get_int(BerElement *ber, ber_uint_t *num);
/* Reads tag and length octets, leaving the position at the contents. */
ber_tag_t fber_skip_tag(BerElement *ber, ber_len_t *len);
/* As fber_skip_tag, without moving. */
ber_tag_t fber_peek_tag(BerElement *ber, ber_len_t *len);
/* Moves past the next element (at most to the end of the data); 0 or -1. */
int fber_skip_element(BerElement *ber);
/* Enters the constructed element at the position, sets *last to the end of
 * its contents and returns the first inner element's tag (its length in
 * *len); LBER_ERROR when the header is bad or the contents are empty. */
ber_tag_t fber_first_element(BerElement *ber, ber_len_t *len, char **last);

/* Single-item readers behind the format characters. */
ber_tag_t fber_get_stringa(BerElement *ber, char **out);                 /* 'a' */
ber_tag_t fber_get_stringal(BerElement *ber, struct berval **out);       /* 'O' */
ber_tag_t fber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);  /* 's' */
ber_tag_t fber_get_berval(BerElement *ber, struct berval *out);          /* 'o' */
ber_tag_t fber_get_bitstringa(BerElement *ber, char **out, ber_len_t *bits); /* 'B' */
ber_tag_t fber_get_null(BerElement *ber);                                /* 'n' */

/* Set readers ('v', 'V'): *out is a NULL-terminated array, or NULL for an
 * empty or unreadable set (not a failure: the result is then prev).
 * A value that fails leaves the array read so far in *out (the caller frees
 * it) and gives LBER_ERROR. */
ber_tag_t fber_get_string_set(BerElement *ber, char ***out, ber_tag_t prev);
ber_tag_t fber_get_berval_set(BerElement *ber, struct berval ***out, ber_tag_t prev);

/* ---- values ---- */

/* Frees bv and its bytes, whether they share its block (a decoded value)
 * or are a block of their own; NULL is ignored. */
void ber_free_berval(struct berval *bv);
/* Frees every value of a NULL-terminated array and the array; NULL is ignored. */
void ber_free_berval_array(struct berval **bvs);
/* Frees every value of an array of bervals ended by one whose bv_val is
 * NULL, and the array; NULL is ignored. */
void ber_bvarray_free(struct berval *bvarray);
/* New value holding a NUL-terminated copy of bv; NULL on failure. */
struct berval *ber_dup_berval(const struct berval *bv);

#ifdef __cplusplus
}
#endif

#endif
