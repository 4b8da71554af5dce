// kvo-auth check-password USER: whether a password is right for USER.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "host.h"
#include "secret_input.h"

namespace kvo_auth {

namespace {

// Calls the plug-in's password check as a host program would and reports the outcome. The module
// is loaded and initialised before a password is read, so a wrong module path fails without a
// prompt. The check then goes through the plug-in's function table, and the token and messages it
// returns are printed first and afterwards given back to the plug-in to release. The exit status
// comes from the check alone, even when releasing the token fails.
constexpr const char *kHelp =
    "Usage: kvo-auth check-password [options] USER\n"
    "\n"
    "Loads the plug-in module, calls its entry point and then its password\n"
    "check (slot 2) for USER. The password is read from the terminal with echo\n"
    "off, or from standard input; never from the command line. A returned\n"
    "token and messages are released through the plug-in's slots 3 and 4.\n"
    "\n"
    "  --password-stdin      read the password as the first line of standard input\n"
    "  --new-password-stdin  also read a new password from standard input (the\n"
    "                        line after the password with --password-stdin), to\n"
    "                        exercise the change-password path\n"
    "  --flags N             check flags passed to the plug-in (default 0;\n"
    "                        decimal or 0x hex)\n"
    "  --no-token            pass no token pointer\n"
    "  --module PATH         the plug-in module to load (default: %s)\n"
    "  --help                this text\n";

struct Options {
  CommonOptions common;
  std::string user;
  bool password_stdin = false;
  bool new_password_stdin = false;
  bool want_token = true;
  uint32_t flags = 0;
};

// 0 when parsed, else the exit status.
int parse(int argc, char **argv, Options *o) {
  // The loop header does not advance i: take_common_option moves it past what it takes, and the
  // end of the body does so for the rest.
  for (int i = 0; i < argc;) {
    OptionStatus status = take_common_option(argc, argv, &i, &o->common, "check-password");
    if (status == OptionStatus::bad) return kExitUsage;
    // i already points at the next argument, so the ++i at the end must be skipped.
    if (status == OptionStatus::taken) continue;
    const char *arg = argv[i];
    if (std::strcmp(arg, "--password-stdin") == 0) {
      o->password_stdin = true;
    } else if (std::strcmp(arg, "--new-password-stdin") == 0) {
      o->new_password_stdin = true;
    } else if (std::strcmp(arg, "--no-token") == 0) {
      o->want_token = false;
    } else if (std::strcmp(arg, "--flags") == 0) {
      if (i + 1 >= argc || !parse_flags(argv[i + 1], &o->flags))
        return usage_error("check-password", "--flags needs a number from 0 to 4294967295");
      // Steps over the value; the ++i at the end of the loop then leaves it.
      ++i;
    } else if (std::strcmp(arg, "--password") == 0 || std::strncmp(arg, "--password=", 11) == 0) {
      // Tested ahead of the unknown-option branch, so that the user learns what to use instead.
      // The text does not repeat the argument, which may contain the password.
      return usage_error("check-password",
                         "a password is never taken from the command line; use --password-stdin");
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return usage_error("check-password", "unknown option");
    } else if (o->user.empty()) {
      o->user = arg;
    } else {
      return usage_error("check-password", "only one USER may be given");
    }
    ++i;
  }
  // Checked after the loop, so that --help works without a USER wherever it stands. An empty USER
  // argument counts as missing.
  if (!o->common.help && o->user.empty()) return usage_error("check-password", "USER is missing");
  return 0;
}

// Reads the current password first, then the new one. With both options they are lines one and two
// of standard input; with --new-password-stdin alone the current one is prompted for and the new
// one is the first line. The status of the first read that fails picks the error text.
int read_passwords(const Options &o, Secret *password, Secret *new_password) {
  InputStatus status;
  if (o.password_stdin) {
    status = read_secret_line(STDIN_FILENO, password);
  } else {
    std::string prompt = "Password for " + o.user + ": ";
    status = prompt_secret(prompt.c_str(), password);
  }
  // Skipped after a failed first read, whose status would otherwise be overwritten.
  if (status == InputStatus::ok && o.new_password_stdin)
    status = read_secret_line(STDIN_FILENO, new_password);
  if (status == InputStatus::ok) return kExitOk;
  std::fprintf(stderr, "kvo-auth check-password: %s\n", input_status_text(status));
  return kExitNoInput;
}

// The precision stops printing at the end of each array, so a field filled to its last byte needs
// no closing NUL.
void print_token(const kvoldapToken &token) {
  std::printf("token AuthID: %.*s\n", static_cast<int>(sizeof token.authid), token.authid);
  std::printf("token user DN: %.*s\n", static_cast<int>(sizeof token.user_dn), token.user_dn);
}

}  // namespace

int run_check_password(int argc, char **argv) {
  Options o;
  int status = parse(argc, argv, &o);
  if (status != 0) return status;
  if (o.common.help) {
    // The help text is itself a printf format, whose one %s takes the module path; a literal
    // percent sign added to it must be doubled.
    std::printf(kHelp, default_module_path().c_str());
    std::printf("\n%s", kLogLinesHelp);
    return kExitOk;
  }
  HostedPlugin plugin;
  status = plugin.load(o.common.module.empty() ? default_module_path() : o.common.module);
  if (status == kExitOk) status = plugin.initialise();
  if (status != kExitOk) return status;
  Secret password, new_password;
  status = read_passwords(o, &password, &new_password);
  if (status != kExitOk) return status;

  // Starts as null so that the tests below can tell whether a token came back. With --no-token the
  // plug-in gets a null pointer in place of its address, and the variable stays null.
  void *token = nullptr;
  char *message = nullptr;
  int32_t message_len = 0;
  // The user ID is passed with its length; the host does not count a NUL.
  int32_t rc = plugin.table().check_password(
      o.user.data(), static_cast<int32_t>(o.user.size()), 0, nullptr, 0, password.data(),
      password.length(), o.new_password_stdin ? new_password.data() : nullptr,
      o.new_password_stdin ? new_password.length() : 0, nullptr, 0, o.flags,
      o.want_token ? &token : nullptr, &message, &message_len);
  if (rc == 0) {
    std::printf("password check: success\n");
    // A success may carry the directory's warning (password expiry near).
    if (message != nullptr) std::printf("note: %s\n", message);
    // Must come before free_token below, after which the token may not be read.
    if (token != nullptr) print_token(*static_cast<const kvoldapToken *>(token));
  } else {
    report_result("check-password", rc, message);
  }
  // Done after both branches, since each of them still uses the text.
  plugin.free_message(message);
  // Tests the pointer and not rc, so a token is released whatever the check returned.
  if (token != nullptr) {
    // The release call has a message of its own, kept apart from that of the check and released in
    // the same way.
    char *free_message = nullptr;
    int32_t free_len = 0;
    int32_t free_rc = plugin.table().free_token(token, &free_message, &free_len);
    if (free_rc != 0) report_result("free_token", free_rc, free_message);
    plugin.free_message(free_message);
  }
  return exit_status(rc);
}

}  // namespace kvo_auth
