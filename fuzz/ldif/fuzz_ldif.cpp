// libFuzzer target: dz-search's LDIF writer with what a server may send as
// DNs, attribute types, values and texts.
//
// The input is a run of calls (a DN first, as dz-search writes it, then
// attributes, comments and record ends) and a fold width. The output of
// each call is read back on its own:
//   - an attribute with a valid description (RFC 4512) is one logical line
//     "name:", "name: value" or "name:: base64" (continuations start with a
//     space, no physical line is longer than the width), and it gives back
//     exactly the value's bytes; a value written as it is is a SAFE-STRING
//     of RFC 2849, valid UTF-8 and without a trailing space;
//   - a comment is lines starting with "#" (continuations with a space);
//   - a record end is one empty line.
// An attribute type that is not a valid description never makes a line of
// its own: the writer refuses it and writes nothing (dz-search then shows
// it in an escaped comment, or with -LLL in a note on standard error), or
// at most comment lines. The descriptions are those the writer documents:
// RFC 4512's, with '_' in names and options and numeric OIDs read arc by
// arc as digits (ldif.h), but never "dn", which would plant a DN line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ldif.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view in, std::string_view out) {
  std::string in_hex, out_text(out);
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : in) {
    in_hex += digits[c >> 4];
    in_hex += digits[c & 15];
  }
  std::fprintf(stderr, "fuzz_ldif: %s\n  input (hex): %s\n  output:\n%s\n", what, in_hex.c_str(), out_text.c_str());
  __builtin_trap();
}

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_keychar(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }

// descr or numericoid, then ";option"s (RFC 4512 2.5), as the writer reads
// them (see the top).
bool valid_description(std::string_view s) {
  size_t semi = s.find(';');
  std::string_view type = s.substr(0, semi);
  bool ok = false;
  if (!type.empty() && is_alpha(static_cast<unsigned char>(type[0]))) {
    ok = true;
    for (unsigned char c : type) ok = ok && is_keychar(c);
  } else if (!type.empty()) {
    ok = true;
    size_t start = 0;
    for (;;) {
      size_t dot = type.find('.', start);
      std::string_view n = type.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (n.empty()) ok = false;
      for (unsigned char c : n) ok = ok && is_digit(c);
      if (dot == std::string_view::npos || !ok) break;
      start = dot + 1;
    }
  }
  while (ok && semi != std::string_view::npos) {
    size_t next = s.find(';', semi + 1);
    std::string_view opt = s.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    if (opt.empty()) ok = false;
    for (unsigned char c : opt) ok = ok && is_keychar(c);
    semi = next;
  }
  return ok;
}

// "dn:" in any case is a record's DN line, never an attribute's.
bool is_dn(std::string_view s) {
  return s.size() == 2 && (s[0] == 'd' || s[0] == 'D') && (s[1] == 'n' || s[1] == 'N');
}

bool valid_utf8(std::string_view s) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// SAFE-STRING of RFC 2849 widened to UTF-8, and no trailing space.
bool safe_plain(std::string_view v) {
  if (v.empty()) return true;
  unsigned char first = static_cast<unsigned char>(v.front());
  if (first == ' ' || first == ':' || first == '<' || v.back() == ' ') return false;
  for (unsigned char c : v)
    if (c == 0 || c == '\n' || c == '\r') return false;
  return valid_utf8(v);
}

bool unbase64(std::string_view in, std::string *out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return false;
      }
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

std::vector<std::string_view> lines_of(std::string_view out, std::string_view in) {
  if (out.empty() || out.back() != '\n') fail("output does not end a line", in, out);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  for (std::string_view l : lines)
    if (l.find('\r') != std::string_view::npos) fail("a carriage return inside a line", in, out);
  return lines;
}

void check_comment_lines(std::string_view out, std::string_view in) {
  std::vector<std::string_view> lines = lines_of(out, in);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    bool ok = !l.empty() && (l[0] == '#' || (i > 0 && l[0] == ' '));
    if (!ok) fail("a comment wrote a line that is not a comment", in, out);
  }
}

void check_attribute(std::string_view name, std::string_view value, int wrap, std::string_view out,
                     std::string_view in) {
  std::vector<std::string_view> lines = lines_of(out, in);
  std::string logical;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (wrap > 1 && l.size() > static_cast<size_t>(wrap)) fail("a line longer than the fold width", in, out);
    if (i == 0) {
      logical.assign(l);
    } else {
      if (l.empty() || l[0] != ' ') fail("a line of an attribute that is not a continuation", in, out);
      logical.append(l.substr(1));
    }
  }
  std::string_view rest = logical;
  if (rest.substr(0, name.size()) != name || rest.size() <= name.size() || rest[name.size()] != ':')
    fail("an attribute line does not start with its name", in, out);
  rest.remove_prefix(name.size() + 1);
  std::string got;
  if (rest.empty()) {
    got.clear();
  } else if (rest[0] == ':') {
    if (rest.size() < 2 || rest[1] != ' ' || !unbase64(rest.substr(2), &got)) fail("bad base64 value", in, out);
  } else {
    if (rest[0] != ' ') fail("no space after the colon", in, out);
    got.assign(rest.substr(1));
    if (!safe_plain(got)) fail("an unsafe value written as it is", in, out);
  }
  if (got != value) fail("the value read back differs", in, out);
}

class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &len_)) {
    if (file_ == nullptr) std::abort();
  }
  ~Capture() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  std::FILE *file() { return file_; }
  std::string_view text() {
    std::fflush(file_);
    return std::string_view(buf_, len_);
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  std::FILE *file_;
};

void check_helpers(std::string_view bytes, std::string_view in) {
  std::string shown = dz_search::printable(bytes);
  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7F) fail("printable left a control character", in, shown);
  if (dz_search::ldif_safe(bytes) && !safe_plain(bytes)) fail("ldif_safe accepts an unsafe value", in, bytes);
  std::string back;
  if (!unbase64(dz_search::base64(bytes), &back) || back != bytes) fail("base64 does not read back", in, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  FuzzedDataProvider p(data, size);
  static const int kWidths[] = {0, 1, 2, 3, 10, 76, 79, 200};
  int wrap = kWidths[p.ConsumeIntegralInRange<size_t>(0, std::size(kWidths) - 1)];
  bool first = true;
  for (int calls = 0; calls < 64 && (first || p.remaining_bytes() > 0); ++calls) {
    int kind = first ? 0 : p.ConsumeIntegralInRange<int>(0, 3);
    Capture out;
    dz_search::LdifWriter writer(out.file(), wrap);
    if (kind == 0 || kind == 1) {
      std::string name = first ? "dn" : p.ConsumeRandomLengthString(40);
      std::string value = p.ConsumeRandomLengthString(300);
      check_helpers(value, in);
      if (first) {
        writer.dn(value);
        check_attribute(name, value, wrap, out.text(), in);
      } else {
        bool valid = valid_description(name) && !is_dn(name);
        if (writer.attribute(name, value) != valid)
          fail(valid ? "a valid description refused" : "an invalid type taken", in, out.text());
        if (valid)
          check_attribute(name, value, wrap, out.text(), in);
        else if (!out.text().empty())
          check_comment_lines(out.text(), in);
      }
    } else if (kind == 2) {
      std::string text = p.ConsumeRandomLengthString(200);
      writer.comment(text);
      check_comment_lines(out.text(), in);
    } else {
      writer.end_record();
      if (out.text() != "\n") fail("a record end that is not one empty line", in, out.text());
    }
    first = false;
  }
  return 0;
}
