/*
 * Sets up and runs a Samba Active Directory domain controller for tests. Construction takes a lock
 * file, provisions a domain, adds settings to its smb.conf, writes the users into its database and
 * only then starts the server, polling until it answers an anonymous bind. The lock is held until
 * the server has been stopped, because the LDAP ports are fixed and two instances can't run side
 * by side. Each stage sends its output to a file in the temporary directory, and error messages
 * quote the end of it.
 */
#include "samba_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ldap_pdu.h"
#include "server_probe.h"
#include "slapd_fixture.h"
#include "test_net.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samba's own Python, not a developer's (pyenv and the like lack its modules).
constexpr const char* kSystemPython = "/usr/bin/python3";
// unavailable() looks for this file as a sign that the Python modules imported by kUsersScript are
// installed.
constexpr const char* kSambaPythonModule = "/usr/lib/python3/dist-packages/samba/samdb.py";
// Bounds the users script and each ldap_tool() call; provisioning and start-up have their own
// limits in SambaOptions.
constexpr auto kToolTimeout = 60s;

// Writes the users and the lockout policy straight into the new domain's
// database, before the server runs. Passwords come from the users file,
// never from the command line.
constexpr const char* kUsersScript = R"PY(
import sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB

conf, users_file, threshold = sys.argv[1], sys.argv[2], sys.argv[3]
lp = LoadParm()
lp.load(conf)
db = SamDB(url=lp.private_path("sam.ldb"), session_info=system_session(), lp=lp)
base = str(db.domain_dn())

def replace(dn, attrs):
    m = ldb.Message(ldb.Dn(db, dn))
    for name, value in attrs.items():
        m[name] = ldb.MessageElement(value, ldb.FLAG_MOD_REPLACE, name)
    db.modify(m)

# Thirty minutes, in AD's negative 100 ns units.
window = str(-30 * 60 * 10**7)
replace(base, {"lockoutThreshold": threshold, "lockoutDuration": window,
               "lockOutObservationWindow": window})
for line in open(users_file):
    name, password, authid, state = line.rstrip("\n").split("\t")
    db.newuser(name, password)
    attrs = {"employeeID": authid}
    if state == "must_change":
        attrs["pwdLastSet"] = "0"
    elif state == "account_expired":
        attrs["accountExpires"] = "129000000000000000"  # 2009
    replace("CN=%s,CN=Users,%s" % (name, base), attrs)
    if state == "disabled":
        db.disable_account("(sAMAccountName=%s)" % ldb.binary_encode(name))
)PY";

// The fixed prefix and suffix supply all four character classes, whatever the 24 random characters
// turn out to be.
std::string random_password() {
  // Upper, lower, digit and punctuation: the domain's complexity rule.
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Both bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61 is the index of
  // the final '9'.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlnum - 2);
  std::string s = "Dz-";
  for (int i = 0; i < 24; ++i) s += kAlnum[pick(rd)];
  return s + "-9a";
}

// Keeps the end of a log, where the reason for a failure usually stands. A text of 5000 bytes
// becomes "..." and its last 4000.
std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// A file that can't be opened reads as empty, so an error message can be put together even when a
// tool failed before writing its log.
std::string read_or_empty(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Used on output that may contain the administrator password before it reaches a test's messages.
std::string redacted(std::string text, const std::string& secret) {
  // An empty string is found at every position, so without this return the loop would insert
  // asterisks forever.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "********");
  return text;
}

bool program_exists(const std::string& name) {
  try {
    find_program(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// These words go into the users file and must match the ones kUsersScript compares with. "normal"
// matches none of its branches, so such a user gets only the employeeID.
const char* state_name(AdState s) {
  switch (s) {
    case AdState::disabled: return "disabled";
    case AdState::must_change: return "must_change";
    case AdState::account_expired: return "account_expired";
    case AdState::normal: break;
  }
  return "normal";
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Appended to [global]: what the provisioning tool does not keep, and the
// test CA's server certificate for LDAPS instead of a self-signed one.
std::string extra_global(const fs::path& dir, bool require_strong_auth) {
  // The strong-auth line is written only to relax the rule, so that simple binds work without TLS;
  // otherwise Samba's default stays in force.
  const TestCerts& certs = test_certs();
  return std::string(require_strong_auth ? "" : "\tldap server require strong auth = no\n") +
         "\tlog file = " + (dir / "samba.log").string() + "\n"
         "\ttls enabled = yes\n"
         "\ttls certfile = " + certs.server_cert().string() + "\n"
         "\ttls keyfile = " + (certs.dir / "server.key").string() + "\n"
         "\ttls cafile = " + certs.ca_cert().string() + "\n";
}

}  // namespace

// Has to give the same DN that kUsersScript builds for the user. The name is inserted without
// escaping, so it must not contain characters that are special in a DN, such as a comma.
std::string ad_user_dn(const AdUser& user) { return std::string("CN=") + user.name + "," + kAdUsersBase; }

// Checks the installation before the user ID, so a missing package is reported to a non-root user
// too.
std::string SambaDc::unavailable() {
  if (!program_exists("samba") || !program_exists("samba-tool") || !fs::exists(kSystemPython) ||
      !fs::exists(kSambaPythonModule))
    return "Samba AD is not installed (Debian packages samba, samba-ad-provision, samba-dsdb-modules, "
           "samba-vfs-modules)";
  if (geteuid() != 0) return "a Samba domain controller runs here only as root";
  return {};
}

// take_lock() stands outside the try block because it closes the descriptor itself when it fails;
// inside, the handler would close it a second time. Once the lock is held, the handler must clean
// up by hand, since the destructor doesn't run for an object whose constructor throws.
SambaDc::SambaDc(SambaOptions options) : options_(std::move(options)), dir_("samba") {
  take_lock();
  try {
    admin_password_ = random_password();
    provision();
    write_users();
    launch_and_wait();
  } catch (...) {
    child_.stop(10000ms);
    ::close(lock_fd_);
    throw;
  }
}

SambaDc::~SambaDc() {
  // The server stops before the lock is released: the next holder probes the ports at once and
  // would take a server still listening for a foreign one.
  child_.stop(10000ms);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {
// Lets shared_started() answer without starting a server. It is set before construction, so it is
// also true after an attempt that threw.
bool g_shared_started = false;
}  // namespace

SambaDc& SambaDc::shared() {
  g_shared_started = true;
  static SambaDc dc;
  return dc;
}

bool SambaDc::shared_started() { return g_shared_started; }

// Waits up to lock_timeout for other test processes, then makes sure that both LDAP ports are
// free. Each failure path closes the descriptor before throwing.
void SambaDc::take_lock() {
  // O_CLOEXEC matters for the lock: a program started later would otherwise inherit the descriptor
  // and keep the lock held after this process has closed its own.
  lock_fd_ = ::open(kSambaLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw std::runtime_error(std::string("cannot open ") + kSambaLockFile);
  auto deadline = Clock::now() + options_.lock_timeout;
  // Polls without blocking, because a blocking flock() couldn't honour the deadline.
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= deadline) {
      ::close(lock_fd_);
      throw std::runtime_error(std::string("another test holds the Samba DC lock ") + kSambaLockFile);
    }
    std::this_thread::sleep_for(100ms);
  }
  // Under the lock nothing of ours listens there: anything that does is
  // another server, and Samba could not start.
  for (uint16_t port : {port(), ldaps_port()})
    if (connect_tcp(host(), port, 500ms).valid()) {
      ::close(lock_fd_);
      throw std::runtime_error("port " + std::to_string(port) +
                               " on 127.0.0.1 is taken by another server; Samba's LDAP ports are fixed");
    }
}

// Creates the domain under ad/ and then edits the smb.conf the tool has written, which
// write_users() and launch_and_wait() both read afterwards.
void SambaDc::provision() {
  auto start = Clock::now();
  SpawnOptions so;
  so.output_path = dir() / "provision.log";
  // Blank values keep a developer's Python settings from steering samba-tool to other modules.
  so.env = {"PYTHONPATH=", "PYTHONHOME="};
  fs::create_directories(dir() / "ad");
  std::vector<std::string> argv{find_program("samba-tool"), "domain", "provision",
                                "--targetdir=" + (dir() / "ad").string(), "--realm=" + std::string(kAdRealm),
                                "--domain=DZTEST", "--host-name=dzdc", "--server-role=dc",
                                "--dns-backend=NONE", "--adminpass=" + admin_password_,
                                "--option=interfaces = lo", "--option=bind interfaces only = yes",
                                "--option=server services = ldap"};
  CommandResult r = run_command(argv, options_.provision_timeout, so);
  if (!r.ok())
    throw std::runtime_error("samba-tool domain provision failed (" +
                             (r.timed_out ? std::string("timed out") : "exit " + std::to_string(r.exit_code)) +
                             "):\n" + redacted(tail(read_or_empty(dir() / "provision.log")), admin_password_));
  fs::path conf = dir() / "ad" / "etc" / "smb.conf";
  std::string text = read_or_empty(conf);
  size_t global = text.find("[global]\n");
  if (global == std::string::npos) throw std::runtime_error("no [global] section in " + conf.string());
  // 9 is the length of "[global]\n", so the extra lines land directly below the heading and inside
  // that section.
  text.insert(global + 9, extra_global(dir(), options_.require_strong_auth));
  write_file(conf, text, 0644);
  provision_time_ = since(start);
}

// Passes the users as one line each with four tab-separated fields, which the script splits again,
// so no field may contain a tab or a newline. It must run after provision(), which creates the
// database.
void SambaDc::write_users() {
  std::string table;
  for (const AdUser& u : {kAdSearchUser, kAdPlainUser, kAdDisabledUser, kAdMustChangeUser, kAdExpiredUser, kAdLockUser})
    table += std::string(u.name) + "\t" + u.password + "\t" + u.authid + "\t" + state_name(u.state) + "\n";
  write_file(dir() / "users.tsv", table);
  write_file(dir() / "users.py", kUsersScript);
  SpawnOptions so;
  so.output_path = dir() / "users.log";
  so.env = {"PYTHONPATH=", "PYTHONHOME="};
  CommandResult r = run_command({kSystemPython, (dir() / "users.py").string(),
                                 (dir() / "ad" / "etc" / "smb.conf").string(), (dir() / "users.tsv").string(),
                                 std::to_string(kAdLockoutThreshold)},
                                kToolTimeout, so);
  if (!r.ok()) throw std::runtime_error("writing the AD users failed:\n" + tail(read_or_empty(dir() / "users.log")));
}

bool SambaDc::answers() const { return answers_anonymous_bind(host(), port()); }

// With -F and "-M single" the server stays in the foreground as one process, so child_ is the
// server itself and stopping it ends everything.
void SambaDc::launch_and_wait() {
  auto start = Clock::now();
  SpawnOptions so;
  so.output_path = dir() / "samba.out";
  so.env = {"PYTHONPATH=", "PYTHONHOME="};
  child_ = Child::spawn({find_program("samba"), "-s", (dir() / "ad" / "etc" / "smb.conf").string(), "-F", "-M",
                         "single", "--debug-stdout"},
                        so);
  auto deadline = start + options_.start_timeout;
  while (Clock::now() < deadline) {
    // Checked before each probe, so a server that dies early is reported at once with its log and
    // not only when the deadline passes.
    if (!child_.running()) throw std::runtime_error("samba exited during start-up:\n" + tail(log()));
    if (answers()) {
      start_time_ = since(start);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("samba did not answer within " + std::to_string(options_.start_timeout.count()) +
                           " ms:\n" + tail(log()));
}

// Binds as `user`, or anonymously when it is null. The caller's arguments come last, so positional
// ones such as a search filter follow the options.
CommandResult SambaDc::ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                                 const AdUser* user) const {
  std::vector<std::string> argv{find_program(tool), "-x", "-H", uri(), "-o", "nettimeout=10"};
  if (user) {
    fs::path pw = dir() / (std::string(user->name) + ".pw");
    // The ldap tools take the complete file as the password, so a trailing newline here would make
    // the bind fail.
    write_file(pw, user->password);
    argv.insert(argv.end(), {"-D", ad_user_dn(*user), "-y", pw.string()});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  // Overrides an LDAPRC inherited from the environment, whose file could change how the tools
  // connect.
  so.env = {"LDAPRC=dz-tests-read-no-ldaprc"};
  return run_command(argv, kToolTimeout, so);
}

// Joins the console output and the log file named in smb.conf; one that doesn't exist yet adds
// nothing, so this can be called at any stage.
std::string SambaDc::log() const {
  return redacted(read_or_empty(dir() / "samba.out") + read_or_empty(dir() / "samba.log"), admin_password_);
}

}  // namespace dz::test
