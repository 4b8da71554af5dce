// What the harness's commands share.
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "didizuvo/kvo_auth_plugin.h"
#include "platform/env.h"
#include "plugin/config.h"

namespace kvo_auth {

namespace {

// Turns plug-in return codes into exit statuses and texts, and handles the options and the
// configuration path that the commands share. One table backs both the status and the text, so a
// code is known to both or to neither. A mistake in a common option is reported here before the
// caller hears of it, so the caller only has to pass on a status. The file given to
// use_config_file travels in an environment variable, which located_config_path reads back later.
struct Result {
  int32_t code;
  const char *name;
};

constexpr Result kResults[] = {
    {KVO_AUTH_OK, "success"},
    {KVO_AUTH_UNEXPECTED_ERROR, "unexpected or directory failure"},
    {KVO_AUTH_BAD_USERID, "bad user ID, user lookup failed or bad AuthID"},
    {KVO_AUTH_BAD_PASSWORD, "bad password"},
    {KVO_AUTH_PWD_CHANGE_UNSUPPORTED, "password change not supported"},
    {KVO_AUTH_NO_MEMORY, "out of memory"},
    {KVO_AUTH_SERVER_UNREACHABLE, "directory server not reachable or searching bind failed"},
    {KVO_AUTH_CONFIG_NOT_FOUND, "configuration file not found"},
    {KVO_AUTH_USER_NOT_FOUND, "user not found"},
    {KVO_AUTH_CONFIG_ERROR, "configuration error"},
};

const Result *find_result(int32_t rc) {
  for (const Result &r : kResults)
    if (r.code == rc) return &r;
  return nullptr;
}

}  // namespace

// The table is searched first, so that only a listed code is negated; -25 exits with 25, an
// unlisted code with 99.
int exit_status(int32_t rc) {
  if (find_result(rc) == nullptr) return kExitUnknownCode;
  return -rc;
}

const char *result_name(int32_t rc) {
  const Result *r = find_result(rc);
  return r != nullptr ? r->name : "code not defined by the plug-in interface";
}

OptionStatus take_common_option(int argc, char **argv, int *index, CommonOptions *options,
                                const char *command) {
  const char *arg = argv[*index];
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    options->help = true;
    ++*index;
    return OptionStatus::taken;
  }
  if (std::strcmp(arg, "--module") == 0) {
    if (*index + 1 >= argc) {
      usage_error(command, "--module needs a path");
      return OptionStatus::bad;
    }
    options->module = argv[*index + 1];
    *index += 2;
    return OptionStatus::taken;
  }
  if (std::strncmp(arg, "--module=", 9) == 0) {
    options->module = arg + 9;
    ++*index;
    return OptionStatus::taken;
  }
  // *index has not moved, so the caller tests the same argument against its own options.
  return OptionStatus::not_common;
}

bool parse_flags(const char *text, uint32_t *value) {
  // strtoul would accept a leading minus and wrap the number round to a large unsigned one.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // strtoul sets errno on overflow but does not clear it, so an old error would look like a new
  // one.
  errno = 0;
  char *end = nullptr;
  // Base 0 picks the base from the prefix: "0x10" gives 16, "010" gives 8.
  unsigned long v = std::strtoul(text, &end, 0);
  // Trailing text is refused, and so is text without digits, since end then still points at its
  // start. Where unsigned long has 64 bits, the last test stops 4294967296 from being cut to 0.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int usage_error(const char *command, const char *text) {
  std::fprintf(stderr, "kvo-auth %s: %s\nTry 'kvo-auth %s --help'.\n", command, text, command);
  return kExitUsage;
}

int use_config_file(const char *command, const char *file) {
  if (file == nullptr || dz::platform::env_set("KVOLDAPSecurityConfig", file) == 0) return 0;
  std::fprintf(stderr, "kvo-auth %s: cannot name the file to read\n", command);
  return kExitUsage;
}

std::string located_config_path() {
  std::optional<std::string> named = dz::platform::env_get("KVOLDAPSecurityConfig");
  // A variable that is set but empty counts as not set, and the default path is tried.
  if (named && !named->empty()) return *named;
  char path[kKvoldapMaxPath + 1];
  char *message = nullptr;
  int rc = kvoldapGetDefaultConfigPath(path, &message);
  std::free(message);
  return rc == 0 ? std::string(path) : std::string();
}

}  // namespace kvo_auth
