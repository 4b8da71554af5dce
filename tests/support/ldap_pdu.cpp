/*
 * Encodes LDAP messages as byte strings and reads a few fields back out of them. Encoding runs
 * from the inside out: content is finished first, tlv() then puts its tag and length in front, and
 * message() adds the message ID and the outer SEQUENCE last, since a length can't be written
 * before its content is known. Reading goes the other way, with parse_header() applied to one
 * slice of the buffer after another. The functions share no state, so they can be called in
 * whatever order a test needs.
 */
#include "ldap_pdu.h"

namespace dz::test::pdu {

// Below 128 the length is its own single byte. Above that, a first byte of 0x80 plus the number of
// length bytes is followed by the length, high byte first: 300 becomes 82 01 2c.
std::string length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string tlv(uint8_t tag, std::string_view content) {
  return std::string(1, static_cast<char>(tag)) + length(content.size()) + std::string(content);
}

// Lays out the full width of the long, high byte first, then trims it. 128 becomes 02 02 00 80:
// the zero byte has to stay, because 80 alone would read as -128. -1 shrinks to 02 01 ff.
std::string integer(long value, uint8_t tag) {
  std::string bytes;
  for (int shift = (static_cast<int>(sizeof(long)) - 1) * 8; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((static_cast<unsigned long>(value) >> shift) & 0xff));
  }
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  size_t i = 0;
  // Stops before the last byte, so 0 still encodes as one content byte (02 01 00) and not as an
  // empty INTEGER.
  while (i + 1 < bytes.size()) {
    auto b = static_cast<uint8_t>(bytes[i]);
    auto next = static_cast<uint8_t>(bytes[i + 1]);
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xff && (next & 0x80))) {
      ++i;
    } else {
      break;
    }
  }
  return tlv(tag, bytes.substr(i));
}

std::string enumerated(long value) { return integer(value, 0x0a); }

std::string octets(std::string_view value, uint8_t tag) { return tlv(tag, value); }

std::string sequence(std::string_view content, uint8_t tag) { return tlv(tag, content); }

std::string message(int message_id, std::string_view protocol_op, std::string_view controls) {
  std::string body = integer(message_id) + std::string(protocol_op);
  if (!controls.empty()) body += tlv(0xa0, controls);
  return sequence(body);
}

namespace {

// Returns the fields without an enclosing tag, so that ldap_result() can wrap them as they are and
// extended_response() can first append its own fields behind them. The referral element is left
// out when there are no URLs.
std::string result_body(int result_code, std::string_view matched_dn, std::string_view text,
                        const std::vector<std::string>& referrals) {
  std::string body = enumerated(result_code) + octets(matched_dn) + octets(text);
  if (!referrals.empty()) {
    std::string urls;
    for (const auto& u : referrals) urls += octets(u);
    body += tlv(0xa3, urls);
  }
  return body;
}

}  // namespace

std::string ldap_result(int message_id, uint8_t op_tag, int result_code, std::string_view matched_dn,
                        std::string_view text, const std::vector<std::string>& referrals) {
  return message(message_id, tlv(op_tag, result_body(result_code, matched_dn, text, referrals)));
}

std::string bind_response(int message_id, int result_code, std::string_view text) {
  return ldap_result(message_id, kBindResponse, result_code, "", text);
}

std::string search_entry(int message_id, std::string_view dn, const Attributes& attributes) {
  std::string attrs;
  for (const auto& [type, values] : attributes) {
    std::string vals;
    for (const auto& v : values) vals += octets(v);
    // 0x31 is the SET tag. An attribute without values still gets its empty set, 31 00.
    attrs += sequence(octets(type) + tlv(0x31, vals));
  }
  return message(message_id, tlv(kSearchEntry, octets(dn) + sequence(attrs)));
}

std::string search_reference(int message_id, const std::vector<std::string>& urls) {
  std::string body;
  for (const auto& u : urls) body += octets(u);
  return message(message_id, tlv(kSearchReference, body));
}

std::string search_done(int message_id, int result_code, std::string_view matched_dn,
                        std::string_view text, const std::vector<std::string>& referrals) {
  return ldap_result(message_id, kSearchDone, result_code, matched_dn, text, referrals);
}

std::string extended_response(int message_id, int result_code, std::string_view oid,
                              std::string_view value, std::string_view text) {
  std::string body = result_body(result_code, "", text, {});
  // An empty string means the field is absent, so a field that is present with zero length can't
  // be built here.
  if (!oid.empty()) body += octets(oid, 0x8a);
  if (!value.empty()) body += octets(value, 0x8b);
  return message(message_id, tlv(kExtendedResponse, body));
}

std::string notice_of_disconnection(int result_code, std::string_view text) {
  return extended_response(0, result_code, kNoticeOfDisconnectionOid, "", text);
}

std::string simple_bind_request(int message_id, std::string_view dn, std::string_view password) {
  // The 3 is the LDAP version; tag 0x80 marks the password as the simple authentication choice.
  return message(message_id, tlv(kBindRequest, integer(3) + octets(dn) + octets(password, 0x80)));
}

std::string unbind_request(int message_id) { return message(message_id, tlv(kUnbindRequest, "")); }

// Judges only the header: ok doesn't mean that the content has arrived, so a caller must compare
// out.total() with what it holds. `out` is written only on ok.
Parse parse_header(std::string_view buf, size_t max_content, Header& out) {
  if (buf.size() < 2) return Parse::need_more;
  uint8_t tag = static_cast<uint8_t>(buf[0]);
  if ((tag & 0x1f) == 0x1f) return Parse::bad;
  uint8_t first = static_cast<uint8_t>(buf[1]);
  size_t len = 0;
  size_t header = 2;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4) return Parse::bad;  // indefinite, or absurdly long
    if (buf.size() < 2 + n) return Parse::need_more;
    // For 82 01 2c, len goes from 1 to 1 * 256 + 44 = 300, and the header is 4 bytes long with its
    // tag.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
    header += n;
  }
  if (len > max_content) return Parse::bad;
  out = Header{tag, header, len};
  return Parse::ok;
}

// Leaves both outputs untouched when it returns false.
bool message_info(std::string_view pdu, int& message_id, uint8_t& op_tag) {
  Header outer;
  if (parse_header(pdu, pdu.size(), outer) != Parse::ok || outer.tag != 0x30 ||
      outer.total() > pdu.size()) {
    return false;
  }
  std::string_view body = pdu.substr(outer.header_length, outer.content_length);
  Header id;
  if (parse_header(body, 4, id) != Parse::ok || id.tag != 0x02 || id.content_length == 0 ||
      id.total() > body.size()) {
    return false;
  }
  // Starting from all ones for a negative ID extends its sign: the single byte ff gives -1, not
  // 255.
  long v = (static_cast<uint8_t>(body[id.header_length]) & 0x80) ? -1 : 0;
  for (size_t i = 0; i < id.content_length; ++i) {
    v = static_cast<long>((static_cast<unsigned long>(v) << 8) |
                          static_cast<uint8_t>(body[id.header_length + i]));
  }
  // Without a byte after the ID there is no operation tag to read.
  if (id.total() >= body.size()) return false;
  message_id = static_cast<int>(v);
  op_tag = static_cast<uint8_t>(body[id.total()]);
  return true;
}

// Steps into the message, over the ID and into the operation, whose first element must be an
// ENUMERATED. The operation's own tag isn't checked, so every LDAPResult-shaped response works,
// while a search entry, which starts with a DN, gives -1.
int result_code(std::string_view pdu) {
  Header outer, id, op, code;
  if (parse_header(pdu, pdu.size(), outer) != Parse::ok) return -1;
  std::string_view body = pdu.substr(outer.header_length);
  if (parse_header(body, body.size(), id) != Parse::ok || id.total() > body.size()) return -1;
  body = body.substr(id.total());
  if (parse_header(body, body.size(), op) != Parse::ok) return -1;
  body = body.substr(op.header_length);
  if (parse_header(body, 4, code) != Parse::ok || code.tag != 0x0a || code.content_length == 0 ||
      code.total() > body.size()) {
    return -1;
  }
  int v = 0;
  for (size_t i = 0; i < code.content_length; ++i) {
    v = (v << 8) | static_cast<uint8_t>(body[code.header_length + i]);
  }
  return v;
}

}  // namespace dz::test::pdu
