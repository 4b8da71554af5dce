// Allocation for the DN and URL code, with the planned failures of the tests.
#include "libldap/ldap_dnurl_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace dz::ldap {
namespace {

// -1: no failure planned. Otherwise the number of allocations still to pass.
std::atomic<long> g_fail_countdown{-1};

bool should_fail() {
  long n = g_fail_countdown.load(std::memory_order_relaxed);
  if (n < 0) return false;
  // Several threads may race here in a test; exactly one of them fails.
  while (n >= 0) {
    if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 0;
  }
  return false;
}

}  // namespace

void *dnurl_malloc(std::size_t size) { return should_fail() ? nullptr : std::malloc(size ? size : 1); }

void *dnurl_calloc(std::size_t count, std::size_t size) {
  return should_fail() ? nullptr : std::calloc(count ? count : 1, size ? size : 1);
}

char *dnurl_strndup(const char *text, std::size_t length) {
  char *copy = static_cast<char *>(dnurl_malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *dnurl_strdup(const char *text) { return dnurl_strndup(text, std::strlen(text)); }

namespace testing {
void dnurl_fail_allocation(long n) { g_fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace dz::ldap
