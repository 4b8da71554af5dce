#include "stunnel_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "slapd_fixture.h"
#include "test_net.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A value placed in stunnel's configuration: one line, no comment start.
const std::string& config_value(const std::string& value, const char* what) {
  if (value.empty() || value.find_first_of("\r\n;#") != std::string::npos) {
    throw std::invalid_argument(std::string("stunnel fixture: bad ") + what + ": '" + value + "'");
  }
  return value;
}

std::string program() {
  try {
    return find_program("stunnel4");
  } catch (const std::exception&) {
    return find_program("stunnel");
  }
}

}  // namespace

StunnelServer::StunnelServer(StunnelOptions options) : options_(std::move(options)), dir_("stunnel") {
  if (options_.backend_port == 0) throw std::invalid_argument("stunnel fixture: no backend port");
  config_value(options_.backend_host, "backend host");
  config_value(options_.min_version, "min_version");
  config_value(options_.max_version, "max_version");
  config_value(options_.log_level, "log_level");
  if (options_.cert.empty()) options_.cert = test_certs().server_cert();
  if (options_.key.empty()) options_.key = test_certs().server_key();
  config_value(options_.cert.string(), "cert");
  config_value(options_.key.string(), "key");

  // A port free a moment ago may be taken by the time stunnel binds it.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = free_port(host_);
    write_config();
    if (launch_and_wait()) return;
    std::string l = log();
    bool clash = l.find("Address already in use") != std::string::npos;
    if (!clash || attempt == kAttempts) {
      throw std::runtime_error("stunnel did not start listening on " + host_port() + "; its log:\n" +
                               tail(l));
    }
    std::remove((dir() / "stunnel.log").c_str());
  }
}

StunnelServer::~StunnelServer() { child_.stop(5000ms); }

std::string StunnelServer::host_port() const { return host_ + ":" + std::to_string(port_); }
std::string StunnelServer::uri() const { return "ldaps://" + host_port(); }

std::string StunnelServer::log() const {
  try {
    return read_file(dir() / "stunnel.log");
  } catch (const std::exception&) {
    return {};
  }
}

StunnelServer::Handshakes StunnelServer::handshakes() const {
  std::string l = log();
  return {count_of(l, "TLS accepted: new session negotiated"),
          count_of(l, "TLS accepted: previous session reused")};
}

void StunnelServer::write_config() const {
  std::ostringstream c;
  // Foreground, so that it stays our child and logs to the file we give
  // it; no pid file, no syslog, no privilege change.
  c << "foreground = yes\npid =\nsyslog = no\n"
    << "debug = " << options_.log_level << "\n"
    << "[relay]\n"
    << "accept = " << host_port() << "\n"
    << "connect = " << options_.backend_host << ":" << options_.backend_port << "\n"
    << "cert = " << options_.cert.string() << "\n"
    << "key = " << options_.key.string() << "\n"
    // Client certificates are not asked for; the CA only keeps stunnel
    // from warning that it trusts nothing.
    << "CAfile = " << test_certs().ca_cert().string() << "\n"
    << "verifyChain = no\n"
    << "sslVersionMin = " << options_.min_version << "\n"
    << "sslVersionMax = " << options_.max_version << "\n"
    << "sessionResume = " << (options_.session_resumption ? "yes" : "no") << "\n"
    << "sessionCacheTimeout = " << options_.session_timeout.count() << "\n";
  write_file(dir() / "stunnel.conf", c.str());
}

// Reads the kernel's socket table instead of connecting: a probe
// connection would cost stunnel a failed handshake and a backend
// connection, and show up in its log.
bool StunnelServer::listening() const {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port_));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (local == want && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

bool StunnelServer::launch_and_wait() {
  SpawnOptions so;
  so.output_path = dir() / "stunnel.log";
  child_ = Child::spawn({program(), (dir() / "stunnel.conf").string()}, so);
  auto deadline = Clock::now() + options_.start_timeout;
  while (Clock::now() < deadline) {
    if (!child_.running()) return false;
    if (listening()) return true;
    std::this_thread::sleep_for(10ms);
  }
  child_.stop(2000ms);
  return false;
}

}  // namespace dz::test
