// The name of the user the process runs as.
#include "platform/username.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace dz::platform {
namespace {
// Generous for any real password database entry; bounds the retries.
constexpr size_t kMaxEntryBuffer = 1u << 20;
}  // namespace

int current_user_name(std::string &out) {
  out.clear();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; either way this is only a first guess.
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  try {
    for (;;) {
      std::vector<char> buf(size);
      struct passwd pw;
      struct passwd *found = nullptr;
      int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE && size < kMaxEntryBuffer) {
        // From 1024, ten doublings reach kMaxEntryBuffer; an ERANGE at that size goes back to the
        // caller.
        size *= 2;
        continue;
      }
      if (rc != 0) return rc;
      // getpwuid_r reports a missing user as success with found left null.
      if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return ENOENT;
      // pw_name points into buf, so the name is copied before buf is destroyed.
      out = found->pw_name;
      return 0;
    }
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

int current_user_name(char *buffer, uint32_t *size) {
  if (buffer == nullptr || size == nullptr) return EINVAL;
  std::string name;
  int rc = current_user_name(name);
  if (rc != 0) return rc;
  size_t needed = name.size() + 1;
  // For "alice" needed is 6: a *size of 5 fails here with buffer untouched, 6 just fits.
  if (needed > *size) {
    *size = static_cast<uint32_t>(needed);
    return ERANGE;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = static_cast<uint32_t>(needed);
  return 0;
}

}  // namespace dz::platform
