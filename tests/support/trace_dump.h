// Reading the trace's hex dumps back: the hex and the ASCII columns of every
// dump line, each joined, so that a value that wraps from one dump line to
// the next is still found.
#ifndef DZ_TEST_TRACE_DUMP_H
#define DZ_TEST_TRACE_DUMP_H

#include <string>

namespace dz::test {

struct DumpColumns {
  std::string hex;
  std::string ascii;
};

inline DumpColumns dump_columns(const std::string& trace) {
  DumpColumns out;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    size_t a = line.find('|');
    if (a == std::string::npos || line.size() < a + 6 || line[a + 5] != '|') continue;
    size_t third = line.find('|', a + 6);
    size_t last = line.rfind('|');
    if (third == std::string::npos || last <= third) continue;
    for (char c : line.substr(a + 6, third - a - 6))
      if (c != ' ') out.hex += c;
    std::string ascii = line.substr(third + 1, last - third - 1);
    while (!ascii.empty() && ascii.back() == ' ') ascii.pop_back();
    out.ascii += ascii;
  }
  return out;
}

}  // namespace dz::test

#endif
