// Reading passwords without echo.
#include "secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvo_auth {

// Reads a password into a fixed buffer that is wiped when its owner dies, with explicit_bzero
// because a plain memset there could be optimised away. Both entry points end in
// SecretReader::read_line. For a terminal, prompt_secret first saves the settings in g_saved, then
// an EchoOff object turns echo off and puts them back. The saved settings, descriptor and signal
// actions are process-wide so that the handler can reach them, which allows one prompt at a time.
Secret::~Secret() { explicit_bzero(data_, sizeof data_); }

// The friend that Secret names, and so the one place outside it that may fill its private buffer.
class SecretReader {
 public:
  static InputStatus read_line(int fd, Secret *secret);
};

InputStatus SecretReader::read_line(int fd, Secret *secret) {
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    // Reading single bytes leaves whatever follows the line end unread in fd.
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return InputStatus::failed;
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    // The buffer keeps one byte more than a password may have, for the CR
    // of a CR LF line end.
    if (n == Secret::kMaxLength + 1) return InputStatus::too_long;
    secret->data_[n++] = c;
  }
  // Input that ends without a newline still counts as a line if it had at least one byte.
  if (!any) return InputStatus::no_input;
  if (n > 0 && secret->data_[n - 1] == '\r') --n;
  // 1024 bytes and a CR make n 1025, and dropping the CR brings it back to 1024. Without a CR,
  // 1025 bytes get through the loop and are refused here.
  if (n > Secret::kMaxLength) return InputStatus::too_long;
  secret->data_[n] = '\0';
  secret->length_ = n;
  return InputStatus::ok;
}

InputStatus read_secret_line(int fd, Secret *secret) { return SecretReader::read_line(fd, secret); }

namespace {

// What the signal handler needs to put the terminal back.
int g_tty = -1;
struct termios g_saved;
// Shared with the signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t g_echo_off = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Runs in signal context, so it keeps to async-signal-safe calls: tcsetattr, write and raise.
extern "C" void restore_and_die(int sig) {
  if (g_echo_off) {
    tcsetattr(g_tty, TCSANOW, &g_saved);
    static const char newline = '\n';
    ssize_t ignored = write(g_tty, &newline, 1);
    (void)ignored;
  }
  // SA_RESETHAND put the default action back, and SA_NODEFER lets it
  // strike now: the process ends by the signal, as the shell expects.
  raise(sig);
}

void arm_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = restore_and_die;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &action, &g_previous[i]);
}

void disarm_handlers() {
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &g_previous[i], nullptr);
}

// Echo stays off only while this lives.
class EchoOff {
 public:
  explicit EchoOff(int tty) {
    g_tty = tty;
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    // The newline still shows, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    // Handlers and flag come before the change of settings; a signal right after echo goes off
    // would otherwise leave the terminal silent.
    arm_handlers();
    g_echo_off = 1;
    ok_ = tcsetattr(tty, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    // Undone in reverse: the handlers stay armed until echo is back.
    tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    g_echo_off = 0;
    disarm_handlers();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

void write_all(int fd, const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

InputStatus prompt_secret(const char *prompt, Secret *secret) {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return InputStatus::no_terminal;
  if (tcgetattr(tty, &g_saved) != 0) {
    close(tty);
    return InputStatus::no_terminal;
  }
  write_all(tty, prompt);
  InputStatus status;
  {
    // The inner block makes the destructor restore the terminal before tty is closed.
    EchoOff quiet(tty);
    status = quiet.ok() ? SecretReader::read_line(tty, secret) : InputStatus::failed;
  }
  close(tty);
  return status;
}

const char *input_status_text(InputStatus status) {
  switch (status) {
    case InputStatus::ok: return "ok";
    case InputStatus::no_input: return "no password given (end of input)";
    case InputStatus::no_terminal: return "no terminal to read the password from; use --password-stdin";
    case InputStatus::too_long: return "password longer than 1024 bytes";
    case InputStatus::failed: return "cannot read the password";
  }
  // Reached only by a value outside the enumerators.
  return "cannot read the password";
}

}  // namespace kvo_auth
