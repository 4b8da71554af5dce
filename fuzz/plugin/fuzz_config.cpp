// Arbitrary bytes as DIDIZUVOSecurity.ini: the reader must answer 0, -19 or
// -25 with a terminated message, and never read or write out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/config.h"
#include "platform/env.h"

namespace {

// The file lives in memory; the reader opens it by its /proc path like any
// regular file.
int config_fd() {
  static int fd = [] {
    int f = memfd_create("fuzz-config", MFD_CLOEXEC);
    if (f < 0) std::abort();
    std::string path = "/proc/self/fd/" + std::to_string(f);
    dz::platform::env_set("KVOLDAPSecurityConfig", path.c_str());
    return f;
  }();
  return fd;
}

void check_message(const char *message) {
  if (message == nullptr) return;
  // The reader builds its texts in 2048-byte buffers.
  if (std::strlen(message) > 2047) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0] & 3;
  int fd = config_fd();
  if (ftruncate(fd, 0) != 0) std::abort();
  if (size > 1 && pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) std::abort();

  kvoldapConfig config;
  char *message = nullptr;
  int rc = kvoldapReadConfig(&config, flags, &message);
  if (rc != 0 && rc != -19 && rc != -25) std::abort();
  if (rc == 0 && message != nullptr) std::abort();
  check_message(message);
  std::free(message);
  return 0;
}
