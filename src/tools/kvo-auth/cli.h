// What the harness's commands share: exit statuses, result names and the
// options every command takes.
#ifndef KVO_AUTH_CLI_H
#define KVO_AUTH_CLI_H

#include <cstdint>
#include <string>

namespace kvo_auth {

// Exit statuses besides the plug-in's own codes, which map to their
// absolute value (-25 exits with 25).
inline constexpr int kExitOk = 0;
inline constexpr int kExitUnknownCode = 99;  // a code the interface does not define
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoModule = 69;     // module missing or not a plug-in
inline constexpr int kExitNoInput = 74;      // password could not be read

// The exit status for a plug-in return code.
int exit_status(int32_t rc);
// "configuration error" for -25 and so on.
const char *result_name(int32_t rc);

// Options every command understands.
struct CommonOptions {
  std::string module;
  bool help = false;
};
enum class OptionStatus { taken, not_common, bad };
// Looks at argv[*index]; when it is a common option it is stored and
// *index moves past it. A bad one has been reported already.
OptionStatus take_common_option(int argc, char **argv, int *index, CommonOptions *options,
                                const char *command);

// Parses a check-flag or requirement-flag value: decimal, 0x hex or 0 octal.
bool parse_flags(const char *text, uint32_t *value);

int usage_error(const char *command, const char *text);

// A configuration file named on the command line becomes the one the
// plug-in reads (KVOLDAPSecurityConfig). 0, or kExitUsage when it cannot be
// set (reported). A null file leaves the environment's choice alone.
int use_config_file(const char *command, const char *file);

// The file the plug-in's reader takes, by its own rules; empty when none
// can be named. For reports only.
std::string located_config_path();

// What the "level N: " lines on standard error are, for the help texts.
inline constexpr const char *kLogLinesHelp =
    "Lines the plug-in logs while a command runs appear on standard error as\n"
    "\"level N: message\", N being the plug-in's log level: 2 an error, 3 a\n"
    "diagnostic (only with DEBUG=true in the configuration), 4 a search that\n"
    "was answered with a referral. A failure is shown once: a message the\n"
    "plug-in logs and also returns appears only as its log line, followed by\n"
    "\"kvo-auth: COMMAND returned RC (meaning)\"; a message that was not\n"
    "logged follows that line as \"message: TEXT\". Results go to standard\n"
    "output, and only when the call succeeds.\n";

}  // namespace kvo_auth

#endif
