#include "openssl_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_net.h"

namespace dz::test {

using namespace std::chrono_literals;

OpensslServer::OpensslServer(const std::vector<std::string>& extra) {
  // A port free a moment ago may be taken by now: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port("127.0.0.1");
    std::vector<std::string> argv = {find_program("openssl"), "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    SpawnOptions opts;
    opts.output_path = dir_ / "s_server.log";
    child_ = Child::spawn(argv, opts);
    for (int i = 0; i < 100 && child_.running(); ++i) {
      // s_server prints ACCEPT once it listens; probing with a connection
      // would use up one of its accepts.
      if (log().find("ACCEPT") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    child_.stop(2000ms);
  }
  throw std::runtime_error("openssl s_server did not start: " + log());
}

OpensslServer::~OpensslServer() { child_.stop(2000ms); }

std::string OpensslServer::log() const {
  try {
    return read_file(dir_ / "s_server.log");
  } catch (...) {
    return {};
  }
}

}  // namespace dz::test
