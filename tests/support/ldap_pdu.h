// Hand-built LDAP PDUs for fixtures and fault tests. Deliberately separate
// from the library's BER codec, which is what the tests examine: this knows
// only definite lengths, single-byte tags and the few messages a scripted
// peer sends or reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::test::pdu {

// Protocol-op tags (RFC 4511 APPLICATION n).
inline constexpr uint8_t kBindRequest = 0x60;
inline constexpr uint8_t kBindResponse = 0x61;
inline constexpr uint8_t kUnbindRequest = 0x42;
inline constexpr uint8_t kSearchRequest = 0x63;
inline constexpr uint8_t kSearchEntry = 0x64;
inline constexpr uint8_t kSearchDone = 0x65;
inline constexpr uint8_t kSearchReference = 0x73;
inline constexpr uint8_t kAbandonRequest = 0x50;
inline constexpr uint8_t kExtendedRequest = 0x77;
inline constexpr uint8_t kExtendedResponse = 0x78;

inline constexpr std::string_view kNoticeOfDisconnectionOid = "1.3.6.1.4.1.1466.20036";

// Building blocks.
std::string length(size_t n);
std::string tlv(uint8_t tag, std::string_view content);
std::string integer(long value, uint8_t tag = 0x02);
std::string enumerated(long value);
std::string octets(std::string_view value, uint8_t tag = 0x04);
std::string sequence(std::string_view content, uint8_t tag = 0x30);

// LDAPMessage ::= SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }
// `controls` is the already encoded content of the [0] element, if any.
std::string message(int message_id, std::string_view protocol_op, std::string_view controls = {});

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string ldap_result(int message_id, uint8_t op_tag, int result_code,
                        std::string_view matched_dn = "", std::string_view text = "",
                        const std::vector<std::string>& referrals = {});
std::string bind_response(int message_id, int result_code, std::string_view text = "");
std::string search_entry(int message_id, std::string_view dn, const Attributes& attributes);
std::string search_reference(int message_id, const std::vector<std::string>& urls);
std::string search_done(int message_id, int result_code, std::string_view matched_dn = "",
                        std::string_view text = "",
                        const std::vector<std::string>& referrals = {});
std::string extended_response(int message_id, int result_code, std::string_view oid = "",
                              std::string_view value = "", std::string_view text = "");
// Unsolicited: message ID 0, the notice's OID, by default unavailable (52).
std::string notice_of_disconnection(int result_code = 52,
                                    std::string_view text = "the server is going away");

std::string simple_bind_request(int message_id, std::string_view dn, std::string_view password);
std::string unbind_request(int message_id);

// Reading: the header of the element at the start of `buf`.
struct Header {
  uint8_t tag = 0;
  size_t header_length = 0;
  size_t content_length = 0;
  size_t total() const { return header_length + content_length; }
};
enum class Parse { ok, need_more, bad };
// `bad` for indefinite lengths, lengths over `max_content`, multi-byte tags.
Parse parse_header(std::string_view buf, size_t max_content, Header& out);

// Message ID and protocol-op tag of one whole LDAPMessage; false when it is
// not one.
bool message_info(std::string_view pdu, int& message_id, uint8_t& op_tag);

// The result code of an LDAPResult-shaped response PDU; -1 when unreadable.
int result_code(std::string_view pdu);

}  // namespace dz::test::pdu
