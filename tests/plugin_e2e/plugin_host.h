// A test host for the plug-in module: it loads the module with dlopen as
// the database client does, calls its entry point with a configuration
// written for a test directory, and drives the callbacks, keeping every
// line the plug-in logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "didizuvo/kvo_auth_plugin.h"

namespace plugin_e2e {

// The configuration for a directory at host_port with the standard test
// data: users under ou=people, kvoAuthID, the search identity. `extra`
// lines are appended; a key in `without` is left out (for example
// "SEARCH_DN" for anonymous searches).
std::string config_for(const std::string &host_port, const std::string &extra = "",
                       const std::vector<std::string> &without = {});

struct LogLine {
  int32_t level;
  std::string text;
};

struct Outcome {
  int32_t rc = 0;
  std::optional<std::string> message;  // what the call handed back
};

struct WhoAmI : Outcome {
  std::string authid;
  int32_t authid_len = -1;
  std::string userid;
  int32_t userid_len = -1;
};

struct TokenView {
  std::string eyecatcher;  // the 16 bytes up to the first NUL
  bool eyecatcher_terminated = false;
  bool has_session = false;
  std::string user_dn;
  uint32_t authid_len = 0;
  std::string authid;
};

struct Check : Outcome {
  std::optional<TokenView> token;  // what a returned token held; it is freed
};

struct CheckArgs {
  std::string userid{};
  std::string password{};
  uint32_t flags = 0;
  bool token_out = true;
  std::optional<std::string> new_password{};
  std::optional<int32_t> userid_len{};    // default: the text's length
  std::optional<int32_t> password_len{};  // default: the text's length
};

class PluginHost {
 public:
  // The module, loaded once per process (DZ_PLUGIN_MODULE). Loading it
  // fails the calling test when dlopen does.
  static PluginHost &instance();

  // Writes config to a private file, names it in KVOLDAPSecurityConfig and
  // calls the entry point. The log is cleared first.
  Outcome init(const std::string &config);

  WhoAmI whoami();
  Check check(const CheckArgs &args);
  // The raw callback, for hosts that keep the token themselves.
  const kvo_auth_functions &table() const { return table_; }

  std::vector<LogLine> log() const;
  void clear_log();
  // Log callback handed to the plug-in; safe from any thread.
  void record(int32_t level, const char *text, int32_t length);

 private:
  PluginHost();
  std::optional<std::string> take_message(char *message, int32_t length);

  void *handle_ = nullptr;
  kvo_auth_init_fn init_ = nullptr;
  kvo_auth_functions table_{};
  std::filesystem::path config_path_;
  mutable std::mutex log_mu_;
  std::vector<LogLine> log_;
};

// Reads a token as the host sees it.
TokenView view_token(const void *token);

// Sockets this process holds open (a token's search session is one).
int open_sockets();

}  // namespace plugin_e2e
