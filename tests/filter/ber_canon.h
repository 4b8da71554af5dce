// BER helpers for the operation tests: re-encoding with minimal definite
// lengths, so that two encodings of the same structure compare equal
// whatever length forms they chose, and picking elements out of a PDU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap_pdu.h"

namespace dz::test::ber {

struct Element {
  uint8_t tag = 0;
  std::string_view content;
};

// The elements that follow one another in `in`; nothing when it is not a
// run of whole, definite-length, single-byte-tag elements.
inline std::optional<std::vector<Element>> split(std::string_view in) {
  std::vector<Element> out;
  while (!in.empty()) {
    pdu::Header h;
    if (pdu::parse_header(in, 1u << 24, h) != pdu::Parse::ok || h.total() > in.size()) return std::nullopt;
    out.push_back({h.tag, in.substr(h.header_length, h.content_length)});
    in.remove_prefix(h.total());
  }
  return out;
}

inline std::optional<std::string> canonical(std::string_view in) {
  auto elements = split(in);
  if (!elements) return std::nullopt;
  std::string out;
  for (const Element& e : *elements) {
    if (e.tag & 0x20) {
      auto inner = canonical(e.content);
      if (!inner) return std::nullopt;
      out += pdu::tlv(e.tag, *inner);
    } else {
      out += pdu::tlv(e.tag, e.content);
    }
  }
  return out;
}

// The contents of the constructed element at the start of `in`.
inline std::optional<std::vector<Element>> children(std::string_view in) {
  auto top = split(in);
  if (!top || top->size() != 1) return std::nullopt;
  return split(top->front().content);
}

// The Filter of a SearchRequest PDU, canonical.
inline std::optional<std::string> search_filter(std::string_view pdu) {
  auto msg = children(pdu);
  if (!msg || msg->size() < 2 || (*msg)[1].tag != pdu::kSearchRequest) return std::nullopt;
  auto fields = split((*msg)[1].content);
  if (!fields || fields->size() < 8) return std::nullopt;
  const Element& f = (*fields)[6];
  return canonical(pdu::tlv(f.tag, f.content));
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace dz::test::ber
