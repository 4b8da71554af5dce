// kvo-auth whoami: the AuthID of the user who runs the harness.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "host.h"

namespace kvo_auth {

namespace {

// Runs one identity lookup: the options are read first, then a plug-in is loaded and initialised,
// its whoami slot is called and the result printed. Each stage yields an exit status, and the
// first one that is not kExitOk ends the command. The plug-in object is local, so its destructor
// terminates the plug-in on every return after it is built. The text is a printf format whose %s
// takes the default module path.
constexpr const char *kHelp =
    "Usage: kvo-auth whoami [--module PATH]\n"
    "\n"
    "Loads the plug-in module, calls its entry point and then its default\n"
    "identity callback (slot 1), and prints the AuthID and user ID it returns.\n"
    "\n"
    "  --module PATH  the plug-in module to load (default: %s)\n"
    "  --help         this text\n";

}  // namespace

int run_whoami(int argc, char **argv) {
  CommonOptions options;
  // The header has no step: take_common_option gets the address of i and has to move it on.
  for (int i = 0; i < argc;) {
    OptionStatus status = take_common_option(argc, argv, &i, &options, "whoami");
    if (status == OptionStatus::bad) return kExitUsage;
    if (status == OptionStatus::not_common) return usage_error("whoami", "unexpected argument");
  }
  if (options.help) {
    std::printf(kHelp, default_module_path().c_str());
    std::printf("\n%s", kLogLinesHelp);
    return kExitOk;
  }
  HostedPlugin plugin;
  int status = plugin.load(options.module.empty() ? default_module_path() : options.module);
  if (status == kExitOk) status = plugin.initialise();
  if (status != kExitOk) return status;

  char authid[KVO_AUTH_AUTHID_BUFSIZE] = {};
  char userid[KVO_AUTH_USERID_BUFSIZE] = {};
  char domain[KVO_AUTH_USERID_BUFSIZE] = {};
  int32_t authid_len = 0, userid_len = 0, domain_len = 0, domain_type = 0;
  char *message = nullptr;
  int32_t message_len = 0;
  int32_t rc = plugin.table().whoami(authid, &authid_len, userid, &userid_len, 0, domain,
                                     &domain_len, &domain_type, nullptr, 0, nullptr, &message,
                                     &message_len);
  if (rc == 0) {
    // The buffer size caps the print, so an ID that fills the buffer without a final NUL is not
    // read past its end.
    std::printf("AuthID: %.*s\n", static_cast<int>(sizeof authid), authid);
    std::printf("user ID: %.*s\n", static_cast<int>(sizeof userid), userid);
  } else {
    if (userid_len > 0) std::fprintf(stderr, "user ID: %.*s\n", static_cast<int>(sizeof userid), userid);
    report_result("whoami", rc, message);
  }
  // The message is released only now because report_result still reads it.
  plugin.free_message(message);
  return exit_status(rc);
}

}  // namespace kvo_auth
