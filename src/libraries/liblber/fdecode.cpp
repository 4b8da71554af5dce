// BER decoder: fber_scanf reads items at ber_ptr as a format directs.
//
// Tags are one octet and lengths at most four octets. Whatever the length
// octets claim, no reader looks at a byte at or beyond ber_end.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "liblber/ber_int.h"
#include "liblber/ber_value.h"
#include "liblber/ber_xlate.h"

namespace {

// Lengths of integer-like and raw-octet items are refused from here on.
constexpr ber_len_t kMaxItemLength = 0x7FFFFFF0u;

// A decoding call: the element and whether strings are converted.
struct Decoder {
  BerElement *ber;
  bool convert;
};

Decoder decoder_for(BerElement *ber) {
  bool legacy = dz::ber::legacy_mode_for_decoder();
  return Decoder{ber, dz::ber::string_rule(ber, legacy) && dz::ber::version_converts(ber)};
}

inline size_t remaining(const BerElement *ber) {
  if (ber->ber_ptr == nullptr || ber->ber_end <= ber->ber_ptr) return 0;
  return static_cast<size_t>(ber->ber_end - ber->ber_ptr);
}

// The header at ber_ptr; moves past it only on success.
inline bool read_header(BerElement *ber, ber_tag_t *tag, ber_len_t *len) {
  ber_tag_t t;
  ber_len_t l;
  size_t size = dz::fber_parse_header(ber->ber_ptr, ber->ber_end, &t, &l);
  if (size == 0) return false;
  ber->ber_ptr += size;
  *tag = t;
  *len = l;
  return true;
}

inline bool peek_header(const BerElement *ber, ber_tag_t *tag, ber_len_t *len) {
  return dz::fber_parse_header(ber->ber_ptr, ber->ber_end, tag, len) != 0;
}

// The header and contents of the next item: its tag, with *bytes and *len
// the contents, and ber_ptr past them; LBER_ERROR when the header cannot be
// read (ber_ptr unchanged) or the contents are not all there (ber_ptr left
// at them).
inline ber_tag_t take_item(BerElement *ber, const char **bytes, ber_len_t *len) {
  const char *p = ber->ber_ptr;
  const char *end = ber->ber_end;
  ber_tag_t tag;
  ber_len_t l;
  size_t header = dz::fber_parse_header(p, end, &tag, &l);
  if (header == 0) return LBER_ERROR;
  p += header;
  if (l > static_cast<size_t>(end - p)) {
    ber->ber_ptr = const_cast<char *>(p);
    return LBER_ERROR;
  }
  ber->ber_ptr = const_cast<char *>(p) + l;
  *bytes = p;
  *len = l;
  return tag;
}

// A malloc'd copy of len bytes plus a NUL; NULL when memory is short.
inline char *copy_with_nul(const char *bytes, ber_len_t len) {
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
  if (copy == nullptr) return nullptr;
  if (len != 0) std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

ber_tag_t get_long(BerElement *ber, ber_int_t *num) {
  ber_tag_t tag;
  ber_len_t len;
  if (!read_header(ber, &tag, &len)) return LBER_ERROR;
  if (len > remaining(ber) || len >= kMaxItemLength || len > 4) return LBER_ERROR;
  const auto *p = reinterpret_cast<const unsigned char *>(ber->ber_ptr);
  int32_t value;
  if (len == 1) {
    value = static_cast<int8_t>(p[0]);
  } else {
    uint32_t u = (len != 0 && (p[0] & 0x80u)) ? 0xFFFFFFFFu : 0u;
    for (ber_len_t i = 0; i < len; ++i) u = (u << 8) | p[i];
    value = static_cast<int32_t>(u);
    if (LDAP_TRACE_ON()) {
      unsigned char net[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                              static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
      uint32_t netnum;
      std::memcpy(&netnum, net, sizeof netnum);
      LDAP_TRACE(LDAP_DBG_API, "XX05258: fber_get_long: netnum: %#016lX LBER_NTOHL = %#016lX\n",
                 static_cast<unsigned long>(netnum), static_cast<unsigned long>(u));
    }
  }
  ber->ber_ptr += len;
  *num = value;
  return tag;
}

// A reader that fails after taking the contents stops at them.
inline ber_tag_t stop_at(BerElement *ber, const char *contents) {
  ber->ber_ptr = const_cast<char *>(contents);
  return LBER_ERROR;
}

// 'a' once the item is taken: a NUL-terminated copy, converted by the
// string rule.
inline ber_tag_t make_value(const Decoder &d, ber_tag_t tag, const char *bytes, ber_len_t len, char **out) {
  if (len > 0xFFFFFFFEu) return stop_at(d.ber, bytes);  // no room for the NUL the converter is handed
  char *text = copy_with_nul(bytes, len);
  if (text == nullptr) return stop_at(d.ber, bytes);
  if (d.convert && dz::ber::to_local(&text, &len) != 0) {
    std::free(text);
    return LBER_ERROR;
  }
  *out = text;
  return tag;
}

// 'O' once the item is taken. A berval carries bytes, not text: a
// certificate, a photo or a control value comes back as the server sent
// it, whatever the string rule says. The value is one block (ber_value.h).
inline ber_tag_t make_value(const Decoder &d, ber_tag_t tag, const char *bytes, ber_len_t len, berval **out) {
  berval *bv = dz::ber::new_joined_value(bytes, len);
  if (bv == nullptr) return stop_at(d.ber, bytes);
  *out = bv;
  return tag;
}

template <typename T>
inline ber_tag_t read_value(const Decoder &d, T **out) {
  const char *bytes;
  ber_len_t len;
  *out = nullptr;
  ber_tag_t tag = take_item(d.ber, &bytes, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  return make_value(d, tag, bytes, len, out);
}

inline ber_tag_t get_stringa(const Decoder &d, char **out) { return read_value(d, out); }
inline ber_tag_t get_stringal(const Decoder &d, struct berval **out) { return read_value(d, out); }

ber_tag_t get_stringb(const Decoder &d, char *buf, ber_len_t *size) {
  ber_tag_t tag;
  ber_len_t len;
  ber_len_t cap = *size;
  if (!read_header(d.ber, &tag, &len)) return LBER_ERROR;
  // Room for the NUL is needed; a zero-sized buffer holds nothing.
  if (cap == 0 || len > cap - 1 || len > remaining(d.ber)) return LBER_ERROR;
  if (len != 0) std::memcpy(buf, d.ber->ber_ptr, len);
  buf[len] = '\0';
  d.ber->ber_ptr += len;
  if (d.convert) {
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (text == nullptr) return LBER_ERROR;
    std::memcpy(text, buf, static_cast<size_t>(len) + 1);
    if (dz::ber::to_local(&text, &len) != 0 || len > cap - 1) {
      std::free(text);
      return LBER_ERROR;
    }
    std::memcpy(buf, text, static_cast<size_t>(len) + 1);
    std::free(text);
  }
  *size = len;
  return tag;
}

ber_tag_t get_berval(BerElement *ber, struct berval *bv) {
  ber_tag_t tag;
  ber_len_t len;
  bv->bv_len = 0;
  bv->bv_val = nullptr;
  if (!read_header(ber, &tag, &len) || len >= kMaxItemLength || len > remaining(ber)) return LBER_ERROR;
  char *bytes = copy_with_nul(ber->ber_ptr, len);
  if (bytes == nullptr) return LBER_ERROR;
  ber->ber_ptr += len;
  bv->bv_val = bytes;
  bv->bv_len = len;
  return tag;
}

ber_tag_t get_bitstring(BerElement *ber, char **out, ber_len_t *bits) {
  ber_tag_t tag;
  ber_len_t len;
  *out = nullptr;
  if (!read_header(ber, &tag, &len) || len < 1 || len > remaining(ber)) return LBER_ERROR;
  ber_len_t nbytes = len - 1;
  unsigned pad = static_cast<unsigned char>(ber->ber_ptr[0]);
  // A padding count above 7, or padding without any byte to pad, would make
  // the bit count wrap around.
  if (pad > 7 || (nbytes == 0 && pad != 0) || nbytes > 0x1FFFFFFFu) return LBER_ERROR;
  char *bytes = static_cast<char *>(std::malloc(nbytes != 0 ? nbytes : 1));
  if (bytes == nullptr) return LBER_ERROR;
  if (nbytes != 0) std::memcpy(bytes, ber->ber_ptr + 1, nbytes);
  ber->ber_ptr += len;
  *out = bytes;
  *bits = nbytes * 8 - pad;
  return tag;
}

ber_tag_t get_null(BerElement *ber) {
  ber_tag_t tag;
  ber_len_t len;
  if (!read_header(ber, &tag, &len) || len != 0) return LBER_ERROR;
  return tag;
}

ber_tag_t skip_element(BerElement *ber) {
  ber_tag_t tag;
  ber_len_t len;
  if (!read_header(ber, &tag, &len)) return LBER_ERROR;
  size_t left = remaining(ber);
  ber->ber_ptr += len < left ? len : left;
  return tag;
}

// How many values the set reader will try, so that its array is sized once:
// the readable headers from p on, up to the first whose contents run past
// the data or reach set_end. The reader stops where this walk stops.
size_t count_values(const char *p, const char *end, const char *set_end) {
  size_t n = 0;
  for (;;) {
    ber_tag_t tag;
    ber_len_t len;
    size_t header = dz::fber_parse_header(p, end, &tag, &len);
    if (header == 0) break;
    ++n;
    if (len > static_cast<size_t>(end - p) - header) break;
    p += header + len;
    if (p >= set_end) break;
  }
  return n;
}

// 'v' and 'V': the values of the set or sequence at ber_ptr, each read as
// 'a' or 'O'. An empty or unreadable set leaves *out NULL and gives prev.
template <typename T>
ber_tag_t get_set(const Decoder &d, T ***out, ber_tag_t prev) {
  BerElement *ber = d.ber;
  ber_tag_t tag;
  ber_len_t len;
  *out = nullptr;
  if (!read_header(ber, &tag, &len) || len == 0) return prev;
  size_t left = remaining(ber);
  const char *set_end = ber->ber_ptr + (len < left ? len : left);
  size_t want = count_values(ber->ber_ptr, ber->ber_end, set_end);
  if (want == 0) return prev;

  auto **array = static_cast<T **>(std::malloc((want + 1) * sizeof(T *)));
  if (array == nullptr) return LBER_ERROR;
  size_t count = 0;
  ber_tag_t rc = prev;
  while (count < want) {
    rc = read_value(d, &array[count]);
    if (rc == LBER_ERROR) break;  // the failed slot holds NULL
    ++count;
    if (ber->ber_ptr >= set_end) break;
  }
  array[count] = nullptr;
  *out = array;
  return rc;
}

void trace_scanf_start(BerElement *ber, const char *fmt) {
  if (!LDAP_TRACE_ON() || (ldap_debug_get_mask() & ldap_debug_level_bits(LDAP_DBG_BER)) == 0) return;
  if (ber->ber_ptr == ber->ber_buf) {
    ldap_debug_printf(LDAP_DBG_BER, "fber_scanf fmt (%s) ber:\n", fmt);
    fber_dump(ber, 1);
  } else {
    ldap_debug_printf(LDAP_DBG_BER, "fber_scanf fmt (%s) offset=%ld length=%ld\n", fmt,
                      static_cast<long>(ber->ber_ptr - ber->ber_buf),
                      static_cast<long>(ber->ber_end - ber->ber_buf));
  }
}

// One format character; returns the item's result (LBER_ERROR on failure).
ber_tag_t decode_one(const Decoder &d, const char *p, va_list *ap, ber_tag_t prev) {
  BerElement *ber = d.ber;
  switch (*p) {
    case 'a': {
      char **out = va_arg(*ap, char **);
      return out ? get_stringa(d, out) : LBER_ERROR;
    }
    case 'O': {
      struct berval **out = va_arg(*ap, struct berval **);
      return out ? get_stringal(d, out) : LBER_ERROR;
    }
    case 'o': {
      struct berval *out = va_arg(*ap, struct berval *);
      return out ? get_berval(ber, out) : LBER_ERROR;
    }
    case 's': {
      char *buf = va_arg(*ap, char *);
      ber_len_t *size = va_arg(*ap, ber_len_t *);
      return buf && size ? get_stringb(d, buf, size) : LBER_ERROR;
    }
    case 'b':
    case 'e':
    case 'i': {
      ber_int_t *out = va_arg(*ap, ber_int_t *);
      return out ? get_long(ber, out) : LBER_ERROR;
    }
    case 'B': {
      char **out = va_arg(*ap, char **);
      ber_len_t *bits = va_arg(*ap, ber_len_t *);
      return out && bits ? get_bitstring(ber, out, bits) : LBER_ERROR;
    }
    case 'n': return get_null(ber);
    case 't':
    case 'T': {
      ber_tag_t *out = va_arg(*ap, ber_tag_t *);
      if (out == nullptr) return LBER_ERROR;
      ber_len_t len;
      *out = *p == 't' ? fber_peek_tag(ber, &len) : fber_skip_tag(ber, &len);
      return *out;
    }
    case 'l': {
      ber_len_t *out = va_arg(*ap, ber_len_t *);
      if (out == nullptr) return LBER_ERROR;
      return fber_peek_tag(ber, out);
    }
    case 'x': return skip_element(ber);
    case '{':
    case '[':
      // The set readers read their own header.
      if (p[1] == 'v' || p[1] == 'V') return prev;
      {
        ber_tag_t tag;
        ber_len_t len;
        return read_header(ber, &tag, &len) ? tag : LBER_ERROR;
      }
    case '}':
    case ']': return prev;
    case 'v': {
      char ***out = va_arg(*ap, char ***);
      return out ? get_set(d, out, prev) : LBER_ERROR;
    }
    case 'V': {
      struct berval ***out = va_arg(*ap, struct berval ***);
      return out ? get_set(d, out, prev) : LBER_ERROR;
    }
    default:
      LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", *p);
      return LBER_ERROR;
  }
}

}  // namespace

extern "C" {

ber_tag_t fber_scanf(BerElement *ber, const char *fmt, ...) {
  if (ber == nullptr || fmt == nullptr) return LBER_ERROR;
  Decoder d = decoder_for(ber);
  trace_scanf_start(ber, fmt);
  va_list ap;
  va_start(ap, fmt);
  ber_tag_t rc = 0;
  for (const char *p = fmt; *p != '\0'; ++p) {
    rc = decode_one(d, p, &ap, rc);
    if (rc == LBER_ERROR) break;
  }
  va_end(ap);
  return rc;
}

ber_tag_t fber_get_long(BerElement *ber, ber_int_t *num) {
  if (ber == nullptr || num == nullptr) return LBER_ERROR;
  return get_long(ber, num);
}

void fber_get_int(BerElement *ber, ber_uint_t *num) {
  if (num == nullptr) return;
  ber_int_t value = 0;
  if (ber == nullptr || get_long(ber, &value) == LBER_ERROR) value = 0;
  *num = static_cast<ber_uint_t>(value);
}

ber_tag_t fber_skip_tag(BerElement *ber, ber_len_t *len) {
  ber_tag_t tag;
  ber_len_t l;
  if (ber == nullptr || !read_header(ber, &tag, &l)) return LBER_ERROR;
  if (len != nullptr) *len = l;
  return tag;
}

ber_tag_t fber_peek_tag(BerElement *ber, ber_len_t *len) {
  ber_tag_t tag;
  ber_len_t l;
  if (ber == nullptr || !peek_header(ber, &tag, &l)) return LBER_ERROR;
  if (len != nullptr) *len = l;
  return tag;
}

int fber_skip_element(BerElement *ber) {
  if (ber == nullptr) return -1;
  return skip_element(ber) == LBER_ERROR ? -1 : 0;
}

ber_tag_t fber_first_element(BerElement *ber, ber_len_t *len, char **last) {
  ber_len_t l;
  if (ber == nullptr || len == nullptr || last == nullptr) return LBER_ERROR;
  if (fber_skip_tag(ber, &l) == LBER_ERROR) return LBER_ERROR;
  size_t left = remaining(ber);
  *last = ber->ber_ptr + (l < left ? l : left);
  if (l == 0) return LBER_ERROR;
  return fber_peek_tag(ber, len);
}

ber_tag_t fber_get_stringa(BerElement *ber, char **out) {
  if (ber == nullptr || out == nullptr) return LBER_ERROR;
  return get_stringa(decoder_for(ber), out);
}

ber_tag_t fber_get_stringal(BerElement *ber, struct berval **out) {
  if (ber == nullptr || out == nullptr) return LBER_ERROR;
  return get_stringal(decoder_for(ber), out);
}

ber_tag_t fber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) {
  if (ber == nullptr || buf == nullptr || len == nullptr) return LBER_ERROR;
  return get_stringb(decoder_for(ber), buf, len);
}

ber_tag_t fber_get_berval(BerElement *ber, struct berval *out) {
  if (ber == nullptr || out == nullptr) return LBER_ERROR;
  return get_berval(ber, out);
}

ber_tag_t fber_get_bitstringa(BerElement *ber, char **out, ber_len_t *bits) {
  if (ber == nullptr || out == nullptr || bits == nullptr) return LBER_ERROR;
  return get_bitstring(ber, out, bits);
}

ber_tag_t fber_get_null(BerElement *ber) {
  if (ber == nullptr) return LBER_ERROR;
  return get_null(ber);
}

ber_tag_t fber_get_string_set(BerElement *ber, char ***out, ber_tag_t prev) {
  if (ber == nullptr || out == nullptr) return LBER_ERROR;
  return get_set(decoder_for(ber), out, prev);
}

ber_tag_t fber_get_berval_set(BerElement *ber, struct berval ***out, ber_tag_t prev) {
  if (ber == nullptr || out == nullptr) return LBER_ERROR;
  return get_set(decoder_for(ber), out, prev);
}

}  // extern "C"
