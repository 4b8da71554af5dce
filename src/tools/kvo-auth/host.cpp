#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

bool table_complete(const kvo_auth_functions &t) {
  return t.whoami != nullptr && t.check_password != nullptr && t.free_token != nullptr &&
         t.free_error_message != nullptr && t.terminate != nullptr;
}

}  // namespace

std::string default_module_path() {
  if (own_executable() == KVO_AUTH_BUILD_EXECUTABLE) return KVO_AUTH_BUILD_MODULE;
  return KVO_AUTH_INSTALLED_MODULE;
}

extern "C" int32_t kvo_auth_print_log(int32_t level, const char *message, int32_t length) {
  if (message == nullptr) return 0;
  size_t n = length >= 0 ? strnlen(message, static_cast<size_t>(length)) : 0;
  std::fprintf(stderr, "level %d: %.*s\n", static_cast<int>(level), static_cast<int>(n),
               message);
  return 0;
}

void report_result(const char *what, int32_t rc, const char *message) {
  std::fprintf(stderr, "kvo-auth: %s returned %d (%s)\n", what, static_cast<int>(rc),
               result_name(rc));
  if (message != nullptr) std::fprintf(stderr, "message: %s\n", message);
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
    std::fprintf(stderr, "kvo-auth: cannot load plug-in module %s: %s\n", path.c_str(),
                 why != nullptr ? why : "unknown reason");
    return kExitNoModule;
  }
  if (dlsym(handle_, KVO_AUTH_MARKER) == nullptr) {
    std::fprintf(stderr, "kvo-auth: %s is not a Kvo library (no %s)\n", path.c_str(),
                 KVO_AUTH_MARKER);
    return kExitNoModule;
  }
  init_ = reinterpret_cast<kvo_auth_init_fn>(dlsym(handle_, KVO_AUTH_ENTRY_POINT));
  if (init_ == nullptr) {
    std::fprintf(stderr, "kvo-auth: %s has no entry point %s\n", path.c_str(),
                 KVO_AUTH_ENTRY_POINT);
    return kExitNoModule;
  }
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
