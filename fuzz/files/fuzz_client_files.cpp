// libFuzzer target: what the library reads from the host and its files.
//
// Byte 0 picks the reader, the rest is its text:
//   0  a host list as ldap_init takes it: ldap_next_host_entry walks it to
//      the end, always advancing, and each entry it gives is a host without
//      blanks, taken from the list, with a port in 1..65535. A list that is
//      an LDAP URL naming a host goes through hostlist_from_url (URLs
//      without a host would ask DNS and are left out).
//   1  didizuvo.conf: read from memory and, through DIDIZUVO_CONF, as the
//      process's configuration file; every entry has its four words, each
//      a non-empty word of the line without delimiters, and is found again.
//   2  the registry file: the first line names a key, the rest is the file.
//      Reading it in memory and through DIDIZUVO_REGISTRY agree; the
//      installation home and the DNS settings read through it.
//   3  resolv.conf: name servers are IPv4 addresses, the domain and search
//      list hold no blanks or comment characters.
//   4  (bit 2 set) a list variable and ldap_change_env_var: the next byte is
//      the separator (and bit 3 appends), then the old value up to a line
//      end, then the value to add. The result is the old list with the value
//      added once, at its end, never an empty element.
#include <arpa/inet.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "didizuvo/ldap_codes.h"
#include "didizuvo/ldap_url.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_env.h"
#include "libldap/ldap_plugin.h"
#include "libldap/ldap_url.h"
#include "platform/dnsconfig.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace {

namespace pf = dz::platform;

[[noreturn]] void fail(const char *what, std::string_view text) {
  std::fprintf(stderr, "fuzz_client_files: %s\n  text: %.*s\n", what, static_cast<int>(text.size()), text.data());
  __builtin_trap();
}

// ---- host lists ----

void check_url_hostlist(const std::string &list) {
  if (!dz::ldap::hostlist_holds_url(list.c_str())) return;
  LDAPURLDesc *desc = nullptr;
  if (ldap_url_parse(list.c_str(), &desc) != LDAP_SUCCESS) return;
  bool has_host = desc->lud_host != nullptr;
  ldap_free_urldesc(desc);
  if (!has_host) return;
  dz::ldap::UrlHostList out;
  int rc = dz::ldap::hostlist_from_url(list.c_str(), out);
  if (rc != LDAP_SUCCESS) return;
  if (out.hosts.find_first_of(" \t\r\n\f\v") != std::string::npos) fail("URL host list with a blank", list);
  if (out.port < 0 || out.port > 65535) fail("URL host list with a bad port", list);
}

void check_hostlist(const std::string &list) {
  const char *cursor = list.c_str();
  const char *end = cursor + list.size();
  // Each call takes at least one character or ends the walk.
  for (size_t calls = 0; calls <= list.size() + 1; ++calls) {
    const char *before = cursor;
    LDAPHostEntry entry;
    int rc = ldap_next_host_entry(&cursor, LDAP_PORT, &entry);
    if (cursor < before || cursor > end) fail("host list cursor out of the list", list);
    if (rc == 0) {
      if (cursor != end) fail("host list ended early", list);
      check_url_hostlist(list);
      return;
    }
    if (cursor == before) fail("host list walk does not advance", list);
    if (rc == -1) continue;
    if (rc != 1) fail("host list entry: unknown answer", list);
    size_t n = strnlen(entry.he_host, sizeof entry.he_host);
    if (n == 0 || n == sizeof entry.he_host) fail("host entry empty or unterminated", list);
    if (std::strchr(entry.he_host, ' ') != nullptr) fail("host entry with a blank", list);
    std::string_view part(before, static_cast<size_t>(cursor - before));
    if (part.find("://") != std::string_view::npos) {
      // A URL's host is percent-decoded: it need not stand in the text.
      if (!ldap_host_name_chars_ok(entry.he_host)) fail("URL host entry with bytes no host name has", list);
    } else if (part.find(entry.he_host) == std::string_view::npos) {
      fail("host entry not taken from its part of the list", list);
    }
    if (entry.he_port < 1 || entry.he_port > 65535) fail("host entry with a bad port", list);
  }
  fail("host list walk does not end", list);
}

// ---- didizuvo.conf ----

// Never destroyed: the exit handler that removes the directory needs it.
const std::string &conf_dir() {
  static const std::string *dir = [] {
    char tmpl[] = "/tmp/dz-fuzz-conf-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    auto *d = new std::string(tmpl);
    if (pf::env_set(LDAP_CONF_DIR_VARIABLE, d->c_str()) != 0) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(conf_dir(), ignored);
    });
    return d;
  }();
  return *dir;
}

bool inside(const LDAPConfEntry &e, const char *p) {
  return p >= e.ce_line && p < e.ce_line + sizeof e.ce_line &&
         std::memchr(p, '\0', static_cast<size_t>(e.ce_line + sizeof e.ce_line - p)) != nullptr;
}

void check_word(const LDAPConfEntry &e, const char *w, bool required, const std::string &text) {
  if (w == nullptr) {
    if (required) fail("configuration entry without one of its four words", text);
    return;
  }
  if (!inside(e, w) || *w == '\0') fail("configuration word outside its line or empty", text);
  if (std::strpbrk(w, " \t\r\n") != nullptr) fail("configuration word with a delimiter", text);
}

int registry_fd();

void check_conf(const std::string &text) {
  // The default place of the file comes from the registry: keep it empty.
  if (ftruncate(registry_fd(), 0) != 0) std::abort();
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (f == nullptr) {
    if (!text.empty()) std::abort();
    return;  // fmemopen refuses an empty buffer
  }
  LDAPConfList list;
  int rc = ldap_process_conf_data(f, list);
  std::fclose(f);
  if (rc != LDAP_SUCCESS) fail("configuration in memory not read", text);
  for (const auto &e : list) {
    check_word(*e, e->ce_type, true, text);
    check_word(*e, e->ce_name, true, text);
    check_word(*e, e->ce_library, true, text);
    check_word(*e, e->ce_init, true, text);
    check_word(*e, e->ce_word5, false, text);
    if (e->ce_rest != nullptr && (!inside(*e, e->ce_rest) || std::strpbrk(e->ce_rest, "\t\r\n") != nullptr))
      fail("configuration rest outside its line or with a line end", text);
  }

  std::string path = conf_dir() + "/" + LDAP_CONF_FILE_NAME;
  FILE *out = std::fopen(path.c_str(), "w");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
    std::abort();
  ldap_plugin_config_free();
  if (ldap_read_conf_file() != LDAP_SUCCESS) fail("configuration file not read", text);
  for (const auto &e : list) {
    const LDAPConfEntry *found = ldap_find_conf_entry(e->ce_type, e->ce_name, e->ce_library);
    if (found == nullptr) fail("configuration entry read in memory is not in the file", text);
  }
  ldap_plugin_config_free();
}

// ---- the registry file ----

int registry_fd() {
  static int fd = [] {
    int f = memfd_create("fuzz-registry", MFD_CLOEXEC);
    if (f < 0) std::abort();
    std::string path = "/proc/self/fd/" + std::to_string(f);
    if (pf::env_set("DIDIZUVO_REGISTRY", path.c_str()) != 0) std::abort();
    pf::env_unset("DIDIZUVO_ALTHOME");
    return f;
  }();
  return fd;
}

void check_registry(const std::string &input) {
  size_t nl = input.find('\n');
  std::string key = input.substr(0, nl);
  std::string text = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  int fd = registry_fd();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    std::abort();

  const std::string keys[] = {key, "SOFTWARE\\Velk\\WEXLDAP\\6.4", pf::kTcpipParametersKey};
  for (pf::RegistryHive hive : {pf::RegistryHive::LocalMachine, pf::RegistryHive::CurrentUser}) {
    for (const std::string &k : keys) {
      pf::RegistryValues in_memory, from_file;
      int a = pf::registry_parse_key(text, hive, k, in_memory);
      int b = pf::registry_read_key(hive, k, from_file);
      if (a != 0 && a != pf::kRegFileNotFound) fail("registry parse: unknown answer", input);
      if (a != b || in_memory != from_file) fail("registry read from the file differs from memory", input);
      for (const auto &[name, value] : in_memory)
        if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
          fail("registry value across lines", input);
    }
  }
  char *home = nullptr;
  int rc = ldap_get_home_dir(&home);
  if (rc == LDAP_SUCCESS && (home == nullptr || *home == '\0')) fail("empty installation home", input);
  if (rc != LDAP_SUCCESS && rc != LDAP_REG_FILE_NOT_FOUND && rc != LDAP_REG_CANNOT_OPEN &&
      rc != LDAP_REG_ENTRY_NOT_FOUND)
    fail("installation home: unknown answer", input);
  std::free(home);
  pf::TcpipParameters params;
  rc = pf::dns_tcpip_parameters("/nonexistent/resolv.conf", params);
  if (rc != 0 && rc != pf::kRegCannotOpen) fail("DNS settings: unknown answer", input);
}

// ---- resolv.conf ----

void check_resolv(const std::string &text) {
  pf::TcpipParameters params;
  std::vector<std::string> servers;
  pf::dns_parse_resolv_conf(text, &params, &servers);
  for (const std::string &s : servers) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) fail("name server that is not an IPv4 address", text);
  }
  for (const std::string *v : {&params.domain, &params.search_list})
    if (v->find_first_of(" \t\r\n#;") != std::string::npos) fail("DNS domain with a blank or comment", text);
}

// ---- list variables ----

constexpr const char *kListVariable = "DZ_FUZZ_LIST";

bool is_element(const std::string &list, char sep, const std::string &value) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(sep, start);
    if (list.compare(start, end == std::string::npos ? std::string::npos : end - start, value) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void check_env_list(const std::string &input, bool append) {
  if (input.empty()) return;
  char sep = input[0] != '\0' ? input[0] : ':';
  std::string rest = input.substr(1);
  rest.resize(std::strlen(rest.c_str()));  // the environment holds C strings
  size_t nl = rest.find('\n');
  std::string old = rest.substr(0, nl);
  std::string value = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  if (old.empty() ? pf::env_unset(kListVariable) != 0 : pf::env_set(kListVariable, old.c_str()) != 0) std::abort();

  int rc = ldap_change_env_var(append ? LDAP_ENV_APPEND : LDAP_ENV_PREPEND, kListVariable, sep, value.c_str());
  std::string now = pf::env_get(kListVariable).value_or("");
  if (value.empty()) {
    if (rc != LDAP_PARAM_ERROR || now != old) fail("list variable: an empty value was added", input);
    return;
  }
  if (rc != LDAP_SUCCESS) fail("list variable: not changed", input);
  std::string expected = old.empty() ? value
                         : is_element(old, sep, value) ? old
                         : append ? old + sep + value
                                  : value + sep + old;
  if (now != expected) fail("list variable: unexpected result", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] & 4) {
    check_env_list(text, (data[0] & 8) != 0);
    return 0;
  }
  switch (data[0] & 3) {
    case 0:
      text.resize(std::strlen(text.c_str()));  // ldap_init takes a C string
      check_hostlist(text);
      break;
    case 1:
      check_conf(text);
      break;
    case 2:
      check_registry(text);
      break;
    default:
      check_resolv(text);
      break;
  }
  return 0;
}
