// `openssl s_server` on a loopback port, for the SSL toolkit's tests and
// benchmark: started with the given options, stopped with the object.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

class OpensslServer {
 public:
  // extra: s_server options after -accept, e.g. {"-cert", c, "-key", k,
  // "-tls1_2", "-www"}. Throws when it does not start listening.
  explicit OpensslServer(const std::vector<std::string>& extra);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  uint16_t port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_{"s_server"};
  Child child_;
  uint16_t port_ = 0;
};

}  // namespace dz::test
