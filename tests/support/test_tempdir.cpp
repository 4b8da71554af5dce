/*
 * Creates and removes private directories, and reads and writes whole files. An empty path marks
 * an object that owns no directory, the state a move leaves behind, and its destructor removes
 * nothing. Creating, reading and writing throw on failure, while removal discards its errors
 * because it runs in a destructor.
 */
#include "test_tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace dz::test {
namespace {

bool keep_dirs() {
  const char* v = std::getenv("DZ_KEEP_TEST_DIRS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An unset or relative TMPDIR falls back to /tmp, so the result does not depend on the working
  // directory.
  std::string tmpl = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/dz-" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place and so needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty() || keep_dirs()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  // An existing file keeps its old mode through O_CREAT; make it the asked one.
  fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked, so each round continues at done.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write " + path.string() + " failed");
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) throw std::runtime_error("close " + path.string() + " failed");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace dz::test
