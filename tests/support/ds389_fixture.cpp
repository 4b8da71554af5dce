/*
 * Sets up a private 389 Directory Server instance in a temporary directory and runs it as a child
 * process. The constructor picks a port, writes the set-up files, runs dscreate and starts
 * ns-slapd, in that order because each step uses what the one before it left behind. Once the
 * server answers, the access rule, password policy and test users are loaded through the OpenLDAP
 * command-line tools. Those tools also carry later changes by the tests, signed in with the random
 * root password kept in a file.
 */
#include "ds389_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ldap_pdu.h"
#include "server_probe.h"
#include "test_net.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Part of the configuration, PID file and log paths as well as of instance.inf, so these have to
// agree on it.
constexpr const char* kInstance = "dztest";
constexpr const char* kSystemDefaults = "/usr/share/dirsrv/inf/defaults.inf";
constexpr auto kToolTimeout = 60s;

std::string random_token(size_t n) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof counts the closing zero: 62 characters make 63, and the last valid index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlnum - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlnum[pick(rd)];
  return s;
}

// Keeps the end of a long log, where the reason for a failure usually stands: of 5000 characters
// the last 4000 remain, after "...".
std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// A missing file reads as empty, so error paths can call this without a check of their own.
std::string read_or_empty(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool program_exists(const std::string& name) {
  try {
    find_program(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The package's path table with every place it would write moved under
// `root`, systemd off and the server running as the test's user (root).
std::string private_defaults(const fs::path& root) {
  static const char* const kMoved[] = {"/etc/dirsrv/", "/etc/default", "/etc/tmpfiles.d", "/var",
                                       "/run", "/dev/shm"};
  std::istringstream in(read_or_empty(kSystemDefaults));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Only "key = value" lines are changed; comments, section headings and blank lines pass
    // through as they are.
    size_t eq = line.find(" = ");
    if (eq != std::string::npos && line[0] != ';' && line[0] != '#') {
      std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 3);
      if (key == "with_systemd") value = "0";
      if (key == "user" || key == "group") value = "root";
      // Puts `root` in front of the path: with root /tmp/x/root, /var/log becomes
      // /tmp/x/root/var/log.
      for (const char* moved : kMoved)
        if (value.rfind(moved, 0) == 0) value = root.string() + value;
      line = key + " = " + value;
    }
    out += line + "\n";
  }
  return out;
}

// The blank line at the end closes the LDIF record, so entries can simply be joined together.
std::string user_entry(const DsUser& u) {
  return "dn: " + ds_user_dn(u) +
         "\nobjectClass: inetOrgPerson\n"
         "uid: " + u.uid + "\ncn: " + u.uid + "\nsn: " + u.uid + "\nemployeeNumber: " + u.authid +
         "\nuserPassword: " + u.password + "\n\n";
}

// ldapadd works through the records in order, so ou=people has to come before the users below it.
// The suffix entry itself is missing here because dscreate makes it.
std::string standard_data() {
  std::string ldif =
      "dn: ou=people," + std::string(kDsSuffix) +
      "\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=services," + kDsSuffix +
      "\nobjectClass: organizationalUnit\nou: services\n\n"
      "dn: " + kDsSearchDn +
      "\nobjectClass: inetOrgPerson\nuid: search\ncn: search\nsn: search\nuserPassword: " +
      kDsSearchPassword + "\n\n";
  for (const DsUser& u : {kDsPlainUser, kDsExpiringUser, kDsExpiredUser, kDsLockUser})
    ldif += user_entry(u);
  return ldif;
}

// Read access for bound identities (the suffix made by the set-up tool has
// no access rules of its own), and the global password policy: expiry with
// a warning window and lockout.
std::string policy_changes() {
  // Times are in seconds: passwords last 30 days (2592000) and the warning starts one day (86400)
  // before the end. With a grace limit of 0 an expired password gets no further logins. A "-" line
  // ends each change and a blank line ends the record.
  return "dn: " + std::string(kDsSuffix) +
         "\nchangetype: modify\nadd: aci\n"
         "aci: (targetattr!=\"userPassword\")(version 3.0; acl \"dz tests read\"; allow "
         "(read,search,compare) userdn=\"ldap:///all\";)\n\n"
         "dn: cn=config\nchangetype: modify\n"
         "replace: passwordExp\npasswordExp: on\n-\n"
         "replace: passwordMaxAge\npasswordMaxAge: 2592000\n-\n"
         "replace: passwordWarning\npasswordWarning: 86400\n-\n"
         "replace: passwordGraceLimit\npasswordGraceLimit: 0\n-\n"
         "replace: passwordLockout\npasswordLockout: on\n-\n"
         "replace: passwordMaxFailure\npasswordMaxFailure: " +
         std::to_string(kDsMaxFailures) + "\n-\n";
}

// Formats in UTC, as the closing Z says: midnight on 1 January 2020 gives 20200101000000Z.
std::string generalized_time(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string ds_user_dn(const DsUser& user) { return std::string("uid=") + user.uid + "," + kDsPeopleBase; }

// Gives the reason why the server cannot run here, or an empty string when it can.
std::string Ds389Server::unavailable() {
  if (!fs::exists(kSystemDefaults) || !program_exists("dscreate") || !program_exists("ns-slapd"))
    return "389 Directory Server is not installed (Debian package 389-ds-base)";
  if (geteuid() != 0) return "389 Directory Server runs here only as root";
  return {};
}

// Only a port clash is retried, with at most three attempts; any other failure goes straight to
// the caller. Data is loaded after the loop, so an error there does not start a new instance.
Ds389Server::Ds389Server(Ds389Options options) : options_(std::move(options)), dir_("ds389") {
  root_password_ = random_token(24);
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // Has to come before write_paths(), which puts the number into instance.inf.
    port_ = free_port(host_);
    try {
      write_paths();
      create_instance();
      launch_and_wait();
      break;
    } catch (const std::exception&) {
      bool clash = log().find("Address already in use") != std::string::npos;
      if (!clash || attempt == kAttempts) throw;
      // The server must be down before its tree is deleted. The empty place then lets dscreate
      // make an instance of the same name again.
      child_.stop(10000ms);
      fs::remove_all(dir() / "root");
    }
  }
  load_data();
}

Ds389Server::~Ds389Server() { child_.stop(10000ms); }

// Created on first use and kept until the process ends, so changes made by one test are seen by
// later ones. If the constructor throws, the next call tries again.
Ds389Server& Ds389Server::shared() {
  static Ds389Server server;
  return server;
}

std::string Ds389Server::host_port() const { return host_ + ":" + std::to_string(port_); }
std::string Ds389Server::uri() const { return "ldap://" + host_port(); }

fs::path Ds389Server::config_dir() const {
  return dir() / "root" / "etc" / "dirsrv" / (std::string("slapd-") + kInstance);
}

void Ds389Server::write_paths() {
  fs::path root = dir() / "root";
  fs::create_directories(root / "share" / "dirsrv" / "inf");
  // create_instance() points PREFIX at this same root, and the path below it is where the set-up
  // library looks for the table.
  write_file(root / "share" / "dirsrv" / "inf" / "defaults.inf", private_defaults(root), 0644);
  // "start = False" because launch_and_wait() runs the server itself, as a child it can watch and
  // stop.
  std::string inf =
      "[general]\nfull_machine_name = localhost\nstart = False\nstrict_host_checking = False\n"
      "systemd = False\nselinux = False\n"
      "[slapd]\ninstance_name = " + std::string(kInstance) + "\nport = " + std::to_string(port_) +
      "\nsecure_port = 0\nroot_password = " + root_password_ +
      "\nself_sign_cert = False\nuser = root\ngroup = root\n"
      "[backend-userroot]\nsuffix = " + kDsSuffix + "\ncreate_suffix_entry = True\nsample_entries = no\n";
  write_file(dir() / "instance.inf", inf);
  // Written without a newline, since the tools' -y option takes the whole file as the password.
  write_file(dir() / "rootpw", root_password_);
}

void Ds389Server::create_instance() {
  SpawnOptions so;
  so.output_path = dir() / "dscreate.log";
  // The set-up library finds its path table through PREFIX; it must be the
  // system's Python with the package's modules, not a developer's.
  so.env = {"PREFIX=" + (dir() / "root").string(), "PYTHONPATH=", "PYTHONHOME="};
  CommandResult r = run_command({find_program("dscreate"), "from-file", (dir() / "instance.inf").string()},
                                options_.create_timeout, so);
  if (!r.ok())
    throw std::runtime_error("dscreate failed (" + (r.timed_out ? std::string("timed out") : "exit " + std::to_string(r.exit_code)) +
                             "):\n" + tail(read_or_empty(dir() / "dscreate.log")));
}

bool Ds389Server::answers() const { return answers_anonymous_bind(host_, port_); }

void Ds389Server::launch_and_wait() {
  SpawnOptions so;
  so.output_path = dir() / "ns-slapd.log";
  fs::path pid_file = dir() / "root" / "run" / "dirsrv" / (std::string("slapd-") + kInstance + ".pid");
  // "-d 0": stay in the foreground as our child.
  child_ = Child::spawn({find_program("ns-slapd"), "-D", config_dir().string(), "-i", pid_file.string(), "-d", "0"}, so);
  auto deadline = Clock::now() + options_.start_timeout;
  while (Clock::now() < deadline) {
    // Checked before the probe, so a server that has died is reported at once with its log and not
    // after the full time-out.
    if (!child_.running()) throw std::runtime_error("ns-slapd exited during start-up:\n" + tail(log()));
    if (answers()) return;
    std::this_thread::sleep_for(50ms);
  }
  child_.stop(5000ms);
  throw std::runtime_error("ns-slapd did not answer within " + std::to_string(options_.start_timeout.count()) +
                           " ms:\n" + tail(log()));
}

// The users must exist before their expiry times can be set. The warned user gets one hour, well
// inside the one-day warning window; the expired one gets a date long past. The caller's extra
// LDIF comes last, so it can build on these entries.
void Ds389Server::load_data() {
  modify_ldif(policy_changes());
  add_ldif(standard_data());
  // Inside the warning window from the start.
  set_password_expiry(ds_user_dn(kDsExpiringUser), generalized_time(std::chrono::system_clock::now() + 1h));
  set_password_expiry(ds_user_dn(kDsExpiredUser), "20200101000000Z");
  if (!options_.extra_ldif.empty()) add_ldif(options_.extra_ldif);
}

CommandResult Ds389Server::ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                                     bool as_root) const {
  std::vector<std::string> argv{find_program(tool), "-x", "-H", uri(), "-o", "nettimeout=10"};
  // The password is passed as a file name, which keeps it off the command line. Without as_root
  // the bind is anonymous unless `args` brings its own identity.
  if (as_root) argv.insert(argv.end(), {"-D", root_dn(), "-y", (dir() / "rootpw").string()});
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  so.env = {"LDAPRC=dz-tests-read-no-ldaprc"};
  return run_command(argv, kToolTimeout, so);
}

namespace {

void apply_ldif(const Ds389Server& server, const std::string& tool, const std::string& ldif) {
  // Numbers the files across both tools, so no call overwrites an earlier one's LDIF and a failed
  // file can still be read.
  static std::atomic<int> counter{0};
  fs::path file = server.dir() / (tool + "-" + std::to_string(++counter) + ".ldif");
  write_file(file, ldif);
  CommandResult r = server.ldap_tool(tool, {"-f", file.string()});
  if (!r.ok()) throw std::runtime_error(r.describe({tool, "-f", file.string()}));
}

}  // namespace

void Ds389Server::add_ldif(const std::string& ldif) const { apply_ldif(*this, "ldapadd", ldif); }
void Ds389Server::modify_ldif(const std::string& ldif) const { apply_ldif(*this, "ldapmodify", ldif); }

void Ds389Server::set_password_expiry(const std::string& dn, const std::string& when) const {
  // "replace" works whether or not the entry already has an expiry time.
  modify_ldif("dn: " + dn + "\nchangetype: modify\nreplace: passwordExpirationTime\npasswordExpirationTime: " +
              when + "\n");
}

// Joins the child's own output with the server's error log. Either may not exist yet, for example
// when dscreate failed, and then adds nothing.
std::string Ds389Server::log() const {
  fs::path errors = dir() / "root" / "var" / "log" / "dirsrv" / (std::string("slapd-") + kInstance) / "errors";
  return read_or_empty(dir() / "ns-slapd.log") + read_or_empty(errors);
}

}  // namespace dz::test
