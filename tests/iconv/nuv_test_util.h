// Helpers of the codeset library's tests: the build tree's tables and whole
// string conversions through the C interface and through glibc's iconv.
#ifndef DZ_TESTS_NUV_TEST_UTIL_H
#define DZ_TESTS_NUV_TEST_UTIL_H

#include <iconv.h>
#include <stdlib.h>

#include <string>

#include "libiconv/codeset/nuv.h"

namespace nuvtest {

// Points NUVDIR at the tables the build wrote.
inline void use_build_tables() {
  const char *bin = getenv("DZ_BINARY_DIR");
  std::string dir = bin ? std::string(bin) + "/nuv" : std::string(DZ_NUV_BUILD_DIR);
  setenv("NUVDIR", dir.c_str(), 1);
}

struct Result {
  int rc;
  std::string out;
  size_t consumed;
};

// One call (plus the flush call when asked) into a buffer of `room` bytes.
inline Result convert(nuv_converter *c, bool to_utf8, const std::string &in, size_t room = 4096,
                      bool flush = false) {
  std::string buf(room, '\0');
  const char *ip = in.data();
  size_t il = in.size();
  char *op = buf.data();
  size_t ol = room;
  int rc = to_utf8 ? nuv_to_utf8(c, &ip, &il, &op, &ol) : nuv_from_utf8(c, &ip, &il, &op, &ol);
  if (flush && rc == 0) rc = nuv_from_utf8(c, nullptr, nullptr, &op, &ol);
  return {rc, std::string(buf.data(), static_cast<size_t>(op - buf.data())), in.size() - il};
}

// glibc's answer, or nothing (empty, ok false) when it refuses the input.
class Glibc {
 public:
  Glibc(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Glibc() {
    if (ok()) iconv_close(cd_);
  }
  Glibc(const Glibc &) = delete;
  Glibc &operator=(const Glibc &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  bool run(const std::string &in, std::string &out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[256];
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out.assign(buf, op);
    return true;
  }

 private:
  iconv_t cd_;
};

inline std::string utf8(uint32_t v) {
  std::string s;
  if (v < 0x80) {
    s += char(v);
  } else if (v < 0x800) {
    s += char(0xC0 | v >> 6);
    s += char(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    s += char(0xE0 | v >> 12);
    s += char(0x80 | ((v >> 6) & 0x3F));
    s += char(0x80 | (v & 0x3F));
  } else {
    s += char(0xF0 | v >> 18);
    s += char(0x80 | ((v >> 12) & 0x3F));
    s += char(0x80 | ((v >> 6) & 0x3F));
    s += char(0x80 | (v & 0x3F));
  }
  return s;
}

}  // namespace nuvtest

#endif
