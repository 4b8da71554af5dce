/*
 * Drives an authentication plug-in through its C interface and turns the raw buffers, messages and
 * tokens it hands back into values that tests can compare. One process-wide object loads the
 * module, and init() must come before whoami() or check(), because it fills the callback table
 * they call through. Many out-parameters start with marker values, so that one left untouched can
 * be noticed. Messages and tokens are copied and then released through the plug-in's own
 * functions. Log lines collect under a mutex until cleared.
 */
#include "plugin_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "test_tempdir.h"

namespace plugin_e2e {

namespace {

// The callback carries no context pointer, so the line reaches its host through the singleton.
extern "C" int32_t host_log(int32_t level, const char *message, int32_t length) {
  PluginHost::instance().record(level, message, length);
  return 0;
}

bool has_key(const std::vector<std::string> &keys, const std::string &key) {
  for (const std::string &k : keys)
    if (k == key) return true;
  return false;
}

}  // namespace

std::string config_for(const std::string &host_port, const std::string &extra,
                       const std::vector<std::string> &without) {
  const std::pair<const char *, const char *> lines[] = {
      {"LDAP_HOST", nullptr},
      {"USER_BASEDN", "ou=people,dc=example,dc=com"},
      {"USER_OBJECTCLASS", "inetOrgPerson"},
      {"USERID_ATTRIBUTE", "uid"},
      {"AUTHID_ATTRIBUTE", "kvoAuthID"},
      {"SEARCH_DN", "cn=search,ou=services,dc=example,dc=com"},
      {"SEARCH_PW", "search-pw-7"},
  };
  std::string text;
  for (const auto &[key, value] : lines) {
    if (has_key(without, key)) continue;
    text += std::string(key) + "=" + (value != nullptr ? value : host_port) + "\n";
  }
  return text + extra;
}

PluginHost &PluginHost::instance() {
  static PluginHost host;
  return host;
}

// Throwing here leaves the static in instance() unconstructed, so the next call tries the load
// again. RTLD_NOW makes unresolved symbols fail at this point, not in the middle of a later test.
PluginHost::PluginHost() {
  handle_ = dlopen(DZ_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  init_ = reinterpret_cast<kvo_auth_init_fn>(dlsym(handle_, KVO_AUTH_ENTRY_POINT));
  if (init_ == nullptr) throw std::runtime_error("the module has no entry point");
  // Lives as long as the process: the plug-in may be re-initialised by any test.
  static dz::test::TempDir dir("plugin-e2e");
  config_path_ = dir / "DIDIZUVOSecurity.ini";
}

Outcome PluginHost::init(const std::string &config) {
  dz::test::write_file(config_path_, config);
  // A value inherited from the environment must not reach the plug-in along with the file named
  // here.
  dz::platform::env_unset("KVOPATH");
  dz::platform::env_set("KVOLDAPSecurityConfig", config_path_.c_str());
  clear_log();
  char *message = nullptr;
  int32_t length = 0;
  Outcome out;
  out.rc = init_(1, &table_, host_log, &message, &length);
  out.message = take_message(message, length);
  return out;
}

// Checks the reported length, copies the text and frees the original through the table. init()
// uses this too, so an entry point that fails with a message must still have set
// free_error_message.
std::optional<std::string> PluginHost::take_message(char *message, int32_t length) {
  if (message == nullptr) {
    EXPECT_EQ(length, 0);
    return std::nullopt;
  }
  std::string text = message;
  EXPECT_EQ(length, static_cast<int32_t>(text.size()));
  table_.free_error_message(message);
  return text;
}

WhoAmI PluginHost::whoami() {
  char authid[KVO_AUTH_AUTHID_BUFSIZE];
  char userid[KVO_AUTH_USERID_BUFSIZE];
  char domain[16];
  // The filler makes a missing terminator visible: strnlen below then runs on into the x's, at
  // most to the end of the buffer.
  std::memset(authid, 'x', sizeof authid);
  std::memset(userid, 'x', sizeof userid);
  int32_t domain_len = 5, domain_type = 5;
  char *message = nullptr;
  int32_t length = -1;
  WhoAmI out;
  out.rc = table_.whoami(authid, &out.authid_len, userid, &out.userid_len, 0, domain, &domain_len,
                         &domain_type, nullptr, 0, nullptr, &message, &length);
  out.message = take_message(message, length);
  out.authid.assign(authid, strnlen(authid, sizeof authid));
  out.userid.assign(userid, strnlen(userid, sizeof userid));
  EXPECT_EQ(domain[0], '\0');
  EXPECT_EQ(domain_len, 0);
  EXPECT_EQ(domain_type, 0);
  return out;
}

Check PluginHost::check(const CheckArgs &a) {
  void *token = reinterpret_cast<void *>(0x1);  // must be overwritten
  char *message = nullptr;
  int32_t length = -1;
  // An explicit length overrides the text's own, so a test can pass one that disagrees with the
  // string; "alice" without an override gives 5.
  int32_t userid_len = a.userid_len.value_or(static_cast<int32_t>(a.userid.size()));
  int32_t password_len = a.password_len.value_or(static_cast<int32_t>(a.password.size()));
  Check out;
  out.rc = table_.check_password(
      a.userid.data(), userid_len, 0, nullptr, 0, a.password.data(), password_len,
      a.new_password ? a.new_password->data() : nullptr,
      a.new_password ? static_cast<int32_t>(a.new_password->size()) : 0, nullptr, 0, a.flags,
      a.token_out ? &token : nullptr, &message, &length);
  out.message = take_message(message, length);
  // The token's fields are copied out before free_token releases them. A refused check has to
  // store null, or the marker value would be read as a token.
  if (a.token_out && token != nullptr) {
    out.token = view_token(token);
    char *free_message = reinterpret_cast<char *>(0x1);
    int32_t free_length = -1;
    EXPECT_EQ(table_.free_token(token, &free_message, &free_length), 0);
    EXPECT_EQ(free_message, nullptr);
    EXPECT_EQ(free_length, 0);
  }
  return out;
}

std::vector<LogLine> PluginHost::log() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

void PluginHost::clear_log() {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.clear();
}

void PluginHost::record(int32_t level, const char *text, int32_t length) {
  std::string line = text != nullptr ? std::string(text) : "(null)";
  EXPECT_EQ(length, static_cast<int32_t>(line.size()));
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.push_back({level, std::move(line)});
}

TokenView view_token(const void *token) {
  const auto *t = static_cast<const kvoldapToken *>(token);
  TokenView v;
  // A field filled to its last byte has no NUL, which memchr reports and strnlen tolerates by
  // stopping at the array's size.
  v.eyecatcher_terminated = std::memchr(t->eyecatcher, '\0', sizeof t->eyecatcher) != nullptr;
  v.eyecatcher.assign(t->eyecatcher, strnlen(t->eyecatcher, sizeof t->eyecatcher));
  v.has_session = t->session != nullptr;
  v.user_dn.assign(t->user_dn, strnlen(t->user_dn, sizeof t->user_dn));
  v.authid_len = t->authid_len;
  v.authid.assign(t->authid, strnlen(t->authid, sizeof t->authid));
  return v;
}

int open_sockets() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent *e = readdir(dir)) {
    struct stat st;
    // Flag 0 follows the /proc link to the open object itself; the directory stream's own
    // descriptor is a directory and isn't counted.
    if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace plugin_e2e
