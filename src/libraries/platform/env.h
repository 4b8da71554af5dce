// Environment access for the whole library. glibc's environment is not safe
// against concurrent change, so every read and change goes through one lock.
#ifndef DZ_PLATFORM_ENV_H
#define DZ_PLATFORM_ENV_H

#include <functional>
#include <optional>
#include <string>

namespace dz::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char *name);
// Whether the variable is set (to anything, empty included); copies nothing.
bool env_is_set(const char *name);
// Whether the variable is set to exactly `value`; copies nothing.
bool env_equals(const char *name, const char *value);
// Sets (overwrite) the variable; returns 0 or an errno value.
int env_set(const char *name, const char *value);
// Removes the variable; returns 0 or an errno value.
int env_unset(const char *name);

// Computes a variable's new value from its old one (null when unset) while
// the lock is held, so that two threads extending the same list variable
// never lose one another's change. Returning nothing leaves it as it is.
using EnvEdit = std::function<std::optional<std::string>(const char *old_value)>;
// Returns 0 or an errno value from setenv; exceptions of the edit propagate.
int env_update(const char *name, const EnvEdit &edit);

}  // namespace dz::platform

#endif
