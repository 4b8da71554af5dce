// stunnel4 on a free loopback port in front of a plain TCP service (a
// slapd's ldap:// port): a TLS server built on OpenSSL that resumes TLS 1.2
// and 1.3 sessions, as OpenSSL-built directory servers and TLS-offloading
// balancers do.
//
//   dz::test::StunnelOptions o;
//   o.backend_port = dz::test::SlapdServer::shared().port();
//   o.max_version = "TLSv1.2";                  // a TLS 1.2-only server
//   dz::test::StunnelServer tls(o);
//   ... "ldaps://" + tls.host_port() ...
//
// Construction returns once stunnel listens (bounded by start_timeout) and
// throws std::runtime_error with its log otherwise; destruction stops it.
// The certificate is the test server's (scripts/gen-test-certs.sh), valid
// for 127.0.0.1, ::1 and localhost. Start it from the test's main thread
// (see SlapdServer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

struct StunnelOptions {
  std::string backend_host = "127.0.0.1";  // numeric loopback address
  uint16_t backend_port = 0;               // required
  // stunnel's names: "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3".
  std::string min_version = "TLSv1.2";
  std::string max_version = "TLSv1.3";
  // Session resumption: the server's session cache for TLS 1.2, session
  // tickets for TLS 1.3. Off: every connection is a full handshake.
  bool session_resumption = true;
  std::chrono::seconds session_timeout{300};
  // Empty: the test server certificate and key.
  std::filesystem::path cert;
  std::filesystem::path key;
  // stunnel's "debug" level. "info" logs each handshake as new or resumed
  // (see handshakes()); a benchmark wants "warning".
  std::string log_level = "info";
  std::chrono::milliseconds start_timeout{10000};
};

class StunnelServer {
 public:
  explicit StunnelServer(StunnelOptions options);
  ~StunnelServer();
  StunnelServer(const StunnelServer&) = delete;
  StunnelServer& operator=(const StunnelServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }
  std::string host_port() const;  // "127.0.0.1:PORT"
  std::string uri() const;        // "ldaps://127.0.0.1:PORT"
  pid_t pid() const { return child_.pid(); }

  // Handshakes stunnel has logged so far (log_level "info" or finer).
  struct Handshakes {
    int full = 0;
    int resumed = 0;
  };
  Handshakes handshakes() const;

  std::string log() const;  // stunnel's own log
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write_config() const;
  bool listening() const;
  bool launch_and_wait();

  StunnelOptions options_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  Child child_;
};

}  // namespace dz::test
