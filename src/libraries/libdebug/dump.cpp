// Hex dumps of the trace: framed lines of offsets, bytes and characters.
#include <cstring>

#include "libdebug/debug_internal.h"

namespace dz::debug {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// One output line being built: blanks with a NUL after the last column.
struct Line {
  char text[kDumpLineWidth + 1];

  Line() {
    std::memset(text, ' ', kDumpLineWidth);
    text[kDumpLineWidth] = '\0';
  }
  void put(size_t column, const char *s) { std::memcpy(text + column, s, std::strlen(s)); }
  void hex(size_t column, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      text[column++] = kHex[(value >> (4 * i)) & 0xF];
    }
  }
};

Line border() {
  Line l;
  std::memset(l.text, '-', kDumpLineWidth);
  l.text[0] = '+';
  l.text[kDumpLineWidth - 1] = '+';
  return l;
}

Line framed() {
  Line l;
  l.text[0] = '|';
  l.text[kDumpLineWidth - 1] = '|';
  return l;
}

Line title_line(const char *title) {
  Line l = framed();
  size_t len = std::strlen(title);
  if (len > kDumpLineWidth - 2) len = kDumpLineWidth - 2;
  std::memcpy(l.text + (kDumpLineWidth - 2 - len) / 2 + 1, title, len);
  return l;
}

Line header_line(uintptr_t address, int32_t length) {
  Line l = framed();
  l.put(1, "OSet");
  l.text[5] = '|';
  l.put(7, "Address = ");
  l.hex(17, static_cast<uint32_t>(address), 8);
  l.put(27, "Length = ");
  l.hex(36, static_cast<uint32_t>(length) & 0xFFFF, 4);
  l.text[41] = '|';
  l.put(47, "ASCII");
  return l;
}

// '^' is shown as '.' too: it would read as a control-character marker.
char shown_char(unsigned char c) { return (c >= 0x20 && c <= 0x7E && c != '^') ? static_cast<char>(c) : '.'; }

Line data_line(uint32_t offset, const unsigned char *bytes, size_t count) {
  Line l = framed();
  l.hex(1, offset, 4);
  l.text[5] = '|';
  l.text[41] = '|';
  for (size_t i = 0; i < count; ++i) {
    size_t column = 6 + 2 * i + i / 4;  // a blank between groups of four
    l.hex(column, bytes[i], 2);
    l.text[42 + i] = shown_char(bytes[i]);
  }
  return l;
}

}  // namespace

void for_each_dump_line(uintptr_t shown_address, const unsigned char *bytes, int32_t length,
                        const char *title, const std::function<void(const char *)> &emit) {
  if (title != nullptr && *title != '\0') {
    emit(border().text);
    emit(title_line(title).text);
  }
  emit(border().text);
  emit(header_line(shown_address, length).text);
  emit(border().text);

  // Only the low 16 bits count, read as signed: never more than 32767 bytes.
  const auto count = static_cast<int16_t>(static_cast<uint32_t>(length) & 0xFFFF);
  if (bytes == nullptr || count <= 0) return;
  for (int32_t offset = 0; offset < count; offset += 16) {
    size_t n = count - offset < 16 ? static_cast<size_t>(count - offset) : 16;
    emit(data_line(static_cast<uint32_t>(offset), bytes + offset, n).text);
  }
  emit(border().text);
}

}  // namespace dz::debug
