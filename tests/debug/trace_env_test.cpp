// The facility's set-up from the environment, each case in a fresh process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "trace_helpers.h"

namespace {

using dz::trace_test::read_file;
using dz::trace_test::ScratchDir;

// What one run leaves behind: the text of both standard streams, and the report file whose path
// the probe gets as its last argument.
struct ProbeRun {
  std::string out;
  std::string err;
  std::string report;
};

// Runs the probe with exactly the given environment (nothing inherited),
// its standard output and error in files, bounded in time.
ProbeRun run_probe(const ScratchDir &dir, const char *mode, std::vector<std::string> env) {
  std::filesystem::path out = dir / "stdout", err = dir / "stderr", report = dir / "report";
  // A fixed UTC zone makes the offset in local stamps a steady +0:00.
  env.push_back("TZ=UTC0");
  // These pointers refer to the strings in env, so env must not change between here and the
  // execve.
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string probe = TRACE_PROBE, mode_arg = mode, report_arg = report.string();
  char *argv[] = {probe.data(), mode_arg.data(), report_arg.data(), nullptr};

  // Everything that allocates is built before the fork. The child then only opens, redirects and
  // executes, which stays valid even if the parent has other threads.
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 126 and 127 tell a failed redirection from a probe that could not be started.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can watch the
  // deadline. After a kill, the blocking waitpid collects the child, so no zombie stays behind.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "probe hung";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The files are read only after the child has ended, so they are complete.
  return {read_file(out), read_file(err), read_file(report)};
}

// The levels that reached a stream, in order.
std::string levels_in(const std::string &text) {
  // Takes the word after each "probe " and puts a blank behind it, which is why the expected lists
  // end in a blank.
  std::string names;
  std::regex line("probe (\\w+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    names += (*it)[1].str() + " ";
  }
  return names;
}

TEST(TraceEnvironment, NothingByDefault) {
  ScratchDir dir;
  for (const char *mode : {"lazy", "init"}) {
    ProbeRun r = run_probe(dir, mode, {});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.report, "mask=00000000 evaluated_after=0\n");
  }
}

TEST(TraceEnvironment, DebugSelectsLevels) {
  ScratchDir dir;
  // 16 is 0x10, the BER bit alone, and ANY gets through with each mask here that is not 0. Hex is
  // accepted, but "12a" is refused as a whole and gives 0, not 12.
  const struct {
    const char *debug;
    const char *levels;
    const char *mask;
  } cases[] = {
      {"-1", "API CONN XLATE BER MUTEX DN ERROR ANY dump again ", "FFFFFFFF"},
      {"16", "BER ANY dump ", "00000010"},
      {"1", "API XLATE ANY again ", "00000001"},
      {"12a", "", "00000000"},
      {"", "", "00000000"},
      {"0x8000", "ERROR ANY ", "00008000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("LDAP_DEBUG=") + c.debug);
    // The first trace site sets the facility up: no ldap_debug_init needed.
    ProbeRun r = run_probe(dir, "lazy", {std::string("LDAP_DEBUG=") + c.debug});
    EXPECT_EQ(levels_in(r.err), c.levels);
    EXPECT_EQ(r.out, "");
    // "mask=" and eight hex digits make 13 characters; the rest of the report is left out of the
    // comparison.
    EXPECT_EQ(r.report.substr(0, 13), std::string("mask=") + c.mask);
  }
}

TEST(TraceEnvironment, StandardOutput) {
  ScratchDir dir;
  ProbeRun r = run_probe(dir, "init", {"LDAP_DEBUG=1", "LDAP_DEBUG_FILE=stdout"});
  EXPECT_EQ(levels_in(r.out), "API XLATE ANY again ");
  EXPECT_EQ(r.err, "");
}

TEST(TraceEnvironment, FileIsCreatedEvenWithTracingOff) {
  ScratchDir dir;
  std::filesystem::path log = dir / "trace.log";
  ProbeRun r = run_probe(dir, "init", {"LDAP_DEBUG_FILE=" + log.string()});
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(read_file(log), "");

  // Two runs on the same file: had the second one truncated it, the levels would appear only once.
  r = run_probe(dir, "init", {"LDAP_DEBUG=16", "LDAP_DEBUG_FILE=" + log.string()});
  r = run_probe(dir, "init", {"LDAP_DEBUG=16", "LDAP_DEBUG_FILE=" + log.string()});
  EXPECT_EQ(levels_in(read_file(log)), "BER ANY dump BER ANY dump ");  // appended
  EXPECT_EQ(r.err, "");
}

TEST(TraceEnvironment, UnopenableFileMeansNoOutput) {
  ScratchDir dir;
  // The directory "no" does not exist, so the open fails. The output is then dropped and does not
  // fall back to standard error, while the mask stays as set.
  ProbeRun r = run_probe(dir, "init", {"LDAP_DEBUG=-1", "LDAP_DEBUG_FILE=" + (dir / "no" / "such").string()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.report.substr(0, 13), "mask=FFFFFFFF");
}

TEST(TraceEnvironment, TimestampSwitchAndFormat) {
  ScratchDir dir;
  // Only the upper-case FALSE turns the stamp off; "false" leaves it on in the local layout. The
  // patterns end the fraction in 000 because the time is taken to the millisecond.
  const struct {
    std::vector<std::string> env;
    const char *first_line;
  } cases[] = {
      {{"LDAP_DEBUG_TIME=FALSE"}, "T\\d+ probe API 1"},
      {{"LDAP_DEBUG_TIME=false"}, "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}000\\+0:00 T\\d+ probe API 1"},
      {{"QORV_TIMESTAMP_FORMAT=Epoch"}, "\\d{10}\\.\\d{3}000 T\\d+ probe API 1"},
      {{"QORV_TIMESTAMP_FORMAT=generalTime"}, "\\d{14}\\.\\d{3}000Z T\\d+ probe API 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.env[0]);
    std::vector<std::string> env = c.env;
    // Without a level there would be no line to look at, so each case gets API tracing as well.
    env.push_back("LDAP_DEBUG=1");
    ProbeRun r = run_probe(dir, "lazy", env);
    std::vector<std::string> lines = dz::trace_test::split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    // regex_match has to cover the whole line, so a stamp that should be off, or any extra text,
    // fails the case.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.first_line))) << lines[0];
  }
}

}  // namespace
