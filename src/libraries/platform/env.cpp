// Environment reads and changes under one lock.
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dz::platform {
namespace {
// Wraps getenv, setenv and unsetenv so that each call runs under the one mutex returned here. The
// mutex is a function static, built on first use, so it is ready even for callers that run during
// static initialization. Null names are turned away before the lock is taken.
std::mutex &env_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> env_get(const char *name) {
  if (name == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> guard(env_lock());
  const char *v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is still held, because a later change may invalidate the pointer from
  // getenv.
  return std::string(v);
}

bool env_is_set(const char *name) {
  if (name == nullptr) return false;
  std::lock_guard<std::mutex> guard(env_lock());
  return std::getenv(name) != nullptr;
}

bool env_equals(const char *name, const char *value) {
  if (name == nullptr || value == nullptr) return false;
  std::lock_guard<std::mutex> guard(env_lock());
  const char *v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

int env_set(const char *name, const char *value) {
  if (name == nullptr || value == nullptr) return EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  return ::setenv(name, value, 1) == 0 ? 0 : errno;
}

int env_unset(const char *name) {
  if (name == nullptr) return EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  return ::unsetenv(name) == 0 ? 0 : errno;
}

int env_update(const char *name, const EnvEdit &edit) {
  if (name == nullptr || !edit) return EINVAL;
  std::lock_guard<std::mutex> guard(env_lock());
  // The edit must not call the functions of this module: the mutex is not recursive and the thread
  // would block on itself.
  std::optional<std::string> next = edit(std::getenv(name));
  if (!next) return 0;
  return ::setenv(name, next->c_str(), 1) == 0 ? 0 : errno;
}

}  // namespace dz::platform
