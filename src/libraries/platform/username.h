// The name of the user the process runs as, from the password database.
// Environment variables such as USER or LOGNAME are never consulted: they
// are the caller's to set and would let anyone claim another identity.
#ifndef DZ_PLATFORM_USERNAME_H
#define DZ_PLATFORM_USERNAME_H

#include <cstdint>
#include <string>

namespace dz::platform {

// The effective user's name. 0, ENOENT when the user has no entry in the
// password database, ENOMEM, or the errno of the lookup.
int current_user_name(std::string &out);

// The same into a caller's buffer. On entry *size is the buffer's size; on
// success it is the size used, counting the terminating NUL. A buffer too
// small gives ERANGE with *size set to the size needed. EINVAL for null
// arguments.
int current_user_name(char *buffer, uint32_t *size);

}  // namespace dz::platform

#endif
