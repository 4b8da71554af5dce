// Helpers shared by the BER tests: hex fixtures, owned elements, exact-size
// read views and trace capture.
#ifndef DZ_TESTS_LBER_BER_TEST_UTIL_H
#define DZ_TESTS_LBER_BER_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "didizuvo/lber.h"
#include "libdebug/debug.h"
#include "liblber/ber_int.h"

namespace bertest {

using Bytes = std::vector<uint8_t>;

// "30 84 00 00" -> bytes; blanks are ignored.
inline Bytes hex(const char *text) {
  Bytes out;
  int nibbles = 0;
  unsigned v = 0;
  for (const char *p = text; *p; ++p) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    v = v << 4 | d;
    if (++nibbles == 2) {
      out.push_back(static_cast<uint8_t>(v));
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct BerFree {
  void operator()(BerElement *ber) const { fber_free(ber); }
};
using BerPtr = std::unique_ptr<BerElement, BerFree>;

// What an element holds from ber_buf to ber_ptr.
inline Bytes written(BerElement *ber) {
  struct berval *bv = nullptr;
  if (fber_flatten(ber, &bv) != 0) return {};
  Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
  ber_free_berval(bv);
  return out;
}

// An element over a copy of the bytes, made the way the library does it.
inline BerPtr reader(const Bytes &data) {
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(data.size());
  bv.bv_val = const_cast<char *>(reinterpret_cast<const char *>(data.data()));
  return BerPtr(fber_init2(&bv));
}

// An element whose data ends exactly at the end of its own heap block, so
// that AddressSanitizer sees any read at or past ber_end. The block belongs
// to the view, not to the element.
class ExactView {
 public:
  explicit ExactView(const Bytes &data)
      : block_(static_cast<char *>(std::malloc(data.empty() ? 1 : data.size()))),
        ber_(fber_alloc_sized(0)) {
    if (!data.empty()) std::memcpy(block_, data.data(), data.size());
    ber_->ber_buf = block_;
    ber_->ber_ptr = block_;
    ber_->ber_end = block_ + data.size();
  }
  ~ExactView() {
    fber_free(ber_);
    std::free(block_);
  }
  ExactView(const ExactView &) = delete;
  ExactView &operator=(const ExactView &) = delete;
  BerElement *get() const { return ber_; }
  size_t consumed() const { return static_cast<size_t>(ber_->ber_ptr - ber_->ber_buf); }
  size_t left() const { return static_cast<size_t>(ber_->ber_end - ber_->ber_ptr); }

 private:
  char *block_;
  BerElement *ber_;
};

// Sends all trace output to a temporary file while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    char name[] = "/tmp/dz_lber_traceXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    ldap_debug_set_file(path_.c_str());
    ldap_debug_set_mask(0xFFFFu);
  }
  ~TraceCapture() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
    std::remove(path_.c_str());
  }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;
  std::string text() const {
    ldap_debug_set_file("stderr");  // flushes and closes the file
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    ldap_debug_set_file(path_.c_str());
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace bertest

#endif
