/*
 * Runs a child program with its three standard streams on pipes, and gives tests a scratch
 * directory and environment changes that are undone on destruction. run_program builds the child's
 * argument and environment arrays before it forks; one poll loop then feeds stdin and collects
 * stdout and stderr until both close or the deadline passes, and the child is reaped last.
 * ScopedEnv works on this process, while the env argument of run_program affects the child alone.
 */
#include "plugin_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/env.h"

extern char **environ;

namespace plugin_test {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "dz-plugin-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports file system errors without throwing, which a destructor must
  // not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string cannot_open(const std::string &path, const std::string &reason) {
  return "kvoldapReadConfig: can't open config file '" + path + "'\nreason: " + reason;
}

void write_file(const std::filesystem::path &path, const std::string &content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // The stream is closed by now, so a mode without write permission, such as 0400, cannot get in
  // the way of the content.
  chmod(path.c_str(), mode);
}

ScopedEnv::~ScopedEnv() {
  for (const auto &[name, value] : saved_) {
    if (value)
      dz::platform::env_set(name.c_str(), value->c_str());
    else
      dz::platform::env_unset(name.c_str());
  }
}

void ScopedEnv::remember(const std::string &name) {
  // Only the first value is kept: after setting A and then B, the destructor brings back what
  // stood before A.
  if (saved_.count(name) == 0) saved_[name] = dz::platform::env_get(name.c_str());
}

void ScopedEnv::set(const std::string &name, const std::string &value) {
  remember(name);
  dz::platform::env_set(name.c_str(), value.c_str());
}

void ScopedEnv::unset(const std::string &name) {
  remember(name);
  dz::platform::env_unset(name.c_str());
}

namespace {

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>> &env) {
  std::vector<std::string> out;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Names in env are skipped here with or without a value; the loop below adds only those that
    // have one, so nullopt removes a variable.
    if (env.count(name) == 0) out.push_back(entry);
  }
  for (const auto &[name, value] : env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The result points into strings, so that vector must outlive it and stay unchanged. execve needs
// the closing null pointer.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run_program(const std::vector<std::string> &argv, const std::string &input,
                      const std::map<std::string, std::optional<std::string>> &env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_environment(env);
  std::vector<char *> arg_ptrs = pointers(args);
  std::vector<char *> env_ptrs = pointers(envs);
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child; the copies dup2 makes on 0, 1 and 2
  // do not carry the flag and survive execve.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // While the parent held a write end of out or err, reading it would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  set_nonblocking(in[1]);
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);
  // A child that never reads stdin must not block the test: the write end
  // is fed as it drains and closed once done or when the child goes away.
  signal(SIGPIPE, SIG_IGN);
  RunResult result;
  size_t fed = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0, so a closed stream needs no
    // separate array layout.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      // A broken pipe counts as everything fed, so the block below closes stdin and the loop goes
      // on reading output.
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
      if (fed == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Reached after a timeout too: a child ended by SIGKILL sets signal, and exit_code stays -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace plugin_test
