// The PDU dumps of the trace, with password values and bind credentials
// masked. The codec dumps what it decodes and the stream I/O what it moves,
// so this file goes with both.
#include "liblber/fber_dump.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libdebug/debug.h"
#include "liblber/ber_password_attrs.h"

namespace {

bool trace_on() { return LDAP_TRACE_ON() && (ldap_debug_get_mask() & ldap_debug_level_bits(LDAP_DBG_BER)); }

/* ---- masking ---- */

struct Tlv {
  unsigned char tag;
  const unsigned char *content;  // clamped to the buffer
  size_t len;                    // bytes of content present in the buffer
  const unsigned char *next;     // after the element (or the buffer's end)
};

// Reads a TLV header at p; a content running past end is cut at end (a
// dump may show part of a PDU only). False for a header we cannot read.
bool read_tlv(const unsigned char *p, const unsigned char *end, Tlv *t) {
  if (p >= end || end - p < 2) return false;
  t->tag = p[0];
  if ((t->tag & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) return false;
  size_t len = p[1];
  const unsigned char *q = p + 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || static_cast<size_t>(end - q) < n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | q[i];
    q += n;
  }
  size_t avail = static_cast<size_t>(end - q);
  t->content = q;
  t->len = len < avail ? len : avail;
  t->next = q + t->len;
  return true;
}

void blot(const unsigned char *content, size_t len) {
  std::memset(const_cast<unsigned char *>(content), 'x', len);
}

void blot_each_inner(const Tlv &outer) {
  const unsigned char *p = outer.content;
  const unsigned char *end = outer.content + outer.len;
  Tlv in;
  while (read_tlv(p, end, &in)) {
    blot(in.content, in.len);
    p = in.next;
  }
}

// The value of an extended request [1] or response [11]: opaque bytes
// that may be a password (a password change, a generated password).
void mask_extended_value(const Tlv &op) {
  const unsigned char value_tag = op.tag == 0x77 ? 0x81 : 0x8B;
  const unsigned char *p = op.content;
  const unsigned char *end = op.content + op.len;
  Tlv in;
  while (read_tlv(p, end, &in)) {
    if (in.tag == value_tag) blot(in.content, in.len);
    p = in.next;
  }
}

// Credentials of a bind request, or the value of an extended operation,
// when the bytes begin with an LDAPMessage
// (with or without its outer header) carrying one.
void mask_bind_request(unsigned char *bytes, size_t len) {
  const unsigned char *p = bytes;
  const unsigned char *end = bytes + len;
  Tlv t;
  if (!read_tlv(p, end, &t)) return;
  if (t.tag == LBER_SEQUENCE) {
    p = t.content;
    end = t.content + t.len;
    if (!read_tlv(p, end, &t)) return;
  }
  if (t.tag != LBER_INTEGER) return;  // message ID
  Tlv op;
  if (!read_tlv(t.next, end, &op)) return;
  if (op.tag == 0x77 || op.tag == 0x78) {
    mask_extended_value(op);
    return;
  }
  if (op.tag != 0x60) return;
  const unsigned char *oend = op.content + op.len;
  Tlv version, name, auth;
  if (!read_tlv(op.content, oend, &version) || version.tag != LBER_INTEGER) return;
  if (!read_tlv(version.next, oend, &name) || name.tag != LBER_OCTETSTRING) return;
  if (!read_tlv(name.next, oend, &auth)) return;
  if (auth.tag == 0x80) {  // simple
    blot(auth.content, auth.len);
  } else if (auth.tag == 0xA3) {  // SASL: the mechanism stays readable
    Tlv mech, cred;
    const unsigned char *aend = auth.content + auth.len;
    if (read_tlv(auth.content, aend, &mech) && read_tlv(mech.next, aend, &cred) && cred.tag == LBER_OCTETSTRING)
      blot(cred.content, cred.len);
  }
}

// The content length of a header of `tag` that ends just before `at`, in
// any of its forms (one length octet, or 0x81 to 0x84 and that many), or
// SIZE_MAX. `form` picks the form: 0 short, 1 to 4 long.
size_t header_length_before(const unsigned char *bytes, size_t at, size_t form, unsigned char tag,
                            size_t *start) {
  if (form == 0) {
    if (at < 2 || bytes[at - 2] != tag || bytes[at - 1] >= 0x80) return SIZE_MAX;
    *start = at - 2;
    return bytes[at - 1];
  }
  if (at < form + 2 || bytes[at - form - 2] != tag || bytes[at - form - 1] != (0x80 | form)) return SIZE_MAX;
  size_t len = 0;
  for (size_t k = form; k > 0; k--) len = (len << 8) | bytes[at - k];
  *start = at - form - 2;
  return len;
}

// An assertion (equality, >=, <=, approximate) whose contents begin at h.
bool inside_assertion(const unsigned char *bytes, size_t h) {
  size_t start = 0;
  for (unsigned char tag : {0xA3, 0xA5, 0xA6, 0xA8})
    for (size_t form = 0; form <= 4; form++)
      if (header_length_before(bytes, h, form, tag, &start) != SIZE_MAX) return true;
  return false;
}

// The values that follow a password attribute's name, whose TLV (tag
// name_tag) starts at h and ends at after: a value set (entries, add,
// modify), substrings, the value of an assertion, or of an extensible match.
void mask_values_after(unsigned char *bytes, size_t len, unsigned char name_tag, size_t h, size_t after) {
  Tlv next;
  if (!read_tlv(bytes + after, bytes + len, &next)) return;
  if (name_tag == LBER_OCTETSTRING) {
    if (next.tag == LBER_SET || next.tag == LBER_SEQUENCE)
      blot_each_inner(next);
    else if (next.tag == LBER_OCTETSTRING && inside_assertion(bytes, h))
      blot(next.content, next.len);
  } else if (next.tag == 0x83) {  // the type of an extensible match, then its value
    blot(next.content, next.len);
  }
}

// Every octet string (or extensible-match type) that holds the name of a
// password attribute, whatever the form of its length, is followed by the
// values to hide.
void mask_password_values(unsigned char *bytes, size_t len) {
  constexpr size_t kLongestName = 4096;  // options included
  for (size_t i = 2; i < len; i++) {
    for (unsigned char tag : {static_cast<unsigned char>(LBER_OCTETSTRING), static_cast<unsigned char>(0x82)}) {
      for (size_t form = 0; form <= 4; form++) {
        size_t h = 0;
        size_t name_len = header_length_before(bytes, i, form, tag, &h);
        if (name_len == SIZE_MAX || name_len == 0 || name_len > kLongestName || name_len > len - i) continue;
        std::string_view name(reinterpret_cast<const char *>(bytes + i), name_len);
        if (dz::ber::is_password_attribute(name)) mask_values_after(bytes, len, tag, h, i + name_len);
      }
    }
  }
}

void dump_masked_copy(const char *bytes, size_t len, size_t from) {
  if (!trace_on() || bytes == nullptr || from > len) return;
  auto *copy = static_cast<unsigned char *>(std::malloc(len + 1));
  if (copy == nullptr) return;
  if (len != 0) std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  fber_mask_secrets(copy, len);
  size_t shown = len - from;
  if (shown > INT32_MAX) shown = INT32_MAX;
  ldap_debug_dump(copy + from, static_cast<int32_t>(shown), nullptr);
  std::free(copy);
}

void dump_body(BerElement *ber, int direction) {
  const char *from;
  const char *to;
  if (direction == 1) {
    from = ber->ber_ptr;
    to = ber->ber_end;
  } else {
    from = ber->ber_buf;
    to = ber->ber_ptr;
  }
  long len = (from != nullptr && to != nullptr && to > from) ? static_cast<long>(to - from) : 0;
  LDAP_TRACE(LDAP_DBG_BER, "          current len=%ld, contents:\n", len);
  if (len > 0) dump_masked_copy(from, static_cast<size_t>(len), 0);
}

}  // namespace

extern "C" {

bool fber_trace_on(void) { return trace_on(); }

void fber_dump_masked(const char *bytes, size_t len, size_t from) { dump_masked_copy(bytes, len, from); }

void fber_mask_secrets(unsigned char *bytes, size_t len) {
  if (bytes == nullptr || len == 0) return;
  mask_bind_request(bytes, len);
  mask_password_values(bytes, len);
}

void fber_dump(BerElement *ber, int direction) {
  if (ber == nullptr) return;
  LDAP_TRACE(LDAP_DBG_BER, "fber_dump: buf=%p ptr=%p end=%p\n", static_cast<void *>(ber->ber_buf),
             static_cast<void *>(ber->ber_ptr), static_cast<void *>(ber->ber_end));
  dump_body(ber, direction);
}

void fber_dump_with_fd(BerElement *ber, int direction, int sd) {
  if (ber == nullptr) return;
  LDAP_TRACE(LDAP_DBG_BER, "fber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n", static_cast<void *>(ber->ber_buf),
             static_cast<void *>(ber->ber_ptr), static_cast<void *>(ber->ber_end), sd);
  dump_body(ber, direction);
}

}  // extern "C"
