/*
 * Runs throwaway slapd processes, each with its own directory, root password, ports and database,
 * and drives them with the OpenLDAP tools. The constructor picks ports, then calls write_config(),
 * load_data() and launch_and_wait() in that order: slapadd reads the configuration, and slapd
 * needs the finished database. Certificates and the bulk LDIF are built once into a cache
 * directory that test processes share. The shared servers are function-local statics, started on
 * first use and stopped at exit.
 */
#include "slapd_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "ldap_pdu.h"
#include "server_probe.h"
#include "test_net.h"
#include "test_paths.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string random_token(size_t n) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof counts the closing NUL, and both bounds are inclusive: 63 - 2 = 61 is the index of the
  // last character.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlnum - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlnum[pick(rd)];
  return s;
}

std::string fill_template(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string field = "@" + name + "@";
    // The search goes on behind the inserted value, so a value that contains its own field cannot
    // loop. Names are taken in sorted order, so a field inside a value is filled in only if its
    // name sorts later: @DIR@ in an ACCESS value is replaced, in an EXTRA value it stays.
    for (size_t pos = text.find(field); pos != std::string::npos; pos = text.find(field, pos + value.size())) {
      text.replace(pos, field.size(), value);
    }
  }
  return text;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Makes `target` by writing into a sibling and renaming it into place, so
// that concurrent test processes never see half a result.
template <class Make>
void make_once(const fs::path& target, Make make) {
  if (fs::exists(target)) return;
  fs::path tmp = target;
  // The temporary name stays in the target's directory because a rename is atomic only within one
  // filesystem; the process ID and token keep concurrent makers apart.
  tmp += ".tmp." + std::to_string(getpid()) + "." + random_token(6);
  try {
    make(tmp);
    std::error_code ec;
    fs::rename(tmp, target, ec);
    // A directory cannot be renamed over one that has content, so the later process drops its
    // copy. With a plain file the later rename replaces the earlier file.
    if (ec) fs::remove_all(tmp);  // another process won the race
  } catch (...) {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from replacing the exception being passed on.
    fs::remove_all(tmp, ec);
    throw;
  }
}

constexpr auto kToolTimeout = 60s;

}  // namespace

std::string TestCerts::keydb_password() const { return read_file(keydb_password_file()); }

const TestCerts& test_certs() {
  static std::mutex mu;
  static TestCerts certs;
  std::lock_guard<std::mutex> lock(mu);
  // dir is set only after make_once() succeeded, so a failed generation is tried again on the next
  // call. Other threads wait on the mutex meanwhile, and once set the value does not change, so
  // callers may read the reference without a lock.
  if (certs.dir.empty()) {
    fs::path dir = cache_dir() / "certs";
    make_once(dir, [](const fs::path& tmp) {
      std::string script = (source_dir() / "scripts" / "gen-test-certs.sh").string();
      CommandResult r = run_command({"/bin/bash", script, tmp.string()}, 120s);
      if (!r.ok()) throw std::runtime_error(r.describe({"gen-test-certs.sh", tmp.string()}));
    });
    certs.dir = dir;
  }
  return certs;
}

fs::path bulk_ldif() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // The entry count is part of the name, so changing kBulkEntries makes a new file instead of
  // reusing a cached one of the wrong size.
  fs::path file = cache_dir() / ("bulk-" + std::to_string(kBulkEntries) + ".ldif");
  make_once(file, [](const fs::path& tmp) {
    std::string out;
    // An entry with a five-digit number takes 121 bytes, so 140 apiece avoids regrowing the
    // string.
    out.reserve(static_cast<size_t>(kBulkEntries) * 140);
    out += "dn: ou=bulk,dc=example,dc=com\nobjectClass: organizationalUnit\nou: bulk\n\n";
    char num[16];
    for (int i = 0; i < kBulkEntries; ++i) {
      std::snprintf(num, sizeof num, "%05d", i);
      out += std::string("dn: uid=bulk") + num + ",ou=bulk,dc=example,dc=com\n" +
             "objectClass: inetOrgPerson\nuid: bulk" + num + "\ncn: Bulk User " + num +
             "\nsn: User" + num + "\n\n";
    }
    write_file(tmp, out, 0644);
  });
  return file;
}

// Writes one LDIF line, in base64 after a double colon when the plain form would be misread: a
// leading space, colon or <, a trailing space, a NUL, a line break or a non-ASCII byte.
std::string ldif_attr(const std::string& name, const std::string& value) {
  bool safe = value.empty() ||
              (value[0] != ' ' && value[0] != ':' && value[0] != '<' && value.back() != ' ');
  // The loop variable is unsigned because a signed char is never 0x80 or more, and UTF-8 bytes
  // would pass as plain text.
  for (unsigned char c : value) {
    if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) safe = false;
  }
  if (safe) return name + ": " + value + "\n";
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  for (; i + 2 < value.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(value[i]) << 16) |
                 (static_cast<unsigned char>(value[i + 1]) << 8) | static_cast<unsigned char>(value[i + 2]);
    enc += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (i + 1 == value.size()) {
    // One byte left over gives two characters and two pad signs: a single space, 0x20, becomes
    // IA==.
    unsigned v = static_cast<unsigned char>(value[i]) << 16;
    enc += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == value.size()) {
    // Two bytes left over give three characters and one pad sign: C3 A9 becomes w6k=.
    unsigned v = (static_cast<unsigned char>(value[i]) << 16) | (static_cast<unsigned char>(value[i + 1]) << 8);
    enc += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return name + ":: " + enc + "\n";
}

SlapdServer::SlapdServer(SlapdOptions options) : options_(std::move(options)), dir_("slapd") {
  root_password_ = random_token(24);
  // Has to exist before write_config(), where slappasswd reads the password from it.
  write_file(root_password_file(), root_password_);
  fs::create_directory(dir() / "db");
  ipv6_ = options_.ipv6 && ipv6_loopback_available();
  // Generating certificates can take long, so it is done before a port is picked, which keeps the
  // time in which another process could take that port short.
  if (options_.tls) test_certs();

  // A port that was free a moment ago may be taken by the time slapd binds
  // it (other test processes pick ports too): try a few times.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = free_port(host_);
    // Cleared so that a retry picks a new LDAPS port too. The loop below repeats until it differs
    // from port_, since free_port() may return the same number twice.
    ldaps_port_ = 0;
    while (options_.tls && (ldaps_port_ == 0 || ldaps_port_ == port_)) ldaps_port_ = free_port(host_);
    write_config();
    load_data();
    try {
      launch_and_wait();
      return;
    } catch (const std::exception&) {
      std::string l = log();
      // Only a port clash is worth another attempt; other failures, and a clash on the fifth
      // attempt, go to the caller.
      bool clash = l.find("Address already in use") != std::string::npos;
      if (!clash || attempt == kAttempts) throw;
      // The clash check searches the whole log, so the message of this attempt must not be there
      // for the next one.
      std::remove((dir() / "slapd.log").c_str());
    }
  }
}

// The body runs before the members are destroyed, so slapd is stopped before dir_ goes away.
SlapdServer::~SlapdServer() { child_.stop(5000ms); }

SlapdServer& SlapdServer::shared() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static SlapdServer server;
  return server;
}

SlapdServer& SlapdServer::shared_tls() {
  static SlapdServer server([] {
    SlapdOptions o;
    o.tls = true;
    return o;
  }());
  return server;
}

SlapdServer& SlapdServer::shared_bulk() {
  static SlapdServer server([] {
    SlapdOptions o;
    o.bulk = true;
    return o;
  }());
  return server;
}

std::string SlapdServer::host_port() const { return host_ + ":" + std::to_string(port_); }
std::string SlapdServer::uri() const { return "ldap://" + host_port(); }
std::string SlapdServer::uri6() const { return "ldap://[::1]:" + std::to_string(port_); }
std::string SlapdServer::ldaps_host_port() const { return host_ + ":" + std::to_string(ldaps_port_); }
std::string SlapdServer::ldaps_uri() const { return "ldaps://" + ldaps_host_port(); }
fs::path SlapdServer::root_password_file() const { return dir() / "rootpw"; }

std::string SlapdServer::log() const {
  try {
    return read_file(dir() / "slapd.log");
  } catch (const std::exception&) {
    return {};
  }
}

void SlapdServer::write_config() {
  CommandResult h = run_command(
      {find_program("slappasswd"), "-h", "{SSHA}", "-T", root_password_file().string()}, kToolTimeout);
  if (!h.ok()) throw std::runtime_error(h.describe({"slappasswd"}));
  // Cuts the line end off the hash, so that it does not break the configuration line; without a
  // line end the whole output is kept.
  std::string rootpw = h.output.substr(0, h.output.find_first_of("\r\n"));

  std::string tls;
  if (options_.tls) {
    const TestCerts& c = test_certs();
    tls = "TLSCACertificateFile " + c.ca_cert().string() + "\nTLSCertificateFile " +
          c.server_cert().string() + "\nTLSCertificateKeyFile " + c.server_key().string() +
          "\nTLSVerifyClient " + options_.tls_verify_client + "\n";
  }
  std::string extra;
  for (const auto& line : options_.extra_config) extra += line + "\n";
  std::string access;
  for (const auto& line : options_.access_first) access += line + "\n";

  std::string conf = fill_template(read_file(fixtures_dir() / "slapd" / "slapd.conf.in"),
                                   {{"SCHEMA_DIR", env_or("DZ_SLAPD_SCHEMA_DIR", "/etc/ldap/schema")},
                                    {"FIXTURE_DIR", fixtures_dir().string()},
                                    {"DIR", dir().string()},
                                    {"MODULE_DIR", env_or("DZ_SLAPD_MODULE_DIR", "/usr/lib/ldap")},
                                    {"SIZELIMIT", std::to_string(options_.size_limit)},
                                    {"ROOTPW", rootpw},
                                    {"TLS", tls},
                                    {"ACCESS", access},
                                    {"EXTRA", extra}});
  write_file(dir() / "slapd.conf", conf);
}

void SlapdServer::load_data() {
  std::string data;
  for (const auto& name : options_.ldif) {
    fs::path p = fs::path(name).is_absolute() ? fs::path(name) : fixtures_dir() / "ldif" / name;
    std::string text = read_file(p);
    // Templates carry the server's own port, which is why the constructor loads the data again for
    // each port it tries.
    if (p.extension() == ".in") text = fill_template(text, {{"PORT", std::to_string(port_)}});
    // The blank line keeps the last entry of one file apart from the first of the next, even when
    // a file lacks its final newline.
    data += text + "\n\n";
  }
  fs::path data_file = dir() / "data.ldif";
  write_file(data_file, data);

  // A failed attempt leaves its entries behind, and loading them a second time would collide, so
  // each load starts from an empty database. slapadd writes the database files directly, so slapd
  // must not be running here.
  fs::remove_all(dir() / "db");
  fs::create_directory(dir() / "db");
  std::vector<std::string> files{data_file.string()};
  if (options_.bulk) files.push_back(bulk_ldif().string());
  for (const auto& f : files) {
    // -q: no consistency checks and no transaction log; the data is ours.
    std::vector<std::string> argv{find_program("slapadd"), "-q", "-f", (dir() / "slapd.conf").string(), "-l", f};
    CommandResult r = run_command(argv, 300s);
    if (!r.ok()) throw std::runtime_error("loading the test data failed: " + r.describe(argv));
  }
}

std::string SlapdServer::listen_uris() const {
  std::string uris = "ldap://" + host_port() + "/";
  if (ipv6_) uris += " " + uri6() + "/";
  if (options_.tls) uris += " " + ldaps_uri() + "/";
  return uris;
}

bool SlapdServer::answers() const {
  // Any answer but 49: some tests configure slapd to refuse binds.
  int rc = bind_result(host_, port_, kRootDn, root_password_);
  // The root password is random per server, so 49, invalid credentials, points to another server
  // on this port.
  if (rc < 0 || rc == 49) return false;
  // The bind covers only the plain listener; for the others an accepted TCP connection is enough.
  if (options_.tls && !connect_tcp(host_, ldaps_port_, 500ms).valid()) return false;
  if (ipv6_ && !connect_tcp("::1", port_, 500ms).valid()) return false;
  return true;
}

void SlapdServer::launch_and_wait() {
  SpawnOptions so;
  so.output_path = dir() / "slapd.log";
  // "-d none": stay in the foreground as our child, print only errors.
  child_ = Child::spawn({find_program("slapd"), "-f", (dir() / "slapd.conf").string(), "-h",
                         listen_uris(), "-d", "none"},
                        so);
  auto deadline = Clock::now() + options_.start_timeout;
  while (Clock::now() < deadline) {
    // Checked before answers(), so that a child that died is reported at once with its log and not
    // waited for until the deadline.
    if (!child_.running()) {
      throw std::runtime_error("slapd exited during start-up; its log:\n" + tail(log()));
    }
    if (answers()) return;
    std::this_thread::sleep_for(20ms);
  }
  child_.stop(2000ms);
  throw std::runtime_error("slapd did not answer within " +
                           std::to_string(options_.start_timeout.count()) + " ms; its log:\n" + tail(log()));
}

void SlapdServer::stop() { child_.stop(5000ms); }

void SlapdServer::start() {
  // Reuses the ports, configuration and database of the stopped server, so changes made earlier
  // and URIs handed out stay valid. Nothing happens if it is still running.
  if (!running()) launch_and_wait();
}

namespace {
// True once every thread of pid is stopped: SIGSTOP is delivered
// asynchronously, and a thread still running could answer one more request.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return true;  // gone: nothing left to answer
  for (const auto& task : it) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    // A thread that ended after the listing has no stat to read and cannot answer either.
    if (!std::getline(in, stat)) continue;
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is searched for: in 12 (a) b) T 1 the state two characters on is T.
    size_t paren = stat.rfind(')');
    char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
    if (state != 'T' && state != 't' && state != 'Z') return false;
  }
  return true;
}
}  // namespace

void SlapdServer::suspend() {
  child_.signal_group(SIGSTOP);
  // Waits at most 500 times 10 ms, about 5 s, and then returns even if a thread has not stopped.
  for (int i = 0; i < 500 && !all_threads_stopped(child_.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
void SlapdServer::resume() { child_.signal_group(SIGCONT); }
bool SlapdServer::running() { return child_.running(); }

std::vector<std::string> tool_environment(bool tls) {
  // A developer's ~/.ldaprc must not change what we ask (LDAPNOINIT would
  // also drop the variables below); -H and -b are always given, and the
  // variables override the system ldap.conf.
  std::vector<std::string> env{"LDAPRC=dz-tests-read-no-ldaprc", "LDAPTLS_REQCERT=demand"};
  if (tls) env.push_back("LDAPTLS_CACERT=" + test_certs().ca_cert().string());
  return env;
}

CommandResult SlapdServer::ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                                     bool as_root, const std::string& at) const {
  std::vector<std::string> argv{find_program(tool), "-x", "-H", at.empty() ? uri() : at, "-o",
                                "nettimeout=10"};
  if (as_root) {
    // -y takes the file's whole content as the password, so the file holds no newline; it also
    // keeps the password out of the process list.
    argv.insert(argv.end(), {"-D", root_dn(), "-y", root_password_file().string()});
  }
  // The caller's arguments go last because the filter and attribute names of ldapsearch are
  // positional and must follow the options.
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  so.env = tool_environment(options_.tls);
  return run_command(argv, kToolTimeout, so);
}

CommandResult SlapdServer::search(const std::string& base, const std::string& filter,
                                  const std::vector<std::string>& attrs, const std::string& scope) const {
  // Without ldif-wrap=no long values would be folded over several lines, and a test looking for
  // one as a whole would miss it.
  std::vector<std::string> args{"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter};
  args.insert(args.end(), attrs.begin(), attrs.end());
  return ldap_tool("ldapsearch", args);
}

namespace {

void apply_ldif(const SlapdServer& server, const std::string& tool, const std::string& ldif) {
  static std::atomic<int> counter{0};
  // The counter is shared by all servers and threads of the process, so no call overwrites the
  // file of another: ldapadd-1.ldif, then ldapmodify-2.ldif.
  fs::path file = server.dir() / (tool + "-" + std::to_string(++counter) + ".ldif");
  write_file(file, ldif);
  CommandResult r = server.ldap_tool(tool, {"-f", file.string()});
  if (!r.ok()) throw std::runtime_error(r.describe({tool, "-f", file.string()}));
}

}  // namespace

void SlapdServer::add_ldif(const std::string& ldif) const { apply_ldif(*this, "ldapadd", ldif); }
void SlapdServer::modify_ldif(const std::string& ldif) const { apply_ldif(*this, "ldapmodify", ldif); }

}  // namespace dz::test
