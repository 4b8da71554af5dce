// kvo-auth: a host for the client authentication plug-in. It loads the
// module as the database client does and drives its callbacks, so that a
// configuration can be tried without the database.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "host.h"

namespace {

// Picks a command by the first argument and hands the rest to its run function, whose return value
// becomes the exit status of the process. Help that was asked for goes to standard output and
// succeeds; a missing or unknown command prints the same help to standard error and returns
// kExitUsage.
constexpr const char *kHelp =
    "Usage: kvo-auth COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  whoami                 the AuthID of the user running this program\n"
    "  check-password USER    whether a password is right for USER\n"
    "  check-config [FILE]    read a configuration file and show its settings\n"
    "  doctor [--user ID]     check the set-up step by step, with hints\n"
    "\n"
    "'kvo-auth COMMAND --help' describes a command.\n"
    "\n"
    "Exit status: 0 on success; the plug-in's return code without its sign\n"
    "(1 unexpected or directory failure, 2 bad user ID or AuthID, 10 bad\n"
    "password, 12 password change not supported, 13 out of memory, 16 server\n"
    "not reachable or searching bind failed, 19 configuration file not found,\n"
    "21 user not found, 25 configuration error); 99 a code the interface does\n"
    "not define; 64 usage error; 69 module cannot be loaded or is no plug-in\n"
    "(name the module with --module PATH); 74 password cannot be read.\n";

// Uses fputs, so a percent sign in either text would print as it stands.
void print_help(FILE *to) {
  std::fputs(kHelp, to);
  std::fputs("\n", to);
  std::fputs(kvo_auth::kLogLinesHelp, to);
}

}  // namespace

int main(int argc, char **argv) {
  // From here on argv[1] exists and argc - 2 cannot be negative.
  if (argc < 2) {
    print_help(stderr);
    return kvo_auth::kExitUsage;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    print_help(stdout);
    return kvo_auth::kExitOk;
  }
  // Skips the program and command names: "kvo-auth whoami --help" reaches run_whoami with argc 1
  // and argv[0] "--help".
  if (std::strcmp(command, "whoami") == 0) return kvo_auth::run_whoami(argc - 2, argv + 2);
  if (std::strcmp(command, "check-password") == 0)
    return kvo_auth::run_check_password(argc - 2, argv + 2);
  if (std::strcmp(command, "check-config") == 0)
    return kvo_auth::run_check_config(argc - 2, argv + 2);
  if (std::strcmp(command, "doctor") == 0) return kvo_auth::run_doctor(argc - 2, argv + 2);
  std::fprintf(stderr, "kvo-auth: unknown command '%s'\n", command);
  print_help(stderr);
  return kvo_auth::kExitUsage;
}
