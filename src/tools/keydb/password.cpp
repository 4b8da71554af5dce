// The key database password of one dz-keydb run.
#include "password.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "secret_input.h"
#include "zek_cms.h"

namespace dz_keydb {
namespace {

using kvo_auth::InputStatus;
using kvo_auth::Secret;

bool from_file(const std::string &path, Secret *s, std::string *error) {
  // O_NOCTTY keeps a path that names a terminal device from becoming the controlling terminal of
  // the process.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  InputStatus st = kvo_auth::read_secret_line(fd, s);
  // Closed before the status is looked at, so the failure path does not leak the descriptor.
  close(fd);
  if (st != InputStatus::ok) {
    *error = path + ": " + kvo_auth::input_status_text(st);
    return false;
  }
  return true;
}

// confirm matters only for the terminal; a password from a file or standard input is read once.
bool from_source(const Options &o, bool confirm, Secret *s, std::string *error) {
  InputStatus st = InputStatus::ok;
  switch (o.password) {
    case PasswordSource::file: return from_file(o.password_file, s, error);
    case PasswordSource::stdin_line: st = kvo_auth::read_secret_line(0, s); break;
    case PasswordSource::terminal: {
      st = kvo_auth::prompt_secret(confirm ? "New key database password: " : "Key database password: ", s);
      if (st == InputStatus::ok && confirm) {
        Secret again;
        st = kvo_auth::prompt_secret("Again: ", &again);
        // The lengths are compared first, so memcmp runs only over two passwords of equal size.
        if (st == InputStatus::ok &&
            (again.length() != s->length() || std::memcmp(again.data(), s->data(), size_t(s->length())) != 0)) {
          *error = "the two passwords differ";
          return false;
        }
      }
      break;
    }
    // read_password deals with the stash file itself and does not call this function for it; the
    // case keeps the switch complete.
    case PasswordSource::stash: break;
  }
  if (st != InputStatus::ok) {
    *error = kvo_auth::input_status_text(st);
    return false;
  }
  return true;
}

}  // namespace

// Clears the whole buffer, not just the password's length. A plain memset could be dropped by the
// compiler, as the buffer is not read again.
Password::~Password() { OPENSSL_cleanse(buf_, sizeof buf_); }

bool read_password(const Options &o, bool confirm, Password *out, std::string *error) {
  if (o.password == PasswordSource::stash) {
    std::string stash = stash_path_for(o.db);
    int rc = zek_cms_stash_read(stash.c_str(), out->buffer(), Password::capacity());
    if (rc != ZEK_CMS_OK) {
      *error = stash + ": " + zek_cms_strerror(rc);
      return false;
    }
  } else {
    Secret s;
    if (!from_source(o, confirm, &s, error)) return false;
    // The toolkit reads passwords as C strings.
    if (std::memchr(s.data(), '\0', size_t(s.length())) != nullptr) {
      *error = "the password holds a NUL byte";
      // A NUL in the middle would silently shorten the password: five bytes "ab", NUL, "cd" would
      // be used as "ab".
      return false;
    }
    std::memcpy(out->buffer(), s.data(), size_t(s.length()) + 1);
  }
  // Placed after both branches, so an empty password from a stash file is refused just like one
  // that was typed.
  if (out->get()[0] == '\0') {
    *error = "the password is empty";
    return false;
  }
  return true;
}

}  // namespace dz_keydb
