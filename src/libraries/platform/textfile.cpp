// Whole-file reads of small configuration files.
#include "platform/textfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dz::platform {
namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

int open_regular_file(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; it
  // means nothing for a regular file.
  Fd f{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return -1;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

FILE *fopen_regular_file(const char *path) {
  int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, "r");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

int read_small_file(const char *path, size_t max_size, std::string &out) {
  out.clear();
  Fd f{open_regular_file(path)};
  if (f.fd < 0) return errno;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return errno;
  if (static_cast<unsigned long long>(st.st_size) > max_size) return EFBIG;

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The file may grow after fstat; the limit holds all the same.
    if (out.size() + static_cast<size_t>(n) > max_size) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace dz::platform
