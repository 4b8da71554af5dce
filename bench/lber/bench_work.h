// The benchmarked work, described with standard types only so that our
// codec and OpenLDAP's liblber (whose type names clash with ours) can each
// do it in a translation unit of their own.
#ifndef DZ_BENCH_LBER_BENCH_WORK_H
#define DZ_BENCH_LBER_BENCH_WORK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace berbench {

// The search request the plug-in sends for a user lookup.
struct SearchRequest {
  int msgid;
  const char *base;
  int scope, deref, size_limit, time_limit, attrs_only;
  const char *filter_type[2];
  const char *filter_value[2];
  const char *attrs[4];  // NULL-terminated
};

const SearchRequest &search_request();

// A search entry of 10 attributes of 3 values each, as a server sends it.
std::vector<uint8_t> entry_pdu();

// Each returns the encoded size, or 0 on failure.
size_t ours_encode_search(const SearchRequest &r);
size_t ref_encode_search(const SearchRequest &r);

// Each decodes the DN, every attribute type and every value, and returns
// the number of value bytes seen (0 on failure).
size_t ours_decode_entry(const std::vector<uint8_t> &pdu);
size_t ref_decode_entry(const std::vector<uint8_t> &pdu);

}  // namespace berbench

#endif
