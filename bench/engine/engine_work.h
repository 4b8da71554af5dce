// The benchmarked directory work, described with standard types only so
// that our library and OpenLDAP's libldap (whose names clash with ours)
// can each do it in a translation unit of their own.
#ifndef DZ_BENCH_ENGINE_WORK_H
#define DZ_BENCH_ENGINE_WORK_H

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>

namespace enginebench {

struct Directory {
  std::string host_port;  // 127.0.0.1:PORT, for our ldap_init
  std::string uri;        // ldap://127.0.0.1:PORT, for ldap_initialize
  std::string search_dn, search_pw;  // the identity without a size limit
  std::string people_base, bulk_base;
  std::string user_uid, user_pw;     // the user an authentication checks
};

// The attributes every bulk entry has; each is read with
// ldap_get_values_len, as the plug-in reads its values.
inline const char *const kBulkAttributes[] = {"objectClass", "uid", "cn", "sn"};

// Bytes of heap in use in this process: glibc's count of the chunks handed
// out (uordblks, malloc's chunk headers included) plus its mmapped blocks
// (hblkhd). Both libraries allocate through the same malloc.
inline long long heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks) + static_cast<long long>(m.hblkhd);
}

// A session bound as the search identity, kept across iterations.
class Session {
 public:
  virtual ~Session() = default;
  // One subtree search of the bulk entries; every value of every entry is
  // read. The number of values seen, 0 on failure. With `heap_growth`, the
  // heap in use just before the whole result is freed (its peak: every
  // entry received and read) less that before the search.
  virtual size_t bulk_search(long long *heap_growth = nullptr) = 0;
  // One search for the user's entry with its AuthID: ldap_search_ext, then
  // ldap_result for that message ID. Many threads may call it at once on
  // one session. The number of entries found, 0 on failure.
  virtual int user_search() = 0;
};

std::unique_ptr<Session> ours_session(const Directory &d);

// One authentication cycle as the plug-in runs it: a session bound as the
// search identity finds the user's entry and AuthID, a second session
// binds as that entry, both are closed. False on any failure.
bool ours_authenticate(const Directory &d);

// The same work done with libldap. It lives in a module of its own, loaded
// at run time: linked into this program, the names both libraries define
// would all bind to one of them.
struct RefApi {
  std::unique_ptr<Session> (*session)(const Directory &d);
  bool (*authenticate)(const Directory &d);
};

}  // namespace enginebench

extern "C" const enginebench::RefApi *engine_bench_openldap_api();

#endif
