// The harness's host side: loading and driving a plug-in.
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli.h"

namespace kvo_auth {

namespace {

std::string own_executable() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// The real name of a file, or empty when it has none (missing file).
std::string real_path(const char *path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return {};
  return resolved;
}

// Texts the plug-in logged since the last reported result. The plug-in
// logs most failures and returns the same text; it is shown once.
std::vector<std::string> &logged_texts() {
  static std::vector<std::string> texts;
  return texts;
}

bool was_logged(const char *text) {
  for (const std::string &logged : logged_texts())
    if (logged == text) return true;
  return false;
}

// Prints why a module is unusable, and how to name another one.
int refuse_module(const std::string &why) {
  std::fprintf(stderr, "kvo-auth: %s\n", why.c_str());
  std::fprintf(stderr, "kvo-auth: name the plug-in module with --module PATH (default: %s)\n",
               default_module_path().c_str());
  return kExitNoModule;
}

bool table_complete(const kvo_auth_functions &t) {
  return t.whoami != nullptr && t.check_password != nullptr && t.free_token != nullptr &&
         t.free_error_message != nullptr && t.terminate != nullptr;
}

}  // namespace

std::string default_module_path() {
  std::string self = own_executable();
  if (self.empty()) return KVO_AUTH_INSTALLED_MODULE;
  if (self == real_path(KVO_AUTH_BUILD_EXECUTABLE)) return KVO_AUTH_BUILD_MODULE;
  const char *from_bindir = KVO_AUTH_MODULE_FROM_BINDIR;
  if (from_bindir[0] == '\0') return KVO_AUTH_INSTALLED_MODULE;
  // /proc/self/exe has no symbolic links left, so ".." may be folded.
  std::filesystem::path module =
      std::filesystem::path(self).parent_path() / from_bindir / KVO_AUTH_MODULE_NAME;
  return module.lexically_normal().string();
}

extern "C" int32_t kvo_auth_print_log(int32_t level, const char *message, int32_t length) {
  if (message == nullptr) return 0;
  size_t n = length >= 0 ? strnlen(message, static_cast<size_t>(length)) : 0;
  std::fprintf(stderr, "level %d: %.*s\n", static_cast<int>(level), static_cast<int>(n),
               message);
  try {
    logged_texts().emplace_back(message, n);
  } catch (...) {
    // Without the record the message is merely shown twice.
  }
  return 0;
}

void report_result(const char *what, int32_t rc, const char *message) {
  std::fprintf(stderr, "kvo-auth: %s returned %d (%s)\n", what, static_cast<int>(rc),
               result_name(rc));
  if (message != nullptr && !was_logged(message)) std::fprintf(stderr, "message: %s\n", message);
  logged_texts().clear();
}

HostedPlugin::~HostedPlugin() {
  if (initialised_ && table_.terminate != nullptr) {
    char *message = nullptr;
    int32_t length = 0;
    int32_t rc = table_.terminate(&message, &length);
    if (rc != 0) report_result("terminate", rc, message);
    free_message(message);
  }
  // Like the database client, the harness keeps the module loaded until
  // the process ends: the plug-in's process-wide state (configuration,
  // the library's thread layer) lives as long as the module is loaded.
}

int HostedPlugin::load(const std::string &path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *why = dlerror();
    return refuse_module("cannot load plug-in module " + path + ": " +
                         (why != nullptr ? why : "unknown reason"));
  }
  if (dlsym(handle_, KVO_AUTH_MARKER) == nullptr)
    return refuse_module(path + " is not a Kvo library (no " KVO_AUTH_MARKER ")");
  init_ = reinterpret_cast<kvo_auth_init_fn>(dlsym(handle_, KVO_AUTH_ENTRY_POINT));
  if (init_ == nullptr)
    return refuse_module(path + " has no entry point " KVO_AUTH_ENTRY_POINT);
  return kExitOk;
}

int HostedPlugin::initialise() {
  char *message = nullptr;
  int32_t length = 0;
  int32_t rc = init_(1, &table_, kvo_auth_print_log, &message, &length);
  initialised_ = true;
  if (!table_complete(table_)) {
    std::fprintf(stderr, "kvo-auth: the plug-in left slots of its function table empty\n");
    // Only the plug-in's own slot may release its message.
    if (table_.free_error_message != nullptr) free_message(message);
    initialised_ = table_.terminate != nullptr;
    return kExitNoModule;
  }
  if (rc != 0) report_result(KVO_AUTH_ENTRY_POINT, rc, message);
  free_message(message);
  return rc == 0 ? kExitOk : exit_status(rc);
}

void HostedPlugin::free_message(char *message) const {
  if (message != nullptr && table_.free_error_message != nullptr)
    table_.free_error_message(message);
}

}  // namespace kvo_auth
