#include "ldif.h"

namespace dz_search {

bool ldif_safe(std::string_view v) {
  if (v.empty()) return true;
  unsigned char first = static_cast<unsigned char>(v.front());
  if (first == ' ' || first == ':' || first == '<') return false;
  if (v.back() == ' ') return false;
  for (unsigned char c : v)
    if (c == 0 || c == '\n' || c == '\r' || c > 127) return false;
  return true;
}

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ldif_line(std::string_view name, std::string_view value, int wrap) {
  std::string line(name);
  if (value.empty()) {
    line += ":";
  } else if (ldif_safe(value)) {
    line += ": ";
    line += value;
  } else {
    line += ":: ";
    line += base64(value);
  }
  if (wrap <= 1 || line.size() <= static_cast<size_t>(wrap)) return line + "\n";
  // Continuation lines begin with one space, which does not count as data.
  std::string out(line, 0, static_cast<size_t>(wrap));
  out += '\n';
  for (size_t pos = static_cast<size_t>(wrap); pos < line.size(); pos += static_cast<size_t>(wrap - 1)) {
    out += ' ';
    out.append(line, pos, static_cast<size_t>(wrap - 1));
    out += '\n';
  }
  return out;
}

void LdifWriter::attribute(std::string_view name, std::string_view value) {
  std::string line = ldif_line(name, value, wrap_);
  std::fwrite(line.data(), 1, line.size(), out_);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  return out;
}

void LdifWriter::comment(std::string_view text) {
  // Texts come from the server too: a line end in one must not start a
  // line of LDIF of its own.
  std::string line = "# " + printable(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
}

void LdifWriter::end_record() { std::fputc('\n', out_); }

}  // namespace dz_search
