// Environment access for the whole library. glibc's environment is not safe
// against concurrent change, so every read and change goes through one lock.
#ifndef DZ_PLATFORM_ENV_H
#define DZ_PLATFORM_ENV_H

#include <optional>
#include <string>

namespace dz::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char *name);
// Sets (overwrite) the variable; returns 0 or an errno value.
int env_set(const char *name, const char *value);
// Removes the variable; returns 0 or an errno value.
int env_unset(const char *name);

}  // namespace dz::platform

#endif
