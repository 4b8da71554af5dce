// Reading small regular files into wiped buffers.
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace zek_cms {

void WipedBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

ReadStatus open_status(int err) {
  return (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO) ? ReadStatus::not_found
                                                                           : ReadStatus::unreadable;
}

}  // namespace

ReadStatus read_regular_file(const char *path, size_t max_size, WipedBytes &out) {
  out.wipe();
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return open_status(errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ReadStatus::unreadable;
  if (!S_ISREG(st.st_mode)) return ReadStatus::not_found;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_size) return ReadStatus::too_large;

  // The size may change while reading: read up to one byte past the bound
  // to notice a file that grew beyond it.
  std::vector<unsigned char> &buf = out.bytes();
  buf.resize(max_size + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.wipe();
      return ReadStatus::unreadable;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_size) {
    out.wipe();
    return ReadStatus::too_large;
  }
  // Shrinking keeps the bytes in place; the tail past got was never written.
  buf.resize(got);
  return ReadStatus::ok;
}

}  // namespace zek_cms
