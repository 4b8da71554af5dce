// Peers for the secure-connection tests: a TCP listener that records what
// it is sent and never answers, and a relay to a TLS server that cuts the
// first application-data record coming back and closes. Loopback only;
// both stop with the object.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "test_net.h"

namespace dz::test {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  uint16_t port() const { return port_; }
  std::string received() const;

 private:
  void run();
  uint16_t port_ = 0;  // before listener_: filled while it is made
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

class CuttingRelay {
 public:
  explicit CuttingRelay(uint16_t target_port);
  ~CuttingRelay();
  uint16_t port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  void run();
  uint16_t port_ = 0, target_ = 0;  // before listener_
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace dz::test
