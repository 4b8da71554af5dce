// Small helpers for the plug-in tests: a private directory, environment
// variables put back after a test, and a bounded run of a program.
#ifndef DZ_TESTS_PLUGIN_TEST_UTIL_H
#define DZ_TESTS_PLUGIN_TEST_UTIL_H

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plugin_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path &path, const std::string &content,
                unsigned mode = 0600);

// Sets or removes variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  void set(const std::string &name, const std::string &value);
  void unset(const std::string &name);

 private:
  void remember(const std::string &name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The reader's messages for a file that is not found, as the plug-in and
// the harness give them.
inline const std::string kKvoPathNotSet =
    "kvoldapGetDefaultConfigPath: KVOPATH not set\n"
    "KVOLDAPSecurityConfig is not set either: set it to the full name of the configuration "
    "file, or set KVOPATH to the Kvo installation directory (the file is then "
    "$KVOPATH/cfg/DIDIZUVOSecurity.ini)";
// `reason`: the system's error text, or "not a regular file".
std::string cannot_open(const std::string &path, const std::string &reason);

struct RunResult {
  int exit_code = -1;   // -1 when the program did not exit normally
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv without a shell, stdin fed from `input`, killed after 30 s.
// `env` entries replace or (with no value) remove inherited variables.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input,
                      const std::map<std::string, std::optional<std::string>> &env);

}  // namespace plugin_test

#endif
