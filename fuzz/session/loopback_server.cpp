#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace dz::fuzz {

namespace {

// Upper bound of one poll; callers look at client_done() again after each slice.
constexpr int kSliceMs = 10;

[[noreturn]] void die(const char *what) {
  std::perror(what);
  std::abort();
}

// 1 readable now, 0 not, -1 error.
int wait_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n <= 0) return n;
  return (p.revents & POLLIN) ? 1 : -1;
}

}  // namespace

// 1 ready, 0 not yet (a slice passed or the client has news), -1 error or
// hang-up without data.
int LoopbackServer::wait_fd(int fd, short events) {
  // The eventfd's own result is not looked at: being readable just ends the poll early, and the
  // caller gets 0 and checks the state again.
  pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  int n = poll(p, 2, kSliceMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // Tested before the hang-up bits, so bytes that arrived ahead of a close are still read.
  if (p[0].revents & events) return 1;
  if (p[0].revents != 0) return -1;
  return 0;
}

void LoopbackServer::wake() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) die("eventfd write");
}

LoopbackServer &LoopbackServer::instance() {
  // Never destroyed: the thread lives as long as the process.
  static LoopbackServer *server = new LoopbackServer();
  return *server;
}

LoopbackServer::LoopbackServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) die("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below finds out which.
  a.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("bind");
  if (listen(listen_fd_, 16) != 0) die("listen");
  socklen_t len = sizeof a;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) die("getsockname");
  port_ = ntohs(a.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) die("eventfd");
  // Started last, because loop() uses the sockets and the eventfd set up above.
  thread_ = std::thread([this] { loop(); });
  thread_.detach();
}

void LoopbackServer::begin(ServerScript script) {
  std::unique_lock<std::mutex> lock(mu_);
  script_ = std::move(script);
  client_done_ = false;
  server_done_ = false;
  phase_ = 0;
  job_ready_ = true;
  uint64_t count = 0;
  // Takes the wake-up left by the previous end(); otherwise the eventfd would stay readable and
  // each wait_fd() would return at once. EAGAIN just means there was none.
  if (read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN) die("eventfd read");
  cv_.notify_all();
}

void LoopbackServer::advance() {
  std::lock_guard<std::mutex> lock(mu_);
  ++phase_;
  wake();
  cv_.notify_all();
}

// False when the client ended first.
bool LoopbackServer::wait_phase(int phase) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return phase_ >= phase || client_done_; });
  if (client_done_) return false;
  // The news is taken; the end of the run, if it comes, wakes the polls again.
  uint64_t count = 0;
  // Read under mu_, which end() also holds when it writes, so an end not seen above cannot have
  // its wake-up swallowed here.
  if (read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN) die("eventfd read");
  return true;
}

bool LoopbackServer::end() {
  std::unique_lock<std::mutex> lock(mu_);
  client_done_ = true;
  wake();
  cv_.notify_all();
  // False after five seconds means the thread is still busy with this script.
  return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return server_done_; });
}

bool LoopbackServer::client_done() {
  std::lock_guard<std::mutex> lock(mu_);
  return client_done_;
}

void LoopbackServer::loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return job_ready_; });
      job_ready_ = false;
    }
    run_job();
    std::lock_guard<std::mutex> lock(mu_);
    server_done_ = true;
    cv_.notify_all();
  }
}

void LoopbackServer::run_job() {
  bool served = false;
  for (;;) {
    bool done = client_done();
    // done is sampled before the look at the queue, so one last pass after the client's end still
    // clears waiting connections instead of leaving them to the next run.
    int ready = done ? wait_now(listen_fd_) : wait_fd(listen_fd_, POLLIN);
    if (ready > 0) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // The first connection gets the script; later ones are closed at once.
        if (!served) {
          served = true;
          serve(fd);
        }
        close(fd);
        continue;
      }
    }
    if (done) return;
  }
}

void LoopbackServer::serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (const ServerPiece &piece : script_.pieces) {
    if (!wait_phase(piece.phase)) return;
    for (int i = 0; i < piece.requests_before; ++i)
      if (!read_request(fd)) return;
    if (!send_all(fd, piece.bytes)) return;
  }
  if (script_.reset) {
    // Closed by the caller with a zero linger: the peer gets an RST after
    // the bytes, which it can still read first.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return;
  }
  // Closes the sending side only: the client sees the end of the stream while its last request can
  // still be read.
  if (!script_.hold_open) shutdown(fd, SHUT_WR);
  drain(fd);
}

// One BER element as the client sends it: a one-byte tag, a definite length.
bool LoopbackServer::read_request(int fd) {
  std::string got;
  // Grows as the header becomes known. For 30 82 01 0A it goes from 2 to 4, then to 2 + 2 + 266 =
  // 270.
  size_t need = 2;
  bool have_length = false;
  while (got.size() < need) {
    if (client_done()) return false;
    int ready = wait_fd(fd, POLLIN);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char buf[4096];
    // Asks for no more than this element needs, so the start of a following request stays in the
    // socket for the next call.
    size_t want = need - got.size();
    ssize_t n = recv(fd, buf, want < sizeof buf ? want : sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    if (!have_length && got.size() >= 2) {
      unsigned char l = static_cast<unsigned char>(got[1]);
      if (l < 0x80) {
        need = 2 + l;
        have_length = true;
      } else {
        size_t bytes = l & 0x7f;
        // Refuses the indefinite form (0x80) and lengths of more than four bytes.
        if (bytes == 0 || bytes > 4) return false;
        if (got.size() < 2 + bytes) {
          need = 2 + bytes;
          continue;
        }
        size_t len = 0;
        for (size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<unsigned char>(got[2 + i]);
        if (len > (1u << 20)) return false;
        need = 2 + bytes + len;
        have_length = true;
      }
    }
  }
  return true;
}

bool LoopbackServer::send_all(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (client_done()) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (wait_fd(fd, POLLOUT) < 0) return false;
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads what the client still sends (its unbind) until it closes, so that
// closing here never turns into a reset that races the client's reads.
void LoopbackServer::drain(int fd) {
  for (;;) {
    bool done = client_done();
    int ready = done ? wait_now(fd) : wait_fd(fd, POLLIN);
    if (ready < 0) return;
    if (ready > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      continue;
    }
    if (done) return;
  }
}

}  // namespace dz::fuzz
