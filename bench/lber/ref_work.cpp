// The benchmarked work done with OpenLDAP's liblber; sees only <lber.h>.
#include <lber.h>

#include <string>

#include "bench_work.h"

namespace berbench {

size_t ref_encode_search(const SearchRequest &r) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return 0;
  size_t size = 0;
  // ber_printf reports failure as -1, where fber_printf is tested for 0. The tags are cast because
  // "t" reads a ber_tag_t, which is wider than int on 64-bit systems.
  if (ber_printf(ber, "{it{seeiib", r.msgid, static_cast<ber_tag_t>(0x63), r.base, r.scope, r.deref,
                 r.size_limit, r.time_limit, r.attrs_only) != -1 &&
      ber_printf(ber, "t{t{so}t{so}}", static_cast<ber_tag_t>(0xA0), static_cast<ber_tag_t>(0xA3),
                 r.filter_type[0], r.filter_value[0], static_cast<ber_len_t>(std::char_traits<char>::length(r.filter_value[0])),
                 static_cast<ber_tag_t>(0xA3), r.filter_type[1], r.filter_value[1],
                 static_cast<ber_len_t>(std::char_traits<char>::length(r.filter_value[1]))) != -1 &&
      ber_printf(ber, "{v}}}", r.attrs) != -1) {
    struct berval bv;
    // With 0 as last argument nothing is copied: bv points into ber and is valid only until
    // ber_free. The call fails if a sequence is still open.
    if (ber_flatten2(ber, &bv, 0) == 0) size = bv.bv_len;
  }
  ber_free(ber, 1);
  return size;
}

size_t ref_decode_entry(const std::vector<uint8_t> &pdu) {
  struct berval in = {pdu.size(), const_cast<char *>(reinterpret_cast<const char *>(pdu.data()))};
  // ber_init copies the bytes into the new element, so that copy is part of the decoding time.
  BerElement *ber = ber_init(&in);
  if (ber == nullptr) return 0;
  size_t seen = 0;
  ber_int_t msgid;
  ber_tag_t op;
  char *dn = nullptr;
  ber_len_t len;
  char *last;
  if (ber_scanf(ber, "{it{a", &msgid, &op, &dn) != LBER_ERROR) {
    // Starts from 1 for the DN, as ours_decode_entry does, so the two counts can be compared. The
    // entry from entry_pdu has 30 values of 22 bytes ("value 0.0 of the entry"), which gives 661.
    seen += 1;
    ber_memfree(dn);
    // Peeking leaves the tag unread, because ber_first_element has to read it itself to enter the
    // sequence and set last to its end.
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == LBER_SEQUENCE) {
      for (tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT; tag = ber_next_element(ber, &len, last)) {
        char *type = nullptr;
        struct berval **vals = nullptr;
        if (ber_scanf(ber, "{a[V]}", &type, &vals) == LBER_ERROR) {
          seen = 0;
          break;
        }
        for (struct berval **p = vals; p && *p; ++p) seen += (*p)->bv_len;
        ber_memfree(type);
        ber_bvecfree(vals);
      }
    }
  }
  ber_free(ber, 1);
  return seen;
}

// The entry is made here, in the minimal-length form a server sends.
std::vector<uint8_t> entry_pdu() {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::vector<uint8_t> out;
  if (ber == nullptr) return out;
  // Three sequences are left open here, for the message, the operation and the attribute list; the
  // closing call after the loop ends all three.
  ber_printf(ber, "{it{s{", 7, static_cast<ber_tag_t>(0x64), "cn=Ann Example,ou=People,dc=example,dc=com");
  std::string values[3];
  for (int a = 0; a < 10; ++a) {
    std::string type = "attribute" + std::to_string(a);
    for (int v = 0; v < 3; ++v) values[v] = "value " + std::to_string(a) + "." + std::to_string(v) + " of the entry";
    // The "v" format takes a null-terminated array of strings, hence the fourth element.
    char *vals[] = {values[0].data(), values[1].data(), values[2].data(), nullptr};
    ber_printf(ber, "{s[v]}", type.c_str(), vals);
  }
  ber_printf(ber, "}}}");
  struct berval bv;
  // The bytes are copied out before ber_free releases the buffer they lie in; if flattening fails,
  // the vector stays empty.
  if (ber_flatten2(ber, &bv, 0) == 0) out.assign(bv.bv_val, bv.bv_val + bv.bv_len);
  ber_free(ber, 1);
  return out;
}

}  // namespace berbench
