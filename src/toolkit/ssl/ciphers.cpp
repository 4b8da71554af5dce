// Protocol versions and cipher lists, from the toolkit's identifiers to
// OpenSSL's settings on one SSL.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <openssl/err.h>

#include "ssl/internal.h"
#include "sys/zek_sys.h"

namespace zek {

namespace {

// Lists in the order their suites are offered: named lists first, newest
// protocol first, then the two-character lists.
constexpr std::array<int, 12> kListOrder = {243, 242, 241, 240, 238, 237, 236, 229, 228, 227, 218, 206};

// Spelled out because OpenSSL's default TLS 1.3 list leaves out the CCM suites.
constexpr const char* kAllTls13 =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
    "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256";

bool is_tls13(const SSL_CIPHER* c) { return std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The suites a list names that this library context knows, in order; the
// others are traced and left out.
void parse_two_char(const SuiteTable& t, int id, const std::string& list,
                    std::vector<const SSL_CIPHER*>& out) {
  if (list.size() % 2 != 0) zek_sys_trace("cipher list %d: odd length, last character ignored", id);
  // Steps by pairs and stops before a lone last character, so "2F3" yields just 2F. A bad pair is
  // skipped whole, which keeps the following ones aligned.
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    int hi = hex_digit(list[i]), lo = hex_digit(list[i + 1]);
    if (hi < 0 || lo < 0) {
      zek_sys_trace("cipher list %d: \"%.2s\" is not a cipher code, left out", id, list.c_str() + i);
      continue;
    }
    // "2F" gives 2 * 16 + 15 = 47, or 0x002F: a two-character code is the low byte of a protocol
    // id whose high byte is 0.
    auto it = t.by_id.find(static_cast<uint16_t>(hi * 16 + lo));
    if (it == t.by_id.end()) {
      zek_sys_trace("cipher list %d: code %.2s not available here, left out", id, list.c_str() + i);
      continue;
    }
    out.push_back(it->second);
  }
}

// Looks names up by their standard spelling, exactly as written. Separators may repeat or mix: in
// "A, B" the comma ends A, the blank yields an empty name that is skipped, then B follows.
void parse_named(const SuiteTable& t, int id, const std::string& list,
                 std::vector<const SSL_CIPHER*>& out) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(",; \t\r\n:", pos);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    auto it = t.by_standard_name.find(name);
    if (it == t.by_standard_name.end()) {
      zek_sys_trace("cipher list %d: %s not available here, left out", id, name.c_str());
      continue;
    }
    out.push_back(it->second);
  }
}

// Uses OpenSSL's own names joined by colons, the form SSL_set_cipher_list and SSL_set_ciphersuites
// take.
std::string join_names(const std::vector<const SSL_CIPHER*>& v) {
  std::string s;
  for (const SSL_CIPHER* c : v) {
    if (!s.empty()) s += ':';
    s += SSL_CIPHER_get_name(c);
  }
  return s;
}

// Keeps the first position of a duplicate. Comparing pointers is enough because OpenSSL has one
// static object per suite.
void add_unique(std::vector<const SSL_CIPHER*>& v, const SSL_CIPHER* c) {
  if (std::find(v.begin(), v.end(), c) == v.end()) v.push_back(c);
}

// The suites the handshake will really offer: OpenSSL drops what the
// security level or the version range refuses.
std::vector<const SSL_CIPHER*> offered(SSL* ssl) {
  std::vector<const SSL_CIPHER*> v;
  // The stack belongs to the caller and is freed below; the suites in it do not, so the copied
  // pointers outlive it.
  STACK_OF(SSL_CIPHER)* sk = SSL_get1_supported_ciphers(ssl);
  for (int i = 0; sk && i < sk_SSL_CIPHER_num(sk); ++i) v.push_back(sk_SSL_CIPHER_value(sk, i));
  sk_SSL_CIPHER_free(sk);
  return v;
}

}  // namespace

// The maps hold bare suite pointers taken from owner's list, so the context is kept for the
// table's whole life.
SuiteTable::~SuiteTable() { SSL_CTX_free(owner); }

bool is_named_list_id(int id) { return id >= 240 && id <= 243; }

// Has to accept the same ids as kListOrder: one accepted only here would be stored but never
// applied.
bool is_cipher_list_id(int id) {
  return id == 206 || id == 218 || (id >= 227 && id <= 229) || (id >= 236 && id <= 238) ||
         is_named_list_id(id);
}

void build_suite_table(OSSL_LIB_CTX* libctx, const char* propq, SuiteTable& table) {
  // Every suite the providers can do, whatever the security level: the
  // level is applied per handshake, where a refusal can be traced.
  SSL_CTX* ctx = SSL_CTX_new_ex(libctx, propq, TLS_client_method());
  // Leaves the table empty, so later lists find none of their suites in it.
  if (!ctx) return;
  SSL_CTX_set_security_level(ctx, 0);
  // ALL leaves out the suites without encryption; COMPLEMENTOFALL adds them, so lookups can find
  // those too.
  SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
  SSL_CTX_set_ciphersuites(ctx, kAllTls13);
  STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; sk && i < sk_SSL_CIPHER_num(sk); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
    uint16_t pid = SSL_CIPHER_get_protocol_id(c);
    // Only ids with high byte 0 fit a two-character code: 0x002F goes in as 2F, while 0xC02F and
    // the TLS 1.3 suite 0x1301 can be reached by name only.
    if ((pid >> 8) == 0) table.by_id.emplace(pid, c);
    if (const char* std_name = SSL_CIPHER_standard_name(c)) table.by_standard_name.emplace(std_name, c);
  }
  table.owner = ctx;
  // The results of the calls above are not checked, so any errors they queued are dropped here and
  // do not show up in a later call.
  ERR_clear_error();
}

// Gives the short form where a two-character code exists, so 0x002F becomes "2F", and otherwise
// the standard name, such as TLS_AES_128_GCM_SHA256 for 0x1301.
std::string cipher_label(const SSL_CIPHER* c) {
  if (!c) return {};
  uint16_t pid = SSL_CIPHER_get_protocol_id(c);
  if ((pid >> 8) == 0) {
    char code[3];
    std::snprintf(code, sizeof code, "%02X", pid & 0xff);
    return code;
  }
  const char* n = SSL_CIPHER_standard_name(c);
  return n ? n : SSL_CIPHER_get_name(c);
}

// Turns the protocol enums into a minimum and maximum version on ssl. Requests for SSL 2 and SSL 3
// are traced and otherwise ignored; they do not fail the call.
zek_status apply_protocols(const Core& core, const Settings& s, SSL* ssl) {
  if (s.enum_or(ZEK_PROTOCOL_SSLV2, ZEK_SSLV2_OFF) == ZEK_SSLV2_ON)
    zek_sys_trace("SSL 2 requested: never negotiated");
  if (s.enum_or(ZEK_PROTOCOL_SSLV3, ZEK_SSLV3_OFF) == ZEK_SSLV3_ON)
    zek_sys_trace("SSL 3 requested: never negotiated");
  if (s.enum_or(ZEK_SSLV2HELLO_ENABLE, 0) == 1) zek_sys_trace("SSL 2 hello requested: never sent");

  struct Version {
    int version;
    const char* name;
    bool wanted;
  };
  // One setting governs both TLS 1.2 and 1.3, so they are switched on or off together.
  bool tls12 = s.enum_or(ZEK_PROTOCOL_TLSV12, 1) == 1;
  std::array<Version, 4> versions = {{
      {TLS1_VERSION, "TLS 1.0", s.enum_or(ZEK_PROTOCOL_TLSV1, ZEK_TLSV1_OFF) == ZEK_TLSV1_ON},
      {TLS1_1_VERSION, "TLS 1.1", s.enum_or(ZEK_PROTOCOL_TLSV11, 0) == 1},
      {TLS1_2_VERSION, "TLS 1.2", tls12},
      {TLS1_3_VERSION, "TLS 1.3", tls12},
  }};
  // OpenSSL 3 needs security level 0 for the SHA-1 and MD5 based handshakes
  // of TLS 1.0 and 1.1; the level is never lowered for them.
  for (Version& v : versions) {
    // At level 1 or above the two old versions are dropped even if asked for. If nothing else was
    // wanted, the call ends in ZEK_ERR_NO_PROTOCOL_AVAILABLE.
    if (v.wanted && v.version < TLS1_2_VERSION && core.security_level > 0) {
      zek_sys_trace("%s left out: refused at OpenSSL security level %d", v.name, core.security_level);
      v.wanted = false;
    }
  }
  int lo = 0, hi = 0;
  // Relies on the array being in ascending order: the first wanted entry becomes the minimum, the
  // last the maximum. With the defaults that is TLS 1.2 to TLS 1.3.
  for (const Version& v : versions) {
    if (!v.wanted) continue;
    if (!lo) lo = v.version;
    hi = v.version;
  }
  if (!lo) {
    zek_sys_trace("no protocol version left to offer");
    return ZEK_ERR_NO_PROTOCOL_AVAILABLE;
  }
  SSL_set_min_proto_version(ssl, lo);
  SSL_set_max_proto_version(ssl, hi);
  // A range cannot express a gap: with 1.0 and 1.2 wanted, it would let 1.1 in as well. No other
  // gap can arise, since 1.2 and 1.3 go together.
  if (versions[0].wanted && !versions[1].wanted) SSL_set_options(ssl, SSL_OP_NO_TLSv1_1);
  return ZEK_OK;
}

// Has to run after apply_protocols on the same SSL, because it may narrow the version range, and a
// later call there would widen it again.
zek_status apply_ciphers(const Core& core, const Settings& s, SSL* ssl) {
  const SuiteTable& t = core.suites;
  bool any_list = false;
  std::vector<const SSL_CIPHER*> wanted;
  // Follows kListOrder, not the order in which the lists were set. If 240 names A and B, and 206
  // names B and C, the result is A, B, C.
  for (int id : kListOrder) {
    auto it = s.lists.find(id);
    if (it == s.lists.end()) continue;
    any_list = true;
    std::vector<const SSL_CIPHER*> v;
    if (is_named_list_id(id))
      parse_named(t, id, it->second, v);
    else
      parse_two_char(t, id, it->second, v);
    for (const SSL_CIPHER* c : v) add_unique(wanted, c);
  }

  // Suite B takes precedence over the lists, and 192-bit over 128-bit when both are on.
  bool suiteb128 = s.enum_or(ZEK_SUITEB_128BIT, 0) == 1, suiteb192 = s.enum_or(ZEK_SUITEB_192BIT, 0) == 1;
  if (suiteb128 || suiteb192) {
    const char* list = suiteb192 ? "SUITEB192" : "SUITEB128";
    if (!SSL_set_cipher_list(ssl, list)) {
      drain_errors("suite B");
      return ZEK_ERR_NO_CIPHER_AVAILABLE;
    }
    // Replaces the range set on ssl before, pinning the handshake to TLS 1.2.
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    zek_sys_trace("suite B %s: only its suites are offered", suiteb192 ? "192-bit" : "128-bit");
  } else if (any_list) {
    std::vector<const SSL_CIPHER*> tls12, tls13;
    // OpenSSL configures TLS 1.3 suites through a separate call, so the list is split; each half
    // keeps its order.
    for (const SSL_CIPHER* c : wanted) (is_tls13(c) ? tls13 : tls12).push_back(c);
    if (tls12.empty() && tls13.empty()) {
      zek_sys_trace("cipher lists name no suite available here");
      return ZEK_ERR_NO_CIPHER_AVAILABLE;
    }
    if (!tls13.empty() && !SSL_set_ciphersuites(ssl, join_names(tls13).c_str())) {
      drain_errors("TLS 1.3 suites");
      return ZEK_ERR_NO_CIPHER_AVAILABLE;
    }
    if (tls12.empty()) {
      // Only TLS 1.3 suites named: older versions would have nothing to offer.
      SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    } else if (!SSL_set_cipher_list(ssl, join_names(tls12).c_str())) {
      drain_errors("cipher list");
      return ZEK_ERR_NO_CIPHER_AVAILABLE;
    }
  }

  // OpenSSL's own defaults always leave something at its own level.
  if (!any_list && !suiteb128 && !suiteb192) return ZEK_OK;
  // Setting a list can succeed although the security level or version range later refuses its
  // suites, so the result is read back here.
  std::vector<const SSL_CIPHER*> usable = offered(ssl);
  // Only traces, so that each named suite that drops out can be found in the log; the decision
  // follows below.
  for (const SSL_CIPHER* c : wanted) {
    if (std::find(usable.begin(), usable.end(), c) == usable.end())
      zek_sys_trace("suite %s left out: refused at OpenSSL security level %d or by the protocol settings",
                    SSL_CIPHER_standard_name(c) ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c),
                    core.security_level);
  }
  // With suite B alone nothing was named, so this test passes and only an empty usable list can
  // fail. With lists, at least one named suite must have survived.
  bool any_wanted_usable = !any_list || std::any_of(wanted.begin(), wanted.end(), [&](const SSL_CIPHER* c) {
    return std::find(usable.begin(), usable.end(), c) != usable.end();
  });
  if (usable.empty() || !any_wanted_usable) {
    zek_sys_trace("no usable cipher suite left to offer");
    return ZEK_ERR_NO_CIPHER_AVAILABLE;
  }
  return ZEK_OK;
}

}  // namespace zek
