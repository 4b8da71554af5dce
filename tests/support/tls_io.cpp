/*
 * Moves bytes between a socket and the toolkit: each callback tries recv or send first and polls
 * only when the call would block. The user data record, if its key matches, supplies the time-out
 * and collects the counters.
 */
#include "tls_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace dz::test {

namespace {

TlsIoData* record(void* user_data) {
  auto* d = static_cast<TlsIoData*>(user_data);
  // Null or foreign user data yields null; the callbacks then still work, with a 5000 ms wait and
  // no counting.
  return d && d->key == TlsIoData().key ? d : nullptr;
}

// 1 when ready, 0 on time-out, -1 on error.
int wait_for(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // poll also returns above 0 for a hang-up or socket error, which the retried recv or send then
    // reports.
    return r > 0 ? 1 : r;
  }
}

template <typename Op>
int move_bytes(int fd, void* user_data, short events, Op op, int32_t TlsIoData::*counter) {
  TlsIoData* d = record(user_data);
  if (d) ++(d->*counter);
  int timeout_ms = d ? d->timeout_ms : 5000;
  for (;;) {
    ssize_t r = op();
    // A recv result of 0, the peer's close, is passed up and not retried.
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (d && d->no_wait) return -1;
    // The time-out bounds one wait, not the whole call; another would-block starts a fresh wait.
    int w = wait_for(fd, events, timeout_ms);
    if (w == 0) {
      if (d) d->timed_out = 1;
      errno = EIO;
      return -1;
    }
    if (w < 0) return -1;
  }
}

int io_read(int fd, char* buffer, int length, void* user_data) {
  return move_bytes(fd, user_data, POLLIN, [&] { return recv(fd, buffer, static_cast<size_t>(length), 0); },
                    &TlsIoData::reads);
}

int io_write(int fd, const char* buffer, int length, void* user_data) {
  return move_bytes(fd, user_data, POLLOUT,
                    [&] { return send(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL); },
                    &TlsIoData::writes);
}

int io_ioctl(int fd, int command, void* user_data) {
  if (TlsIoData* d = record(user_data)) {
    if (command == 900) ++d->handshake_cmds;
    if (command == 901) ++d->data_cmds;
  }
  if (command != 900 && command != 901) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace

TlsIoTable* tls_io_table() {
  static TlsIoTable table = {io_read, io_write, nullptr, io_ioctl, nullptr, nullptr};
  return &table;
}

}  // namespace dz::test
