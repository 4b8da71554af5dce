// The benchmarked work done with our library; sees only didizuvo/ldap.h.
#include <string>

#include "didizuvo/ldap.h"
#include "engine_work.h"

namespace enginebench {

namespace {

// Owns one bound handle for its whole life. A null ld_ means that ldap_init or the bind failed;
// both searches then return 0, which is how callers learn of it.
class OursSession : public Session {
 public:
  // The port argument is 0 because host_port already carries the port. After a failed bind the
  // handle is released and nulled, so the destructor does not unbind it a second time.
  explicit OursSession(const Directory &d) : d_(d), ld_(ldap_init(d.host_port.c_str(), 0)) {
    if (ld_ != nullptr && ldap_simple_bind_s(ld_, d.search_dn.c_str(), d.search_pw.c_str()) != LDAP_SUCCESS) {
      ldap_unbind(ld_);
      ld_ = nullptr;
    }
  }
  ~OursSession() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }

  size_t bulk_search(long long *heap_growth) override {
    if (ld_ == nullptr) return 0;
    const long long heap_before = heap_growth != nullptr ? heap_in_use() : 0;
    LDAPMessage *res = nullptr;
    if (ldap_search_s(ld_, d_.bulk_base.c_str(), LDAP_SCOPE_SUBTREE, "(uid=bulk*)", nullptr, 0, &res) !=
        LDAP_SUCCESS) {
      // A failed search can still hand back a partial result, so it is freed on this path too.
      ldap_msgfree(res);
      return 0;
    }
    size_t n = 0;
    for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      for (const char *attr : kBulkAttributes) {
        struct berval **vals = ldap_get_values_len(ld_, e, attr);
        // Sums values, not entries: 5000 entries with one value for each of the four attributes
        // give 20000.
        n += static_cast<size_t>(ldap_count_values_len(vals));
        ldap_value_free_len(vals);
      }
    }
    // Taken while res still holds every entry, but after each value array has been freed, so those
    // arrays are not in the figure.
    if (heap_growth != nullptr) *heap_growth = heap_in_use() - heap_before;
    ldap_msgfree(res);
    return n;
  }

  int user_search() override {
    if (ld_ == nullptr) return 0;
    std::string filter = "(uid=" + d_.user_uid + ")";
    char *attrs[] = {const_cast<char *>("kvoAuthID"), nullptr};
    int msgid = -1;
    if (ldap_search_ext(ld_, d_.people_base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                        nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS)
      return 0;
    LDAPMessage *res = nullptr;
    int n = 0, last = 0;
    // Waiting on this msgid keeps threads that share the handle from taking each other's answers.
    // LDAP_MSG_ALL collects the whole chain, and the null timeout sets no limit.
    if (ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res) > 0) {
      for (LDAPMessage *m = ldap_first_message(ld_, res); m != nullptr; m = ldap_next_message(ld_, m)) {
        last = ldap_msgtype(m);
        n += last == LDAP_RES_SEARCH_ENTRY;
      }
    }
    ldap_msgfree(res);
    // The chain must end with the search result message: one entry followed by it gives 1, while a
    // chain without it gives 0.
    return last == LDAP_RES_SEARCH_RESULT ? n : 0;
  }

 private:
  Directory d_;
  LDAP *ld_;
};

}  // namespace

std::unique_ptr<Session> ours_session(const Directory &d) { return std::make_unique<OursSession>(d); }

bool ours_authenticate(const Directory &d) {
  LDAP *ld = ldap_init(d.host_port.c_str(), 0);
  if (ld == nullptr) return false;
  bool ok = false;
  std::string dn;
  if (ldap_simple_bind_s(ld, d.search_dn.c_str(), d.search_pw.c_str()) == LDAP_SUCCESS) {
    std::string filter = "(&(objectClass=inetOrgPerson)(uid=" + d.user_uid + "))";
    char *attrs[] = {const_cast<char *>("kvoAuthID"), nullptr};
    LDAPMessage *res = nullptr;
    if (ldap_search_s(ld, d.people_base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &res) ==
            LDAP_SUCCESS &&
        ldap_count_entries(ld, res) == 1) {
      LDAPMessage *e = ldap_first_entry(ld, res);
      char *found = ldap_get_dn(ld, e);
      struct berval **ids = ldap_get_values_len(ld, e, "kvoAuthID");
      // Copied into dn because found is freed below. Without exactly one AuthID, dn stays empty,
      // the second bind is skipped and the cycle returns false.
      if (found != nullptr && ldap_count_values_len(ids) == 1) dn = found;
      ldap_value_free_len(ids);
      ldap_memfree(found);
    }
    ldap_msgfree(res);
  }
  if (!dn.empty()) {
    LDAP *user = ldap_init(d.host_port.c_str(), 0);
    ok = user != nullptr && ldap_simple_bind_s(user, dn.c_str(), d.user_pw.c_str()) == LDAP_SUCCESS;
    if (user != nullptr) ldap_unbind(user);
  }
  // The search session stays open until the user's bind is over, so both connections exist at
  // once.
  ldap_unbind(ld);
  return ok;
}

}  // namespace enginebench
