// Inside the TLS engine: environments, secure sockets and their settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "cms/zek_cms.h"
#include "include/zek.h"
#include "oczs/zek_ocz.h"

namespace zek {

// Protocol, cipher and identity choices. An environment's are copied into
// each socket it opens; the socket may then change its own.
struct Settings {
  std::map<int, int> enums;
  std::map<int, std::string> lists;  // cipher lists and the signature-algorithm list
  std::optional<std::string> label;  // client certificate
  int enum_or(int id, int fallback) const {
    auto it = enums.find(id);
    return it == enums.end() ? fallback : it->second;
  }
};

// A cipher suite OpenSSL knows in the toolkit's library context.
struct SuiteTable {
  std::map<uint16_t, const SSL_CIPHER*> by_id;
  std::map<std::string, const SSL_CIPHER*> by_standard_name;
  SSL_CTX* owner = nullptr;  // keeps the SSL_CIPHER objects alive
  ~SuiteTable();
};

struct CachedSession {
  SSL_SESSION* session = nullptr;
  time_t expires = 0;
};

// What an initialised environment shares with its sockets; sockets keep it
// alive when the environment is closed first.
struct Core {
  zek_ocz* ocz = nullptr;
  zek_keydb* db = nullptr;
  SSL_CTX* ctx = nullptr;
  zek_io_table io{};
  SuiteTable suites;
  int security_level = 0;

  std::mutex cache_mu;
  std::map<std::string, CachedSession> cache;

  std::mutex last_mu;
  std::string last_cipher, last_protocol;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  SSL_SESSION* take_session(const std::string& key);  // a copy of its own, or nullptr
  void store_session(const std::string& key, SSL_SESSION* s, int timeout);
  void forget_session(const std::string& key);
};

// A copy of buffer 200 whose address stays put while its length does.
class UserData {
 public:
  void assign(const char* value, size_t len);
  void* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const { return size_; }

 private:
  std::vector<std::max_align_t> bytes_;
  size_t size_ = 0;
};

// Wiped when replaced or destroyed.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }
  void assign(const char* value, size_t len);
  void clear();
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

constexpr uint32_t kEnvMagic = 0x7a656e76;  // "zenv"
constexpr uint32_t kSocMagic = 0x7a736f63;  // "zsoc"

struct Environment {
  uint32_t magic = kEnvMagic;
  std::mutex mu;
  Settings settings;
  std::string keydb_file, stash_file;
  Secret password;
  int session_timeout = 43200;
  std::optional<zek_io_table> io;
  UserData user_data;
  std::shared_ptr<Core> core;
};

enum class SocState { fresh, handshaking, connected, failed };

struct Socket {
  uint32_t magic = kSocMagic;
  std::shared_ptr<Core> core;
  Settings settings;
  int session_timeout = 43200;
  std::string host;
  int port = 0;
  int fd = -1;
  UserData user_data;
  SSL* ssl = nullptr;
  BIO* bio = nullptr;  // owned by ssl
  SocState state = SocState::fresh;
  std::string cache_key;
  std::string cipher, protocol;
  std::vector<unsigned char> cert_elems;  // zek_cert_data_elem records
  std::vector<std::unique_ptr<std::string>> cert_texts;
  bool cert_info_built = false;

  ~Socket();
};

Environment* as_env(zek_handle h);
Socket* as_soc(zek_handle h);

// Cipher lists: the settings applied to one SSL before its handshake.
zek_status apply_protocols(const Core& core, const Settings& s, SSL* ssl);
zek_status apply_ciphers(const Core& core, const Settings& s, SSL* ssl);
bool is_cipher_list_id(int id);
bool is_named_list_id(int id);
void build_suite_table(OSSL_LIB_CTX* libctx, const char* propq, SuiteTable& table);
// The text buffer 207 gives for a negotiated suite.
std::string cipher_label(const SSL_CIPHER* c);

// Certificate data of a peer certificate.
void build_cert_info(X509* cert, Socket& s);

// OpenSSL's error queue, traced and emptied, so that the host never sees
// the toolkit's errors.
void drain_errors(const char* where);

zek_status environment_init(Environment& env);
zek_status socket_open(Environment& env, Socket*& out);
zek_status socket_init(Socket& s);
zek_status socket_read(Socket& s, char* buf, int len, int* count);
zek_status socket_write(Socket& s, const char* buf, int len, int* count);
void socket_close(Socket& s);

}  // namespace zek
