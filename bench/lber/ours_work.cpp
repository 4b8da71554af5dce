// The benchmarked work done with our codec, the way the library does it.
#include <cstdlib>
#include <cstring>

#include "bench_work.h"
#include "didizuvo/lber.h"
#include "liblber/ber_int.h"

namespace berbench {

const SearchRequest &search_request() {
  // One static request serves both codecs, so they encode the same values.
  static const SearchRequest r = {
      2, "ou=People,dc=example,dc=com", 2, 0, 2, 30, 0,
      {"objectClass", "uid"}, {"person", "ann"}, {"cn", "mail", "kvoAuthID", nullptr}};
  return r;
}

size_t ours_encode_search(const SearchRequest &r) {
  BerElement *ber = fber_alloc();
  if (ber == nullptr) return 0;
  size_t size = 0;
  // The three calls build one message: the two sequences opened here stay open until the last two
  // braces of the third call. The lengths are cast because variadic arguments are not converted to
  // the type the format reads.
  if (fber_printf(ber, "{it{seeiib", r.msgid, 0x63u, r.base, r.scope, r.deref, r.size_limit, r.time_limit,
                  r.attrs_only) == 0 &&
      fber_printf(ber, "t{t{so}t{so}}", 0xA0u, 0xA3u, r.filter_type[0], r.filter_value[0],
                  static_cast<ber_len_t>(std::strlen(r.filter_value[0])), 0xA3u, r.filter_type[1],
                  r.filter_value[1], static_cast<ber_len_t>(std::strlen(r.filter_value[1]))) == 0 &&
      fber_printf(ber, "{v}}}", r.attrs) == 0)
    size = ber->ber_len;
  fber_free(ber);
  return size;
}

size_t ours_decode_entry(const std::vector<uint8_t> &pdu) {
  struct berval in = {static_cast<ber_len_t>(pdu.size()),
                      const_cast<char *>(reinterpret_cast<const char *>(pdu.data()))};
  BerElement *ber = fber_init2(&in);
  if (ber == nullptr) return 0;
  size_t seen = 0;
  ber_int_t msgid;
  ber_tag_t op;
  char *dn = nullptr;
  ber_len_t len;
  if (fber_scanf(ber, "{it{a", &msgid, &op, &dn) != LBER_ERROR && fber_skip_tag(ber, &len) == LBER_SEQUENCE) {
    // The DN counts as 1, so an entry without attributes still differs from a failure.
    seen += 1;
    free(dn);
    // fber_skip_tag has stepped into the attribute list and left its length in len; the loop stops
    // at that end.
    const char *end = ber->ber_ptr + len;
    while (ber->ber_ptr < end) {
      // Both start as null so that the clean-up after a failed scan frees only what the scan had
      // filled in.
      char *type = nullptr;
      struct berval **vals = nullptr;
      if (fber_scanf(ber, "{a[V]}", &type, &vals) == LBER_ERROR) {
        free(type);
        ber_free_berval_array(vals);
        seen = 0;
        break;
      }
      for (struct berval **p = vals; p && *p; ++p) seen += (*p)->bv_len;
      free(type);
      ber_free_berval_array(vals);
    }
  }
  fber_free(ber);
  return seen;
}

}  // namespace berbench
