// The SSL part of check-config.
#include "ssl_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/dynload.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace kvo_auth {

namespace {

using dz::platform::RegistryHive;

// Describes the SSL set-up as report lines and warnings, without changing any of it. With SSL on,
// ssl_report first tries to load the toolkit's libraries, then works out the key database and
// where its password comes from. Both parts append to the same SslReport, so the call order is the
// output order. Paths come from the configuration, environment variables and the registry, and the
// lines name the source that was used.
constexpr const char *kHomeKey = "SOFTWARE\\Velk\\WEXLDAP\\6.4";

// A variable set to the empty string counts as not set.
std::optional<std::string> set_variable(const char *name) {
  std::optional<std::string> value = dz::platform::env_get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

int toolkit_version() {
  std::optional<std::string> text = set_variable("ZEKIT_CLIENT_VERSION");
  if (!text) return 8;
  return std::atoi(text->c_str());
}

// The installation home and where it came from, or empty.
std::string home(std::string *source) {
  // The environment variable wins over the registry. source is filled on every path, and when no
  // home is found it names the places that were tried.
  if (std::optional<std::string> alt = set_variable("DIDIZUVO_ALTHOME")) {
    *source = "DIDIZUVO_ALTHOME";
    return *alt;
  }
  std::string value;
  if (dz::platform::registry_get_string(RegistryHive::LocalMachine, kHomeKey, "LDAPHome", value) == 0 &&
      !value.empty()) {
    *source = "LDAPHome in " + dz::platform::registry_file_path();
    return value;
  }
  *source = "neither DIDIZUVO_ALTHOME nor LDAPHome in " + dz::platform::registry_file_path();
  return {};
}

// The first obstacle decides the text. Both good results begin with "present", which callers test
// as a prefix.
std::string file_state(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "not readable";
  // Either read bit is enough: mode 640 or 604 gets the longer text, 600 the short one.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? "present, readable by others (chmod 600)" : "present";
}

void report_keydb(const kvoldapConfig &config, SslReport &out) {
  std::string keydb = config.ssl_keyfile;
  std::string where = "SSL_KEYFILE";
  if (keydb.empty()) {
    std::string source;
    std::string dir = home(&source);
    if (dir.empty()) {
      out.lines.push_back("key database: none: SSL_KEYFILE is empty and no home is set (" + source + ")");
      out.warnings.push_back("no key database: set SSL_KEYFILE, or DIDIZUVO_ALTHOME / LDAPHome for <home>/etc/ldapkey.kdb");
      return;
    }
    // A home of /opt/x gives /opt/x/etc/ldapkey.kdb.
    keydb = dir + "/etc/ldapkey.kdb";
    where = "the default, home from " + source;
  }
  std::string state = file_state(keydb);
  out.lines.push_back("key database: " + keydb + " (" + where + "): " + state);
  if (state != "present" && state.rfind("present", 0) != 0) out.warnings.push_back("key database " + keydb + ": " + state);
  // A password in the configuration settles the matter, so the stash file is not looked at; the
  // value itself is masked.
  if (config.ssl_pw[0] != '\0') {
    out.lines.push_back("key database password: SSL_PW=***");
    return;
  }
  std::string stash = stash_file_of(keydb);
  std::string stash_state = file_state(stash);
  out.lines.push_back("key database password: the stash file " + stash + ": " + stash_state);
  if (stash_state.rfind("present", 0) != 0)
    out.warnings.push_back("SSL_PW is empty and the stash file " + stash + " is " + stash_state +
                           " (dz-keydb stash " + keydb + ")");
}

// Version 8 and part "ssl" give libzek8ssl_64.so.
std::string library_name(int version, const char *part) {
  return "libzek" + std::to_string(version) + part + "_64.so";
}

// Loads the four libraries in the library's order (sys, cms, main, ocz)
// from LibPath, else by bare name, and closes them again.
void report_toolkit(SslReport &out) {
  int version = toolkit_version();
  std::string dir;
  std::string source = "PATH and the system's library search";
  // When this variable is set the registry is not asked, dir stays empty and the libraries are
  // opened by bare name.
  if (!set_variable("ZEKIT_LOCAL_INSTALL_MODE")) {
    std::string key = "SOFTWARE\\Velk\\ZEK" + std::to_string(version) + "\\CurrentVersion";
    if (dz::platform::registry_get_string(RegistryHive::LocalMachine, key, "LibPath", dir) == 0 && !dir.empty())
      source = "LibPath " + dir + " in " + dz::platform::registry_file_path();
    else
      dir.clear();
  }
  std::vector<void *> opened;
  std::string failure;
  for (const char *part : {"sys", "cms", "ssl", "oczs"}) {
    std::string name = library_name(version, part);
    std::string path = dir.empty() ? name : dir + "/" + name;
    std::string error;
    void *handle = dz::platform::dynload_open(path.c_str(), &error);
    // A library not found under LibPath gets a second try by bare name; if that fails too, error
    // is passed on to the report.
    if (handle == nullptr && !dir.empty()) handle = dz::platform::dynload_open(name.c_str(), &error);
    if (handle == nullptr) {
      failure = error;
      // One failure ends the loop, but those opened before it are still closed below.
      break;
    }
    opened.push_back(handle);
  }
  // Closed in reverse, so a library goes before those loaded ahead of it.
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) dz::platform::dynload_close(*it, nullptr);
  if (failure.empty()) {
    out.lines.push_back("SSL toolkit: version " + std::to_string(version) + ", loads (" + source + ")");
    return;
  }
  out.lines.push_back("SSL toolkit: version " + std::to_string(version) + ", cannot be loaded (" + source +
                      "): " + failure);
  out.warnings.push_back("the SSL toolkit cannot be loaded: add its directory as LibPath to " +
                         dz::platform::registry_file_path() + " (see DIDIZUVOSecurity.ini(5))");
}

}  // namespace

std::string stash_file_of(const std::string &keydb) {
  size_t slash = keydb.rfind('/');
  size_t dot = keydb.rfind('.');
  // A dot counts only after the last slash: /a/key.kdb becomes /a/key.sth, while /a.b/key has no
  // extension and becomes /a.b/key.sth.
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? keydb.substr(0, dot) : keydb) + ".sth";
}

SslReport ssl_report(const kvoldapConfig &config) {
  SslReport out;
  // With SSL off the report is this single line, and neither libraries nor files are touched.
  if (config.enable_ssl != 1) {
    out.lines.push_back("SSL: off (ENABLE_SSL=false)");
    return out;
  }
  out.lines.push_back("SSL: on, port 636 unless LDAP_HOST names another");
  report_toolkit(out);
  report_keydb(config, out);
  return out;
}

}  // namespace kvo_auth
