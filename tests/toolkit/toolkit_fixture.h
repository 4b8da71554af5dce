// Helpers for the toolkit's tests: environments and secure sockets over a
// real TCP connection, and certificates made on the spot.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zek.h"
#include "slapd_fixture.h"
#include "test_net.h"
#include "tls_io.h"

namespace dz::test {

struct EnvOptions {
  std::filesystem::path keydb;    // empty: the test key database (client + CA)
  std::string password = "\x01";  // "\x01": the test password; "": none
  std::filesystem::path stash;
  std::string label;
  bool register_io = true;
};

// An environment, closed with the object.
class ZekEnv {
 public:
  ZekEnv();
  ~ZekEnv();
  ZekEnv(const ZekEnv&) = delete;
  ZekEnv& operator=(const ZekEnv&) = delete;
  zek_handle get() const { return h_; }
  // Sets the key database, password or stash, label and I/O table.
  void configure(const EnvOptions& o);
  zek_status init() { return zek_environment_init(h_); }

 private:
  zek_handle h_ = nullptr;
};

// A secure socket over a fresh TCP connection to 127.0.0.1:port.
class ZekSoc {
 public:
  ZekSoc(zek_handle env, uint16_t port, int io_timeout_ms = 5000);
  ~ZekSoc();
  ZekSoc(const ZekSoc&) = delete;
  ZekSoc& operator=(const ZekSoc&) = delete;
  zek_handle get() const { return h_; }
  void set_host(const std::string& host);
  // The handshake, resumed while it would block.
  zek_status handshake();
  // Writes all of data, then reads until the peer closes or `until`
  // appears; the status of the last call.
  zek_status exchange(const std::string& data, std::string& reply, const std::string& until = "");
  TlsIoData* io_data();  // the toolkit's copy
  std::string buffer(int id);

 private:
  zek_handle h_ = nullptr;
  UniqueFd fd_;
};

// A leaf certificate and key signed by the test CA, written as PEM files
// into dir: name.pem and name.key.
struct LeafSpec {
  std::string name;
  std::string common_name = "localhost";
  std::vector<std::string> sans;  // "DNS:x", "IP:1.2.3.4"
  long not_before_days = -1;      // relative to now
  long not_after_days = 365;
};
void make_leaf(const TestCerts& ca, const std::filesystem::path& dir, const LeafSpec& leaf);

// s_server options for serving cert/key from the test certificate set.
std::vector<std::string> server_args(const std::filesystem::path& cert, const std::filesystem::path& key,
                                     std::vector<std::string> more = {});

}  // namespace dz::test
