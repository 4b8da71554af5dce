// kvo-auth check-config [FILE]: reads a configuration file with the
// plug-in's own reader and shows what it holds.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "config_warnings.h"
#include "ssl_report.h"
#include "platform/env.h"
#include "plugin/config.h"

namespace kvo_auth {

namespace {

// Names the file for the plug-in's reader, has it fill a configuration record, and prints each key
// the reader knows with its value. Settings and the SSL report go to standard output, warnings to
// standard error, and warnings leave the exit status alone. The file name reaches the reader
// through the environment, so it must be set before the read. The record may hold passwords, so
// they are masked when printed and the record is wiped before it is freed.
constexpr const char *kHelp =
    "Usage: kvo-auth check-config [--flags N] [FILE]\n"
    "\n"
    "Reads a plug-in configuration file with the plug-in's own reader and prints\n"
    "every setting (passwords as ***), or the reader's error message. Without\n"
    "FILE the file is found as the plug-in finds it: KVOLDAPSecurityConfig, else\n"
    "$KVOPATH/cfg/DIDIZUVOSecurity.ini.\n"
    "\n"
    "Settings that are valid but cannot work as written (a comma in LDAP_HOST, a\n"
    "DN in an LDAP_HOST URL, group keys this plug-in does not use) and a file\n"
    "with a password that every user can read give warnings on standard error;\n"
    "the file is still valid and the exit status 0.\n"
    "\n"
    "With ENABLE_SSL=true it also shows whether the SSL toolkit's libraries load\n"
    "(from LibPath in the registry file, else the system's search), the key\n"
    "database in use (SSL_KEYFILE, else <home>/etc/ldapkey.kdb) and the source of\n"
    "its password (SSL_PW, else the stash file beside it), with a warning for\n"
    "each that is missing.\n"
    "\n"
    "  --flags N  requirement flags: 1 needs USERID_ATTRIBUTE (the default, as\n"
    "             the plug-in reads it), 2 needs the group keys, 3 both\n"
    "  --help     this text\n";

struct Options {
  bool help = false;
  uint32_t flags = kKvoldapRequireUserId;
  const char *file = nullptr;
};

int parse(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      o->help = true;
    } else if (std::strcmp(arg, "--flags") == 0) {
      // parse_flags has already stored the number when it is compared with 3, so a value such as 7
      // is left in o->flags; the error return keeps it from being used.
      if (i + 1 >= argc || !parse_flags(argv[i + 1], &o->flags) || o->flags > 3)
        return usage_error("check-config", "--flags needs 0, 1, 2 or 3");
      ++i;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // A lone "-" does not come here; it is taken as a file name.
      return usage_error("check-config", "unknown option");
    } else if (o->file == nullptr) {
      o->file = arg;
    } else {
      return usage_error("check-config", "only one FILE may be given");
    }
  }
  return 0;
}

// Text is returned as stored; the other kinds are held as numbers and turned into words by kind. A
// number outside the range of its kind reads as not given, except that a boolean other than 1
// reads as false.
std::string shown_value(const kvoldapConfig &config, const KvoldapKey &key) {
  if (key.kind == KvoldapKeyKind::text) {
    const char *text = kvoldapKeyText(config, key);
    // An empty password is shown as empty, not as ***, so that one left out can be told from one
    // that is set.
    if (key.secret && text[0] != '\0') return "***";
    return text;
  }
  int32_t n = kvoldapKeyNumber(config, key);
  // Only a negative number means not given; 0 is a real setting and prints as "0".
  if (key.kind == KvoldapKeyKind::seconds) return n < 0 ? "(not given)" : std::to_string(n);
  if (key.kind == KvoldapKeyKind::boolean) return n == 1 ? "true" : "false";
  // The stored choice counts from 1 and the words from 0, so 2 shows words[1].
  if (n == 1 || n == 2) return key.words[n - 1];
  return "(not given)";
}

bool holds_secret(const kvoldapConfig &config) {
  for (const KvoldapKey &key : kvoldapConfigKeys())
    if (key.secret && kvoldapKeyText(config, key)[0] != '\0') return true;
  return false;
}

void warn_if_exposed(const std::string &path, const kvoldapConfig &config) {
  struct stat st;
  // Without a password in the file its mode does not matter. If stat fails there is no mode to
  // judge, and no warning is given.
  if (!holds_secret(config) || stat(path.c_str(), &st) != 0) return;
  if (st.st_mode & S_IROTH)
    std::fprintf(stderr,
                 "kvo-auth: warning: %s holds a password and is readable by every user "
                 "(chmod o-r)\n",
                 path.c_str());
}

}  // namespace

int run_check_config(int argc, char **argv) {
  Options o;
  int status = parse(argc, argv, &o);
  if (status != 0) return status;
  if (o.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Has to come before kvoldapReadConfig, which is handed no path.
  if (int rc = use_config_file("check-config", o.file); rc != 0) return rc;
  // The record is large; it lives on the heap, zeroed, and is wiped after.
  auto *config = static_cast<kvoldapConfig *>(std::calloc(1, sizeof(kvoldapConfig)));
  if (config == nullptr) return exit_status(-13);
  char *message = nullptr;
  int rc = kvoldapReadConfig(config, static_cast<int>(o.flags), &message);
  if (rc != 0) {
    if (message != nullptr) std::fprintf(stderr, "%s\n", message);
  } else {
    // The reader does not hand back the path it used, so it is worked out again from the same
    // environment variable or default.
    std::string path = located_config_path();
    std::printf("config file: %s\n", path.c_str());
    for (const KvoldapKey &key : kvoldapConfigKeys())
      std::printf("%s=%s\n", key.name, shown_value(*config, key).c_str());
    // The report is gathered first, so that its lines follow the settings while its warnings wait
    // for those of config_warnings.
    SslReport ssl = ssl_report(*config);
    for (const std::string &line : ssl.lines) std::printf("%s\n", line.c_str());
    for (const std::string &warning : config_warnings(*config))
      std::fprintf(stderr, "kvo-auth: warning: %s\n", warning.c_str());
    for (const std::string &warning : ssl.warnings)
      std::fprintf(stderr, "kvo-auth: warning: %s\n", warning.c_str());
    warn_if_exposed(path, *config);
  }
  // Reached on success and on failure; free accepts the null left when there was no message.
  std::free(message);
  // A plain memset just before free could be dropped by the compiler as a store nobody reads. The
  // wipe must come before the free.
  explicit_bzero(config, sizeof *config);
  std::free(config);
  return exit_status(rc);
}

}  // namespace kvo_auth
