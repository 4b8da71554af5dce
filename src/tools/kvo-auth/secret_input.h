// Reading passwords: from the terminal with echo off, or one line of
// standard input. Never from the command line, never echoed, and wiped
// from memory when done.
#ifndef KVO_AUTH_SECRET_INPUT_H
#define KVO_AUTH_SECRET_INPUT_H

#include <cstddef>
#include <cstdint>

namespace kvo_auth {

class Secret {
 public:
  static constexpr size_t kMaxLength = 1024;
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret();

  const char *data() const { return data_; }
  int32_t length() const { return static_cast<int32_t>(length_); }

 private:
  friend class SecretReader;
  char data_[kMaxLength + 2] = {};
  size_t length_ = 0;
};

enum class InputStatus { ok, no_input, no_terminal, too_long, failed };

// One line of fd, without its line end (LF or CR LF). End of input before
// any byte is no_input; an empty line is an empty password.
InputStatus read_secret_line(int fd, Secret *secret);

// Writes prompt to /dev/tty and reads one line there with echo off. The
// terminal's settings come back on every way out, a fatal signal included.
InputStatus prompt_secret(const char *prompt, Secret *secret);

const char *input_status_text(InputStatus status);

}  // namespace kvo_auth

#endif
