// Helpers shared by the DN and URL tests.
#ifndef DZ_TESTS_DN_DNURL_TEST_UTIL_H
#define DZ_TESTS_DN_DNURL_TEST_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libdebug/debug.h"

namespace dz::test {

// Takes a malloc'd NULL-terminated string array (or NULL) and frees it the
// way ldap_value_free does.
inline std::optional<std::vector<std::string>> take_strings(char **array) {
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (char **p = array; *p != nullptr; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(array);
  return out;
}

inline std::optional<std::string> take_string(char *text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

// Sends the trace to a file of its own for the life of the object, with the
// given levels enabled; text() returns what was written.
class TraceCapture {
 public:
  explicit TraceCapture(std::initializer_list<uint32_t> levels) {
    ldap_debug_init();
    char name[] = "/tmp/dnurl-trace-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    ldap_debug_set_file(path_.c_str());
    uint32_t mask = 0;
    for (uint32_t level : levels) mask |= ldap_debug_level_bits(level);
    ldap_debug_set_mask(mask);
  }
  ~TraceCapture() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
    unlink(path_.c_str());
  }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
};

}  // namespace dz::test

#endif
