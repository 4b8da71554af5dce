// BER encoder: fber_printf appends items to an element as a format directs.
//
// Every constructed item gets a fixed five-octet length (0x84 and four
// octets) reserved when it is opened and filled in when it is closed, so
// closing never moves its contents.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "liblber/ber_int.h"
#include "liblber/ber_xlate.h"

namespace {

// Strings are converted to UTF-8 only when the call's string rule says so.
struct Encoder {
  BerElement *ber;
  bool convert;
};

// Appends n bytes; the caller has made room.
inline void put_raw(BerElement *ber, const void *bytes, size_t n) {
  std::memcpy(ber->ber_ptr, bytes, n);
  ber->ber_ptr += n;
}

inline void put_byte(BerElement *ber, unsigned v) { *ber->ber_ptr++ = static_cast<char>(v & 0xFFu); }

inline void put_be32(BerElement *ber, uint32_t v) {
  put_byte(ber, v >> 24);
  put_byte(ber, v >> 16);
  put_byte(ber, v >> 8);
  put_byte(ber, v);
}

// The tag of the next item: the one 't' set, else the item's default. Only
// one-octet tags can be written; a multi-octet or over-wide tag fails rather
// than being cut to something else.
bool item_tag(const BerElement *ber, ber_tag_t dflt, ber_tag_t *tag) {
  ber_tag_t t = ber->ber_usertag ? ber->ber_tag : dflt;
  if (t > 0xFFu || (t & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_printf: tag 0x%x cannot be written as one octet\n", t);
    return false;
  }
  *tag = t;
  return true;
}

// One length octet below 128, otherwise 0x84 and four octets.
inline size_t length_size(uint64_t len) { return len < 0x80u ? 1 : 5; }

inline void put_length(BerElement *ber, uint32_t len) {
  if (len < 0x80u) {
    put_byte(ber, len);
  } else {
    put_byte(ber, 0x84u);
    put_be32(ber, len);
  }
}

int put_int(BerElement *ber, ber_tag_t dflt, int value) {
  ber_tag_t tag;
  if (!item_tag(ber, dflt, &tag) || fber_room(ber, 6) != 0) return -1;
  put_byte(ber, tag);
  if (value >= 0 && value <= 0x7F) {
    put_byte(ber, 0x01);
    put_byte(ber, static_cast<unsigned>(value));
  } else {
    put_byte(ber, 0x04);
    put_be32(ber, static_cast<uint32_t>(value));
  }
  return 0;
}

int put_bool(BerElement *ber, int value) {
  ber_tag_t tag;
  if (!item_tag(ber, LBER_BOOLEAN, &tag) || fber_room(ber, 3) != 0) return -1;
  put_byte(ber, tag);
  put_byte(ber, 0x01);
  put_byte(ber, value ? 0xFFu : 0x00u);
  return 0;
}

int put_null(BerElement *ber) {
  ber_tag_t tag;
  if (!item_tag(ber, LBER_NULL, &tag) || fber_room(ber, 2) != 0) return -1;
  put_byte(ber, tag);
  put_byte(ber, 0x00);
  return 0;
}

// Length and contents of an octet string whose tag is already written.
int put_octets(BerElement *ber, const char *bytes, ber_len_t len) {
  if (fber_room(ber, length_size(len) + len) != 0) return -1;
  put_length(ber, len);
  if (len != 0) put_raw(ber, bytes, len);
  return 0;
}

int put_ostring(const Encoder &enc, const char *bytes, size_t len) {
  BerElement *ber = enc.ber;
  ber_tag_t tag;
  if ((bytes == nullptr && len != 0) || len > UINT32_MAX) return -1;
  if (!item_tag(ber, LBER_OCTETSTRING, &tag) || fber_room(ber, 1) != 0) return -1;
  // The tag goes out before the conversion, as a failed conversion leaves it.
  put_byte(ber, tag);
  if (!enc.convert || len == 0 || !dz::ber::version_converts(ber))
    return put_octets(ber, bytes, static_cast<ber_len_t>(len));
  char *utf8 = nullptr;
  ber_len_t utf8_len = 0;
  if (dz::ber::to_utf8(bytes, static_cast<ber_len_t>(len), &utf8, &utf8_len) != 0) return -1;
  int rc = put_octets(ber, utf8, utf8_len);
  std::free(utf8);
  return rc;
}

int put_string(const Encoder &enc, const char *s) {
  if (s == nullptr) return -1;
  return put_ostring(enc, s, std::strlen(s));
}

int put_string_vector(const Encoder &enc, char **v) {
  if (v == nullptr) return 0;
  for (; *v != nullptr; ++v)
    if (put_string(enc, *v) != 0) return -1;
  return 0;
}

int put_berval_vector(const Encoder &enc, struct berval **v) {
  if (v == nullptr) return 0;
  for (; *v != nullptr; ++v)
    if (put_ostring(enc, (*v)->bv_val, (*v)->bv_len) != 0) return -1;
  return 0;
}

int put_bitstring(BerElement *ber, const char *bytes, ber_len_t bits) {
  uint64_t n = (static_cast<uint64_t>(bits) + 7) / 8;
  ber_tag_t tag;
  if (bytes == nullptr && n != 0) return -1;
  if (!item_tag(ber, LBER_BITSTRING, &tag)) return -1;
  if (fber_room(ber, 1 + length_size(n + 1) + 1 + n) != 0) return -1;
  put_byte(ber, tag);
  put_length(ber, static_cast<uint32_t>(n + 1));
  put_byte(ber, static_cast<unsigned>(n * 8 - bits));
  if (n != 0) put_raw(ber, bytes, n);
  return 0;
}

int open_sequence(BerElement *ber, ber_tag_t dflt) {
  fber_seqstack *sos = dz::fber_sequence_stack(ber);
  ber_tag_t tag;
  if (sos == nullptr) return -1;
  if (sos->depth >= LBER_MAX_SEQUENCE_DEPTH) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_printf: more than %d nested sequences\n", LBER_MAX_SEQUENCE_DEPTH);
    return -1;
  }
  if (!item_tag(ber, dflt, &tag) || fber_room(ber, 6) != 0) return -1;
  put_byte(ber, tag);
  put_byte(ber, 0x84u);
  sos->offsets[sos->depth++] = static_cast<uint32_t>(ber->ber_ptr - ber->ber_buf);
  ber->ber_ptr += 4;  // filled in by close_sequence
  return 0;
}

int close_sequence(BerElement *ber) {
  fber_seqstack *sos = ber->ber_sos;
  if (sos == nullptr || sos->depth == 0) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_printf: close without an open sequence\n");
    return -1;
  }
  char *lenp = ber->ber_buf + sos->offsets[--sos->depth];
  uint32_t len = static_cast<uint32_t>(ber->ber_ptr - (lenp + 4));
  lenp[0] = static_cast<char>(len >> 24);
  lenp[1] = static_cast<char>(len >> 16);
  lenp[2] = static_cast<char>(len >> 8);
  lenp[3] = static_cast<char>(len);
  return 0;
}

inline void clear_tag(BerElement *ber) {
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_usertag = 0;
}

// One format character; consumes its arguments from *ap.
int encode_one(const Encoder &enc, char c, va_list *ap) {
  BerElement *ber = enc.ber;
  switch (c) {
    case 'b': return put_bool(ber, va_arg(*ap, int));
    case 'i': return put_int(ber, LBER_INTEGER, va_arg(*ap, int));
    case 'e': return put_int(ber, LBER_ENUMERATED, va_arg(*ap, int));
    case 'n': return put_null(ber);
    case 's': return put_string(enc, va_arg(*ap, const char *));
    case 'o': {
      // Counted bytes (SASL credentials, control values) are not text:
      // they go out as given.
      const char *bytes = va_arg(*ap, const char *);
      ber_len_t len = va_arg(*ap, ber_len_t);
      return put_ostring(Encoder{ber, false}, bytes, len);
    }
    case 'v': return put_string_vector(enc, va_arg(*ap, char **));
    case 'V': return put_berval_vector(Encoder{ber, false}, va_arg(*ap, struct berval **));
    case 'B': {
      const char *bytes = va_arg(*ap, const char *);
      ber_len_t bits = va_arg(*ap, ber_len_t);
      return put_bitstring(ber, bytes, bits);
    }
    case 't':
      ber->ber_tag = va_arg(*ap, ber_tag_t);
      ber->ber_usertag = 1;
      return 0;
    case '{': return open_sequence(ber, LBER_SEQUENCE);
    case '[': return open_sequence(ber, LBER_SET);
    case '}':
    case ']': return close_sequence(ber);
    default:
      LDAP_TRACE(LDAP_DBG_BER, "unknown fmt %c\n", c);
      return -1;
  }
}

int encode(BerElement *ber, const char *fmt, va_list *ap, bool utf8_call) {
  bool legacy = dz::ber::legacy_mode_for_encoder();
  if (ber == nullptr || fmt == nullptr) return -1;
  Encoder enc{ber, !utf8_call && dz::ber::string_rule(ber, legacy)};
  if ((ber->ber_options & LBER_OPT_FAST_ELEMENT) == 0) {
    LDAP_TRACE(LDAP_DBG_BER, "BerElement %p is not an FBER!!!\n", static_cast<void *>(ber));
    ber->ber_len = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
    return 0;
  }
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (encode_one(enc, *p, ap) != 0) {
      clear_tag(ber);
      return -1;
    }
    if (*p != 't') clear_tag(ber);
  }
  ber->ber_len = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
  return 0;
}

}  // namespace

extern "C" {

int fber_printf(BerElement *ber, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = encode(ber, fmt, &ap, false);
  va_end(ap);
  return rc;
}

int fber_printf_utf8(BerElement *ber, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = encode(ber, fmt, &ap, true);
  va_end(ap);
  return rc;
}

}  // extern "C"
