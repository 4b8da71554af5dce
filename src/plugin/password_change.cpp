// Changing a user's password with the Password Modify extended operation.
#include "plugin/password_change.h"

#include <string.h>

#include "plugin/ldap_holders.h"
#include "plugin/timeout.h"

namespace {

// Context-specific primitive tags 0, 1 and 2 are 0x80, 0x81 and 0x82; they replace the OCTET
// STRING tag instead of wrapping it.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kUserIdentity = 0x80;
constexpr unsigned char kOldPassword = 0x81;
constexpr unsigned char kNewPassword = 0x82;

// DER length octets: short form below 128, else the fewest long-form octets.
void put_length(std::vector<char> &out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  // Octets are gathered lowest first and pushed in reverse, since DER wants the highest first. A
  // length of 300 (0x012C) gathers 2C, 01 and comes out as 82 01 2C.
  unsigned char octets[sizeof(size_t)];
  size_t n = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) octets[n++] = static_cast<unsigned char>(rest & 0xff);
  out.push_back(static_cast<char>(0x80 | n));
  while (n > 0) out.push_back(static_cast<char>(octets[--n]));
}

void put_element(std::vector<char> &out, unsigned char tag, std::string_view contents) {
  out.push_back(static_cast<char>(tag));
  put_length(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

void wipe(std::vector<char> &bytes) {
  // Wiping must precede clear(), which sets the size to zero. explicit_bzero is used because a
  // plain memset of a dying buffer may be optimised away.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

int wait_for_response(LDAP *ld, int msgid, LDAPMessage **res) {
  const struct timeval *wait = kvoldapOperationTimeout();
  struct timeval left{};
  // ldap_result gets a copy, so the shared timeout stays untouched. With no timeout set it gets
  // null and blocks until an answer or an error.
  if (wait != nullptr) left = *wait;
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, wait != nullptr ? &left : nullptr, res);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0) {
    int rc = ldap_get_lderrno(ld, nullptr, nullptr);
    // A failure must never return LDAP_SUCCESS, or the caller would go on to parse a result that
    // never arrived.
    return rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN;
  }
  return LDAP_SUCCESS;
}

}  // namespace

KvoldapSecretBytes::~KvoldapSecretBytes() { wipe(bytes_); }

void kvoldapPasswordModifyValue(std::string_view dn, std::string_view old_password,
                                std::string_view new_password, KvoldapSecretBytes &out) {
  // Reserved up front so that no reallocation leaves a copy behind.
  KvoldapSecretBytes fields;
  // Ten spare bytes per element cover one tag octet and up to nine length octets with a 64-bit
  // size_t.
  fields.bytes().reserve(dn.size() + old_password.size() + new_password.size() + 3 * 10);
  put_element(fields.bytes(), kUserIdentity, dn);
  put_element(fields.bytes(), kOldPassword, old_password);
  put_element(fields.bytes(), kNewPassword, new_password);
  // Old contents are wiped before reserve(), which may release their buffer.
  wipe(out.bytes());
  out.bytes().reserve(fields.bytes().size() + 10);
  put_element(out.bytes(), kSequence, std::string_view(fields.bytes().data(), fields.bytes().size()));
}

int kvoldapModifyPassword(LDAP *ld, const char *dn, const char *old_password, const char *new_password,
                          KvoldapChangeOutcome &out) {
  out = KvoldapChangeOutcome{};
  // A referral is never chased with the passwords in the request: it may
  // name a server reached in the clear.
  int rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  KvoldapSecretBytes value;
  kvoldapPasswordModifyValue(dn, old_password, new_password, value);
  // data only borrows the buffer, so value must outlive the send.
  struct berval data{static_cast<ber_len_t>(value.bytes().size()), value.bytes().data()};
  int msgid = -1;
  rc = ldap_extended_operation(ld, kKvoldapPasswordModifyOid, &data, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  LDAPMessage *raw = nullptr;
  rc = wait_for_response(ld, msgid, &raw);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  int code = LDAP_SUCCESS;
  char *text = nullptr;
  // The final 1 makes the call free raw. rc reports the parsing, code the server's verdict.
  rc = ldap_parse_result(ld, raw, &code, nullptr, &text, nullptr, nullptr, 1);
  KvoldapLdapText held_text(text);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  if (text != nullptr) out.server_text = text;
  return out.ldaprc = code;
}
