// The key database password of one run, from where the options say, in a
// buffer wiped when it goes.
#ifndef DZ_KEYDB_PASSWORD_H
#define DZ_KEYDB_PASSWORD_H

#include <cstddef>
#include <string>

#include "options.h"

namespace dz_keydb {

class Password {
 public:
  Password() = default;
  Password(const Password &) = delete;
  Password &operator=(const Password &) = delete;
  ~Password();
  const char *get() const { return buf_; }
  char *buffer() { return buf_; }
  static constexpr size_t capacity() { return kCap; }

 private:
  static constexpr size_t kCap = 1026;
  char buf_[kCap] = {};
};

// confirm: on a terminal, ask twice (a new database's password). An empty
// password is refused: the toolkit takes an empty one to mean "use the
// stash file".
bool read_password(const Options &o, bool confirm, Password *out, std::string *error);

}  // namespace dz_keydb

#endif
