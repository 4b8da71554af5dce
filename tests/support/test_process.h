// Child processes for the fixtures: started without a shell, in a process
// group of their own, killed with the test process if it dies, and never
// waited for without a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dz::test {

using std::chrono::milliseconds;

struct SpawnOptions {
  std::filesystem::path stdin_path;   // empty: /dev/null
  std::filesystem::path output_path;  // stdout and stderr, appended; empty: /dev/null
  std::vector<std::string> env;       // NAME=VALUE entries added to the inherited environment
  // Kill the child when the thread that started it ends (PR_SET_PDEATHSIG);
  // start fixtures from the test's main thread.
  bool die_with_parent = true;
};

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally
  int term_signal = 0;
  bool timed_out = false;
  std::string output;  // stdout and stderr together
  bool ok() const { return !timed_out && term_signal == 0 && exit_code == 0; }
  // "ldapadd ... exited with 68: <output>", for failure messages.
  std::string describe(const std::vector<std::string>& argv) const;
};

class Child {
 public:
  // Throws std::runtime_error when the program cannot be run.
  static Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // stop(2 s) when still running

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  bool running();
  // The wait status once the child has exited within the time.
  std::optional<int> wait_for(milliseconds timeout);
  void signal_group(int sig) const;
  // SIGTERM to the group, up to `grace` for it to exit, then SIGKILL; the
  // wait status (the child is reaped).
  int stop(milliseconds grace = milliseconds(5000));

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to completion, killing it after `timeout`.
CommandResult run_command(const std::vector<std::string>& argv, milliseconds timeout,
                          const SpawnOptions& opts = {});

// The full path of a program: PATH first, then the sbin directories that a
// non-root PATH often lacks. Throws when it is not installed.
std::string find_program(const std::string& name);

// A C string view of a wait status: "exit 3", "signal 9".
std::string describe_status(int status);

}  // namespace dz::test
