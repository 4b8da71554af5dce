// The benchmarked work done with OpenLDAP's libldap; sees only <ldap.h>.
// Built as a module of its own (see engine_work.h).
#include <ldap.h>

#include <string>

#include "engine_work.h"

namespace enginebench {

namespace {

// ldap_initialize only parses the URI and allocates the handle; the connection is made by the
// first operation. A null return therefore does not tell whether the server is up: that shows in
// the bind. The version is set before any bind because libldap starts out with LDAPv2.
LDAP *open_v3(const Directory &d) {
  LDAP *ld = nullptr;
  if (ldap_initialize(&ld, d.uri.c_str()) != LDAP_SUCCESS) return nullptr;
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  return ld;
}

int simple_bind(LDAP *ld, const std::string &dn, const std::string &pw) {
  struct berval cred = {pw.size(), const_cast<char *>(pw.data())};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

class RefSession : public Session {
 public:
  explicit RefSession(const Directory &d) : d_(d), ld_(open_v3(d)) {
    // A failed open or bind is not reported here: it leaves ld_ null, and both searches then
    // return 0.
    if (ld_ != nullptr && simple_bind(ld_, d.search_dn, d.search_pw) != LDAP_SUCCESS) {
      // The unbind call also frees the handle, so ld_ is cleared to keep the destructor from
      // freeing it again.
      ldap_unbind_ext_s(ld_, nullptr, nullptr);
      ld_ = nullptr;
    }
  }
  ~RefSession() override {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  size_t bulk_search(long long *heap_growth) override {
    if (ld_ == nullptr) return 0;
    const long long heap_before = heap_growth != nullptr ? heap_in_use() : 0;
    LDAPMessage *res = nullptr;
    if (ldap_search_ext_s(ld_, d_.bulk_base.c_str(), LDAP_SCOPE_SUBTREE, "(uid=bulk*)", nullptr, 0, nullptr,
                          nullptr, nullptr, 0, &res) != LDAP_SUCCESS) {
      // A failed search can still hand back a result; ldap_msgfree accepts null when it did not.
      ldap_msgfree(res);
      return 0;
    }
    size_t n = 0;
    for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      for (const char *attr : kBulkAttributes) {
        // An attribute the entry lacks gives null, which counts as 0 values and is accepted by the
        // free call.
        struct berval **vals = ldap_get_values_len(ld_, e, attr);
        n += static_cast<size_t>(ldap_count_values_len(vals));
        ldap_value_free_len(vals);
      }
    }
    // Taken while res is still held, so the growth covers the whole result chain; the value arrays
    // are already freed by now.
    if (heap_growth != nullptr) *heap_growth = heap_in_use() - heap_before;
    ldap_msgfree(res);
    return n;
  }

  int user_search() override {
    if (ld_ == nullptr) return 0;
    std::string filter = "(uid=" + d_.user_uid + ")";
    char *attrs[] = {const_cast<char *>("kvoAuthID"), nullptr};
    int msgid = -1;
    // The asynchronous call yields a message ID, so ldap_result below collects the replies to this
    // search alone, even when threads share the handle.
    if (ldap_search_ext(ld_, d_.people_base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                        nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS)
      return 0;
    LDAPMessage *res = nullptr;
    // The type libldap returns is that of the chain's first message when
    // another thread read the chain; the chain itself is whole.
    int n = 0, last = 0;
    // LDAP_MSG_ALL holds the chain back until the search is complete, and the null timeout waits
    // without limit. Zero or less means no chain.
    if (ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res) > 0) {
      for (LDAPMessage *m = ldap_first_message(ld_, res); m != nullptr; m = ldap_next_message(ld_, m)) {
        last = ldap_msgtype(m);
        // Only entries are counted, not references. A chain of one entry and the final result
        // gives n = 1 with last at LDAP_RES_SEARCH_RESULT, so 1 is returned; a chain with another
        // ending gives 0.
        n += last == LDAP_RES_SEARCH_ENTRY;
      }
    }
    ldap_msgfree(res);
    return last == LDAP_RES_SEARCH_RESULT ? n : 0;
  }

 private:
  Directory d_;
  LDAP *ld_;
};

}  // namespace

static std::unique_ptr<Session> ref_session(const Directory &d) { return std::make_unique<RefSession>(d); }

static bool ref_authenticate(const Directory &d) {
  LDAP *ld = open_v3(d);
  if (ld == nullptr) return false;
  bool ok = false;
  std::string dn;
  if (simple_bind(ld, d.search_dn, d.search_pw) == LDAP_SUCCESS) {
    std::string filter = "(&(objectClass=inetOrgPerson)(uid=" + d.user_uid + "))";
    char *attrs[] = {const_cast<char *>("kvoAuthID"), nullptr};
    LDAPMessage *res = nullptr;
    if (ldap_search_ext_s(ld, d.people_base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                          nullptr, nullptr, 0, &res) == LDAP_SUCCESS &&
        ldap_count_entries(ld, res) == 1) {
      LDAPMessage *e = ldap_first_entry(ld, res);
      char *found = ldap_get_dn(ld, e);
      struct berval **ids = ldap_get_values_len(ld, e, "kvoAuthID");
      // dn stays empty, and the answer false, unless exactly one entry matched and it holds
      // exactly one kvoAuthID value.
      if (found != nullptr && ldap_count_values_len(ids) == 1) dn = found;
      ldap_value_free_len(ids);
      ldap_memfree(found);
    }
    ldap_msgfree(res);
  }
  if (!dn.empty()) {
    // The user binds on a second handle, so the search session keeps its own identity.
    LDAP *user = open_v3(d);
    ok = user != nullptr && simple_bind(user, dn, d.user_pw) == LDAP_SUCCESS;
    if (user != nullptr) ldap_unbind_ext_s(user, nullptr, nullptr);
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return ok;
}

}  // namespace enginebench

extern "C" const enginebench::RefApi *engine_bench_openldap_api() {
  static const enginebench::RefApi api{enginebench::ref_session, enginebench::ref_authenticate};
  return &api;
}
