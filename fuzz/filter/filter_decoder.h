// An RFC 4511 Filter decoder of the harness's own, written from the ASN.1
// and sharing nothing with the library's codec: the check that what the
// filter encoder writes is one Filter and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dz::fuzz {

struct FilterNode {
  uint8_t tag = 0;  // the CHOICE's context tag, e.g. 0xA3 equalityMatch
  std::string attr;  // AttributeDescription (extensibleMatch: type, maybe empty)
  std::string value;  // assertion value (extensibleMatch: matchValue)
  std::string rule;  // extensibleMatch: matchingRule, maybe empty
  bool has_rule = false, has_type = false, dn_attributes = false;
  std::vector<std::pair<uint8_t, std::string>> pieces;  // substrings: 0x80 / 0x81 / 0x82
  std::vector<FilterNode> children;  // and, or: any number; not: one
};

// Decodes bytes as exactly one Filter. On failure returns false with the
// reason in *why.
bool decode_filter(const std::string &bytes, FilterNode *out, std::string *why);

// The filter as RFC 4515 text that the encoder reads back into the same
// Filter: every value byte written as \XX. Empty when the tree holds a part
// that has no such text (a description with characters outside
// [A-Za-z0-9;.-], a substrings item without pieces).
std::string canonical_text(const FilterNode &node);

std::string hex(const std::string &bytes);

}  // namespace dz::fuzz
