// Helpers for the connection tests: descriptor counts, a listener whose
// accept queue is full (connects to it hang), sockets' settings.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_net.h"

namespace dz::connect_test {

inline int open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// A listener on 127.0.0.1 that never accepts, with its queue filled, so
// that one more connect gets no answer at all.
class FullListener {
 public:
  FullListener() {
    listener_ = dz::test::listen_tcp("127.0.0.1", 0, port_);
    listen(listener_.get(), 0);
    for (int i = 0; i < 16; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers_.emplace_back(fd);
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) return;  // this one hangs: the queue is full
    }
    ready_ = false;
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  dz::test::UniqueFd listener_;
  uint16_t port_ = 0;
  std::vector<dz::test::UniqueFd> fillers_;
  bool ready_ = true;
};

inline bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
inline bool has_keepalive(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0 && on == 1;
}
inline bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace dz::connect_test
