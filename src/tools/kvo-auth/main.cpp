// kvo-auth: a host for the client authentication plug-in. It loads the
// module as the database client does and drives its callbacks, so that a
// configuration can be tried without the database.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "host.h"

namespace {

constexpr const char *kHelp =
    "Usage: kvo-auth COMMAND [options]\n"
    "\n"
    "Commands:\n"
    "  whoami                 the AuthID of the user running this program\n"
    "  check-password USER    whether a password is right for USER\n"
    "  check-config [FILE]    read a configuration file and show its settings\n"
    "\n"
    "'kvo-auth COMMAND --help' describes a command. Plug-in messages logged\n"
    "while a command runs appear on standard error as \"level N: message\".\n"
    "\n"
    "Exit status: 0 on success; the plug-in's return code without its sign\n"
    "(1 unexpected or directory failure, 2 bad user ID or AuthID, 10 bad\n"
    "password, 12 password change not supported, 13 out of memory, 16 server\n"
    "not reachable or searching bind failed, 19 configuration file not found,\n"
    "21 user not found, 25 configuration error); 99 a code the interface does\n"
    "not define; 64 usage error; 69 module cannot be loaded or is no plug-in;\n"
    "74 password cannot be read.\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return kvo_auth::kExitUsage;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    std::fputs(kHelp, stdout);
    return kvo_auth::kExitOk;
  }
  if (std::strcmp(command, "whoami") == 0) return kvo_auth::run_whoami(argc - 2, argv + 2);
  if (std::strcmp(command, "check-password") == 0)
    return kvo_auth::run_check_password(argc - 2, argv + 2);
  if (std::strcmp(command, "check-config") == 0)
    return kvo_auth::run_check_config(argc - 2, argv + 2);
  std::fprintf(stderr, "kvo-auth: unknown command '%s'\n", command);
  std::fputs(kHelp, stderr);
  return kvo_auth::kExitUsage;
}
