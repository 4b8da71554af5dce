// Writing LDIF (RFC 2849): "name: value" lines, base64 ("name:: ...") for
// values that are not safe strings, folded at a fixed width.
#ifndef DZ_SEARCH_LDIF_H
#define DZ_SEARCH_LDIF_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace dz_search {

// Whether value can be written as it is: printable ASCII only (a SAFE-STRING
// of RFC 2849 without control characters, which a terminal would act on),
// no leading space, colon or '<', and no trailing space, which readers tend
// to lose. Anything else, UTF-8 included, goes in base64, as ldapsearch
// writes it.
bool ldif_safe(std::string_view value);

// Attributes whose values are always written in base64: userPassword (also
// with options, and as 2.5.4.35), so that a password is not read over a
// shoulder, and any with the binary option.
bool always_base64(std::string_view name);

// Whether name can start an LDIF line as an attribute description: a name
// (a letter, then letters, digits, '-' or '_') or a numeric OID, then
// options of letters, digits, '-' or '_' after ';'; not "dn" (any case),
// which is the record's own DN line.
bool valid_attribute_description(std::string_view name);

std::string base64(std::string_view bytes);

// One "name: value" or "name:: base64" line ("name:" for an empty value),
// folded at `wrap` columns (0: never), with its line end. name must be a
// valid attribute description (or "dn").
std::string ldif_line(std::string_view name, std::string_view value, int wrap);

// text with control characters (line ends included) made blanks, for
// comments and messages that may carry a server's text.
std::string printable(std::string_view text);

// text between double quotes, C-style escapes for '"', '\' and every byte
// that is not printable ASCII, cut after `limit` bytes of text ("..."
// follows then): a server's bytes shown in a comment or a message.
std::string quoted(std::string_view text, size_t limit = 200);

class LdifWriter {
 public:
  // comments false: comment() writes nothing (-LLL).
  LdifWriter(std::FILE *out, int wrap, bool comments = true) : out_(out), wrap_(wrap), comments_(comments) {}
  bool comments() const { return comments_; }
  void version();
  void dn(std::string_view dn);
  // False, and nothing written, when name is not a valid attribute
  // description: a server's type must not make a line of its own.
  bool attribute(std::string_view name, std::string_view value);
  void comment(std::string_view text);
  void end_record();

 private:
  void put(const std::string &text);

  std::FILE *out_;
  int wrap_;
  bool comments_;
};

}  // namespace dz_search

#endif
