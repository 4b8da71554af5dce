/*
 * Starts programs with fork and execve and follows them to their end. The argument and environment
 * arrays are built before the fork; the child then only rewires its signals and descriptors, and a
 * close-on-exec pipe tells the parent whether execve worked. The wait status is collected by a
 * non-blocking poll and kept in the object, which later queries answer from. The bounded wait, the
 * stop and the one-shot command runner all rest on that poll.
 */
#include "test_process.h"

#include "test_tempdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dz::test {
namespace {

// Everything the child needs, built before fork: after fork only
// async-signal-safe calls are allowed.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string in_path;
  std::string out_path;
};

ExecPlan make_plan(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  ExecPlan p;
  p.args = argv;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& add : opts.env) {
      // The name is compared together with its '=': adding PATH=/x drops an inherited PATH=/bin
      // but keeps PATHEXT=y.
      if (add.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
    }
    if (!overridden) p.envs.push_back(std::move(entry));
  }
  for (const auto& add : opts.env) p.envs.push_back(add);
  // Pointers are taken only once the string vectors are complete, since a later push_back could
  // move the strings and leave them dangling. Returning the plan keeps the elements where they
  // are.
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envs) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.in_path = opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.string();
  p.out_path = opts.output_path.empty() ? "/dev/null" : opts.output_path.string();
  return p;
}

[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  ssize_t n = write(report_fd, &err, sizeof err);
  (void)n;
  // _exit skips the atexit handlers and the stdio buffers copied from the parent, which exit would
  // run and flush a second time.
  _exit(127);
}

[[noreturn]] void run_child(const ExecPlan& p, bool die_with_parent, pid_t parent, int report_fd) {
  if (die_with_parent) {
    // The death signal covers only a parent that dies after this call; the changed parent pid
    // below reveals one that died before it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    if (getppid() != parent) _exit(126);  // the parent is already gone
  }
  setpgid(0, 0);
  // Signals blocked or ignored by a test runner must not leak into servers.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);

  int in = open(p.in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) child_fail(report_fd);
  int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) child_fail(report_fd);
  // The copies made by dup2 do not carry O_CLOEXEC, so they survive execve while the descriptors
  // opened above close.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) child_fail(report_fd);
  execve(p.argv[0], p.argv.data(), p.envp.data());
  child_fail(report_fd);
}

}  // namespace

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string CommandResult::describe(const std::vector<std::string>& argv) const {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  std::string how = timed_out       ? "timed out"
                    : term_signal   ? "was killed by signal " + std::to_string(term_signal)
                                    : "exited with " + std::to_string(exit_code);
  return cmd + " " + how + (output.empty() ? "" : ":\n" + output);
}

Child Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("spawn: empty command");
  std::vector<std::string> resolved = argv;
  // execve does no PATH search, so a name without a slash is resolved here.
  if (resolved[0].find('/') == std::string::npos) resolved[0] = find_program(resolved[0]);
  ExecPlan plan = make_plan(resolved, opts);

  int report[2];
  // A successful execve closes the write end through O_CLOEXEC and the read below returns 0; a
  // failed one delivers an errno instead.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("spawn: fork failed: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) run_child(plan, opts.die_with_parent, parent, report[1]);
  // The parent's own write end has to go before the read, or end of file would never arrive.
  close(report[1]);
  // Also set the group from here, so a signal to it cannot race the child.
  setpgid(pid, pid);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  Child child(pid);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The child has reported its failure and is about to exit, so this wait reaps it before the
    // throw.
    child.wait_for(milliseconds(2000));
    throw std::runtime_error("cannot run " + resolved[0] + ": " + std::strerror(child_errno));
  }
  return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
  other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child still running here is stopped before its pid is overwritten, because nothing could
    // reap it afterwards.
    if (valid() && !status_) stop(milliseconds(2000));
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

Child::~Child() {
  if (valid() && !status_) stop(milliseconds(2000));
}

bool Child::running() {
  if (!valid() || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid hands out the status only once, so it is stored at the moment of reaping and later
    // calls return before reaching waitpid.
    status_ = st;
    return false;
  }
  return r == 0;
}

// Pauses 1, 2, 4, 8, 16 and then 32 ms between polls, doubling while the pause is below 20. The
// child is polled before the deadline is checked, so a zero timeout still reports one that has
// already exited. Without a child the result is nullopt at once.
std::optional<int> Child::wait_for(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = milliseconds(1);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < milliseconds(20)) pause *= 2;
  }
  return status_;
}

void Child::signal_group(int sig) const {
  if (valid() && !status_) kill(-pid_, sig);
}

int Child::stop(milliseconds grace) {
  if (!valid()) return -1;
  if (!status_) {
    signal_group(SIGCONT);  // a stopped process cannot act on SIGTERM
    signal_group(SIGTERM);
    if (!wait_for(grace)) {
      signal_group(SIGKILL);
      // The group signal misses a leader that has moved to another group, so it is also signalled
      // by its pid.
      kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored; the bound only guards against a stuck kernel.
      wait_for(milliseconds(10000));
    }
  }
  // Whatever the leader left in its group goes too.
  kill(-pid_, SIGKILL);
  return status_.value_or(-1);
}

CommandResult run_command(const std::vector<std::string>& argv, milliseconds timeout,
                          const SpawnOptions& opts) {
  char path[] = "/tmp/dz-cmd-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("run_command: mkstemp failed");
  close(fd);
  SpawnOptions o = opts;
  // An output_path given by the caller is replaced, because the output is read back from this
  // temporary file.
  o.output_path = path;
  CommandResult r;
  try {
    Child c = Child::spawn(argv, o);
    auto st = c.wait_for(timeout);
    if (!st) {
      r.timed_out = true;
      // The status from the stop is dropped: after a time-out exit_code stays -1 and term_signal
      // stays 0.
      c.stop(milliseconds(1000));
    } else if (WIFEXITED(*st)) {
      r.exit_code = WEXITSTATUS(*st);
    } else if (WIFSIGNALED(*st)) {
      r.term_signal = WTERMSIG(*st);
    }
  } catch (...) {
    unlink(path);
    throw;
  }
  r.output = read_file(path);
  unlink(path);
  return r;
}

std::string find_program(const std::string& name) {
  std::string dirs;
  if (const char* p = std::getenv("PATH")) dirs = p;
  // Appended last, so a match in PATH wins. With PATH unset the list begins with an empty entry,
  // which the loop skips.
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // relative PATH entries are not trusted
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
}

}  // namespace dz::test
