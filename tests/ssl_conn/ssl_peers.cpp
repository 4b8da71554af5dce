/*
 * Each peer serves a single connection on a worker thread of its own. The constructor opens the
 * listening socket, which fills port_, before the thread starts, and the destructor sets stop_ and
 * joins, so the thread cannot outlive the members it uses. The loops wait in short polls so that
 * they notice stop_ without being woken. The relay also collects both directions in buffers,
 * because it decides record by record what to forward.
 */
#include "ssl_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace dz::test {
namespace {

constexpr int kPollMs = 50;
// 30000 / 50 gives 600 turns; accepting and the data loop after it each count their own.
constexpr int kMaxPolls = 30 * 1000 / kPollMs;  // every peer gives up after 30 s

UniqueFd accept_one(int listener, const std::atomic<bool> &stop) {
  for (int i = 0; i < kMaxPolls && !stop; i++) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, kPollMs) > 0) return UniqueFd(accept(listener, nullptr, nullptr));
  }
  return UniqueFd();
}

// Whole TLS records at the front of buf: {type, total length}, or 0 length.
size_t record_length(const std::string &buf) {
  if (buf.size() < 5) return 0;
  // The length field leaves out the 5 header bytes: 0x01 0x02 means 258, so the record takes 263
  // and a buffer of 262 still returns 0. The casts keep bytes above 0x7F from turning negative.
  size_t len = 5 + ((static_cast<unsigned char>(buf[3]) << 8) | static_cast<unsigned char>(buf[4]));
  return buf.size() >= len ? len : 0;
}

}  // namespace

SilentListener::SilentListener() : listener_(listen_tcp("127.0.0.1", 0, port_)) {
  thread_ = std::thread([this] { run(); });
}

SilentListener::~SilentListener() {
  stop_ = true;
  thread_.join();
}

std::string SilentListener::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return got_;
}

void SilentListener::run() {
  UniqueFd conn = accept_one(listener_.get(), stop_);
  if (!conn.valid()) return;
  for (int i = 0; i < kMaxPolls && !stop_; i++) {
    struct pollfd p = {conn.get(), POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    // received() may copy got_ from the test's thread at the same moment.
    std::lock_guard<std::mutex> g(mu_);
    got_.append(buf, static_cast<size_t>(n));
  }
}

CuttingRelay::CuttingRelay(uint16_t target_port) : target_(target_port), listener_(listen_tcp("127.0.0.1", 0, port_)) {
  thread_ = std::thread([this] { run(); });
}

CuttingRelay::~CuttingRelay() {
  stop_ = true;
  thread_.join();
}

// Client bytes pass as they come; server records pass whole until the
// client has sent application data, and the next application-data record
// from the server goes out half, then both sides are closed.
void CuttingRelay::run() {
  UniqueFd client = accept_one(listener_.get(), stop_);
  if (!client.valid()) return;
  UniqueFd server = connect_tcp("127.0.0.1", target_, std::chrono::milliseconds(5000));
  if (!server.valid()) return;
  std::string from_client, from_server;
  bool client_sent_data = false;
  for (int i = 0; i < kMaxPolls && !stop_; i++) {
    struct pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    if (poll(p, 2, kPollMs) <= 0) continue;
    char buf[16384];
    if (p[0].revents) {
      ssize_t n = recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      from_client.append(buf, static_cast<size_t>(n));
      // A partial record stays in the buffer until later bytes complete it.
      for (size_t len; (len = record_length(from_client)) > 0; from_client.erase(0, len)) {
        if (from_client[0] == 0x17) client_sent_data = true;
        if (!send_all(server.get(), from_client.substr(0, len))) return;
      }
    }
    if (p[1].revents) {
      ssize_t n = recv(server.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      from_server.append(buf, static_cast<size_t>(n));
      for (size_t len; (len = record_length(from_server)) > 0; from_server.erase(0, len)) {
        if (from_server[0] == 0x17 && client_sent_data) {
          // A record of 105 bytes goes out as 5 + 50, so its header promises 100 bytes and only 50
          // arrive before the close.
          send_all(client.get(), from_server.substr(0, 5 + (len - 5) / 2));
          cut_ = true;
          return;
        }
        if (!send_all(client.get(), from_server.substr(0, len))) return;
      }
    }
  }
}

}  // namespace dz::test
