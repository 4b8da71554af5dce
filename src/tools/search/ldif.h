// Writing LDIF (RFC 2849): "name: value" lines, base64 ("name:: ...") for
// values that are not safe strings, folded at a fixed width.
#ifndef DZ_SEARCH_LDIF_H
#define DZ_SEARCH_LDIF_H

#include <cstdio>
#include <string>
#include <string_view>

namespace dz_search {

// Whether value can be written as it is (SAFE-STRING of RFC 2849, and no
// trailing space, which readers tend to lose).
bool ldif_safe(std::string_view value);

std::string base64(std::string_view bytes);

// One "name: value" or "name:: base64" line ("name:" for an empty value),
// folded at `wrap` columns (0: never), with its line end.
std::string ldif_line(std::string_view name, std::string_view value, int wrap);

// text with control characters (line ends included) made blanks, for
// comments and messages that may carry a server's text.
std::string printable(std::string_view text);
class LdifWriter {
 public:
  LdifWriter(std::FILE *out, int wrap) : out_(out), wrap_(wrap) {}
  void attribute(std::string_view name, std::string_view value);
  void comment(std::string_view text);
  void end_record();

 private:
  std::FILE *out_;
  int wrap_;
};

}  // namespace dz_search

#endif
