// libFuzzer target: arbitrary bytes as the server's side of a session.
//
// Input: byte 0 picks the operation, byte 1 holds flags, byte 2 is where
// the bytes are split for operations that send two requests; the rest is
// what the server writes (the first part after the first request, the
// second after the next). Message IDs are those of a new session: 1 for
// the first request, 2 for the second.
//
// Every message handed out goes through every parse call and is freed;
// with leak detection on (libFuzzer's default under ASan) a run that loses
// memory is a finding. All waits are bounded: the server closes (or resets)
// after its bytes, or with kHoldOpen stays silent while the client's
// time-outs run out; a synchronous call without a time-out always gets the
// close.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "didizuvo/ldap.h"
#include "loopback_server.h"

namespace {

using dz::fuzz::LoopbackServer;
using dz::fuzz::ServerPiece;
using dz::fuzz::ServerScript;

// Flags of byte 1. kHoldOpen: no close after the bytes (timed operations
// only); each such run lasts a time-out, so it takes four bits, to keep it
// to one run in sixteen.
constexpr unsigned kHoldOpen = 0xE1;
// Otherwise bit 0 ends the bytes with a reset instead of an orderly close.
constexpr unsigned kReset = 0x01;
constexpr unsigned kNamedAttrs = 0x02;    // the searches ask for attributes by name
constexpr unsigned kAttrsOnly = 0x04;
constexpr unsigned kFreeByParse = 0x08;   // give the result away to a parse call
constexpr unsigned kUnbindS = 0x10;       // ldap_unbind_s instead of ldap_unbind

constexpr int kTimeoutUs = 20 * 1000;
constexpr int kMaxResults = 64;  // ldap_result calls per run with LDAP_MSG_ONE
constexpr int kMaxWalk = 4096;   // messages looked at per chain

enum Op : uint8_t {
  kSimpleBindS,
  kSaslBindS,
  kBindAsync,
  kSearchS,
  kSearchSt,
  kSearchExtS,
  kSearchOne,
  kSearchAll,
  kBindThenSearch,
  kTwoSearchesAny,
  kOpCount
};

// Operations that wait with a time-out, so that a silent server is fine.
bool timed(Op op) {
  return op == kBindAsync || op == kSearchSt || op == kSearchExtS || op == kSearchOne || op == kSearchAll ||
         op == kTwoSearchesAny;
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_server_stream: %s\n", what);
  __builtin_trap();
}

struct timeval short_wait() {
  struct timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = kTimeoutUs;
  return tv;
}

void free_controls(LDAPControl **ctrls) {
  if (ctrls == nullptr) return;
  int err = 0, warn = 0, res = 0;
  ldap_parse_pwdpolicy_response(ctrls, &err, &warn, &res);
  LDAPControl **copy = nullptr;
  if (ldap_copy_controls(&copy, ctrls) == LDAP_SUCCESS) ldap_controls_free(copy);
  ldap_controls_free(ctrls);
}

void check_error_texts(LDAP *ld) {
  char *matched = nullptr;
  char *text = nullptr;
  ldap_get_lderrno(ld, &matched, &text);
  ldap_memfree(matched);
  ldap_memfree(text);
}

void inspect_values(LDAP *ld, LDAPMessage *entry, const char *type) {
  char **values = ldap_get_values(ld, entry, type);
  ldap_count_values(values);
  ldap_value_free(values);
  struct berval **bvs = ldap_get_values_len(ld, entry, type);
  ldap_count_values_len(bvs);
  ldap_value_free_len(bvs);
}

void inspect_entry(LDAP *ld, LDAPMessage *entry) {
  char *dn = ldap_get_dn(ld, entry);
  ldap_memfree(dn);
  std::vector<std::string> types;
  BerElement *walk = nullptr;
  for (char *type = ldap_first_attribute(ld, entry, &walk); type != nullptr;
       type = ldap_next_attribute(ld, entry, walk)) {
    if (types.size() < 64) types.emplace_back(type);
    ldap_memfree(type);
  }
  fber_free(walk);
  for (const std::string &t : types) inspect_values(ld, entry, t.c_str());
  inspect_values(ld, entry, "objectClass");
}

void inspect_reference(LDAP *ld, LDAPMessage *ref) {
  char **urls = nullptr;
  LDAPControl **ctrls = nullptr;
  ldap_parse_reference(ld, ref, &urls, &ctrls, 0);
  ldap_value_free(urls);
  free_controls(ctrls);
  urls = nullptr;
  ldap_parse_reference_np(ld, ref, &urls, nullptr, 0);
  ldap_value_free(urls);
}

// Every parse call on one message, whatever its type: the wrong type is an
// error to report, not a fault.
void inspect_message(LDAP *ld, LDAPMessage *msg) {
  ldap_msgid(msg);
  ldap_msgtype(msg);
  int code = 0;
  char *matched = nullptr, *text = nullptr;
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;
  if (ldap_parse_result(ld, msg, &code, &matched, &text, &refs, &ctrls, 0) == LDAP_SUCCESS && code < 0)
    fail("ldap_parse_result handed out a negative result code");
  ldap_memfree(matched);
  ldap_memfree(text);
  ldap_value_free(refs);
  free_controls(ctrls);

  struct berval *cred = nullptr;
  ldap_parse_sasl_bind_result(ld, msg, &cred, 0);
  ber_free_berval(cred);

  char *oid = nullptr;
  struct berval *data = nullptr;
  ctrls = nullptr;
  ldap_parse_extended_result_ext(ld, msg, &oid, &data, 0, &ctrls);
  ldap_memfree(oid);
  ber_free_berval(data);
  free_controls(ctrls);
  oid = nullptr;
  data = nullptr;
  ldap_parse_extended_result(ld, msg, &oid, &data, 0);
  ldap_memfree(oid);
  ber_free_berval(data);

  ldap_result2error(ld, msg, 0);
  check_error_texts(ld);
}

void inspect_chain(LDAP *ld, LDAPMessage *chain) {
  ldap_count_messages(ld, chain);
  ldap_count_entries(ld, chain);
  ldap_count_references(ld, chain);
  int n = 0;
  for (LDAPMessage *m = ldap_first_message(ld, chain); m != nullptr && n < kMaxWalk; m = ldap_next_message(ld, m), ++n)
    inspect_message(ld, m);
  n = 0;
  for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr && n < kMaxWalk; e = ldap_next_entry(ld, e), ++n)
    inspect_entry(ld, e);
  n = 0;
  for (LDAPMessage *r = ldap_first_reference(ld, chain); r != nullptr && n < kMaxWalk;
       r = ldap_next_reference(ld, r), ++n)
    inspect_reference(ld, r);
}

// Hands a chain back: freed directly, or given to a parse call with freeit
// (which frees it whatever its type).
void release(LDAP *ld, LDAPMessage *chain, unsigned flags, uint8_t pick) {
  if (chain == nullptr) return;
  if (!(flags & kFreeByParse)) {
    ldap_msgfree(chain);
    return;
  }
  switch (pick % 4) {
    case 0: {
      int code = 0;
      ldap_parse_result(ld, chain, &code, nullptr, nullptr, nullptr, nullptr, 1);
      break;
    }
    case 1:
      ldap_result2error(ld, chain, 1);
      break;
    case 2: {
      struct berval *cred = nullptr;
      ldap_parse_sasl_bind_result(ld, chain, &cred, 1);
      ber_free_berval(cred);
      break;
    }
    default: {
      char *oid = nullptr;
      struct berval *data = nullptr;
      ldap_parse_extended_result(ld, chain, &oid, &data, 1);
      ldap_memfree(oid);
      ber_free_berval(data);
      break;
    }
  }
}

void take(LDAP *ld, LDAPMessage *chain, unsigned flags, uint8_t pick) {
  if (chain == nullptr) return;
  inspect_chain(ld, chain);
  release(ld, chain, flags, pick);
}

void after_bind(LDAP *ld) {
  LDAPControl **ctrls = nullptr;
  ldap_get_bind_controls(ld, &ctrls);
  free_controls(ctrls);
  check_error_texts(ld);
}

char *kAttrs[] = {const_cast<char *>("cn"), const_cast<char *>("objectClass"), nullptr};
const char *kBase = "dc=example,dc=com";
const char *kFilter = "(&(objectClass=person)(uid=fuzz))";

char **attrs(unsigned flags) { return (flags & kNamedAttrs) ? kAttrs : nullptr; }

int search_async(LDAP *ld, unsigned flags) {
  return ldap_search(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, attrs(flags), (flags & kAttrsOnly) ? 1 : 0);
}

// ldap_result with LDAP_MSG_ONE until the result, a time-out or an error.
void collect_one_by_one(LDAP *ld, int msgid, unsigned flags, uint8_t pick) {
  for (int i = 0; i < kMaxResults; ++i) {
    struct timeval tv = short_wait();
    LDAPMessage *msg = nullptr;
    int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &msg);
    check_error_texts(ld);
    // The answer is the type of the message handed out, and none is handed
    // out with a time-out or an error.
    if (type > 0 ? msg == nullptr || ldap_msgtype(msg) != type : msg != nullptr)
      fail("ldap_result's answer does not match the message handed out");
    take(ld, msg, flags, pick);
    if (type <= 0 || type == LDAP_RES_SEARCH_RESULT) {
      if (msgid == LDAP_RES_ANY && type == LDAP_RES_SEARCH_RESULT) continue;  // the other one may follow
      return;
    }
  }
}

void run_op(LDAP *ld, Op op, unsigned flags, uint8_t pick) {
  int attrsonly = (flags & kAttrsOnly) ? 1 : 0;
  LDAPMessage *res = nullptr;
  struct timeval tv = short_wait();
  switch (op) {
    case kSimpleBindS:
      ldap_simple_bind_s(ld, "cn=fuzz", "secret");
      after_bind(ld);
      break;
    case kSaslBindS: {
      struct berval *servercred = nullptr;
      ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &servercred);
      ber_free_berval(servercred);
      after_bind(ld);
      break;
    }
    case kBindAsync: {
      int msgid = ldap_simple_bind(ld, "cn=fuzz", "secret");
      if (msgid < 0) break;
      ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
      take(ld, res, flags, pick);
      break;
    }
    case kSearchS:
      ldap_search_s(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, attrs(flags), attrsonly, &res);
      take(ld, res, flags, pick);
      break;
    case kSearchSt:
      ldap_search_st(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, attrs(flags), attrsonly, &tv, &res);
      take(ld, res, flags, pick);
      break;
    case kSearchExtS:
      ldap_search_ext_s(ld, kBase, LDAP_SCOPE_ONELEVEL, kFilter, attrs(flags), attrsonly, nullptr, nullptr, &tv,
                        pick & 7, &res);
      take(ld, res, flags, pick);
      break;
    case kSearchOne: {
      int msgid = search_async(ld, flags);
      if (msgid >= 0) collect_one_by_one(ld, msgid, flags, pick);
      break;
    }
    case kSearchAll: {
      int msgid = search_async(ld, flags);
      if (msgid < 0) break;
      ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
      check_error_texts(ld);
      take(ld, res, flags, pick);
      break;
    }
    case kBindThenSearch: {
      // The bind waits with a time-out, so that the server can hold back
      // the search's answer until the bind is over.
      int msgid = ldap_simple_bind(ld, "cn=fuzz", "secret");
      if (msgid >= 0 && ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res) > 0) take(ld, res, flags, pick);
      res = nullptr;
      after_bind(ld);
      LoopbackServer::instance().advance();
      ldap_search_s(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, attrsonly, &res);
      take(ld, res, flags, pick);
      break;
    }
    case kTwoSearchesAny: {
      int first = search_async(ld, flags);
      int second = search_async(ld, flags);
      if (first < 0 && second < 0) break;
      collect_one_by_one(ld, LDAP_RES_ANY, flags, pick);
      break;
    }
    case kOpCount:
      break;
  }
}

ServerScript script_for(Op op, unsigned flags, uint8_t split, const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  ServerScript s;
  s.hold_open = (flags & kHoldOpen) == kHoldOpen && timed(op);
  s.reset = !s.hold_open && (flags & kReset) != 0;
  if (op == kBindThenSearch) {
    size_t cut = split < bytes.size() ? split : bytes.size();
    s.pieces.push_back({0, 1, bytes.substr(0, cut)});
    s.pieces.push_back({1, 1, bytes.substr(cut)});
  } else if (op == kTwoSearchesAny) {
    s.pieces.push_back({0, 2, bytes});
  } else {
    s.pieces.push_back({0, 1, bytes});
  }
  return s;
}

LDAP *open_session() {
  std::string host = "127.0.0.1:" + std::to_string(LoopbackServer::instance().port());
  LDAP *ld = ldap_init(host.c_str(), LDAP_PORT);
  if (ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Never chased: a referral from the input would name any host there is.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct timeval connect_wait;
  connect_wait.tv_sec = 2;
  connect_wait.tv_usec = 0;
  ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &connect_wait);
  return ld;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  Op op = static_cast<Op>(data[0] % kOpCount);
  unsigned flags = data[1];
  uint8_t split = data[2];
  LoopbackServer &server = LoopbackServer::instance();
  server.begin(script_for(op, flags, split, data + 3, size - 3));
  LDAP *ld = open_session();
  if (ld != nullptr) {
    run_op(ld, op, flags, static_cast<uint8_t>(data[1] >> 5));
    if (flags & kUnbindS)
      ldap_unbind_s(ld);
    else
      ldap_unbind(ld);
  }
  if (!server.end()) {
    std::fprintf(stderr, "fuzz_server_stream: the loopback server did not finish\n");
    std::abort();
  }
  return 0;
}
