// The host's DNS client settings.
#include "platform/dnsconfig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

#include "platform/registry.h"
#include "platform/textfile.h"

namespace dz::platform {
namespace {

// Gathers DNS settings from two sources. The parameters come from the registry key, and from the
// resolver file only when that key is not found; the server list uses the resolver file alone.
// Both paths read the file through read_resolv_conf and share one line parser, which fills
// whichever of its two outputs is not null.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into the line, so they are valid only as long as the text behind it.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool is_ipv4(std::string_view text) {
  // inet_pton needs a terminated string, which a view into the file's text is not.
  std::string s(text);
  in_addr addr;
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

std::string join_words(const std::vector<std::string_view> &words, size_t from, char sep) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(sep);
    out.append(words[i]);
  }
  return out;
}

int read_resolv_conf(const char *path, std::string &text) {
  int err = read_small_file(path, kResolvConfMaxSize, text);
  if (err == ENOENT || err == ENOTDIR) {
    // A missing file is turned into success with empty text, so callers see errors only for a file
    // that could not be read.
    text.clear();
    return 0;
  }
  return err;
}

}  // namespace

void dns_parse_resolv_conf(std::string_view text, TcpipParameters *params,
                           std::vector<std::string> *servers) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Text after '#' or ';' is a comment, also at the end of a line.
    size_t comment = line.find_first_of("#;");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    std::vector<std::string_view> w = words_of(line);
    // A keyword without a value is passed over, so a bare "search" does not clear an earlier list.
    if (w.size() < 2) continue;
    // Assigned rather than appended, so a later line replaces an earlier one: "search a b" gives
    // "a,b".
    if (params != nullptr && w[0] == "search") params->search_list = join_words(w, 1, ',');
    if (params != nullptr && w[0] == "domain") params->domain = std::string(w[1]);
    if (servers != nullptr && w[0] == "nameserver" && is_ipv4(w[1])) servers->emplace_back(w[1]);
  }
}

int dns_tcpip_parameters(const char *resolv_conf, TcpipParameters &out) {
  out = TcpipParameters{};
  RegistryValues values;
  int rc = registry_read_key(RegistryHive::LocalMachine, kTcpipParametersKey, values);
  if (rc == 0) {
    auto take = [&](const char *name, std::string &field) {
      auto it = values.find(name);
      if (it != values.end()) field = it->second;
    };
    take("SearchList", out.search_list);
    take("Domain", out.domain);
    take("NameServer", out.name_server);
    return 0;
  }
  // Only a missing key leads on to the resolver file; other failures go back to the caller instead
  // of being hidden by the fallback.
  if (rc != kRegFileNotFound) return rc;

  std::string text;
  // An unreadable resolver file counts as an empty one: the caller then
  // reports that no domain is known, which is what the user has to fix.
  if (read_resolv_conf(resolv_conf, text) == 0) dns_parse_resolv_conf(text, &out, nullptr);
  return 0;
}

int dns_tcpip_parameters(TcpipParameters &out) { return dns_tcpip_parameters(kResolvConfPath, out); }

int dns_server_list(const char *resolv_conf, std::vector<std::string> &out) {
  out.clear();
  std::string text;
  int err = read_resolv_conf(resolv_conf, text);
  if (err != 0) return err;
  dns_parse_resolv_conf(text, nullptr, &out);
  return 0;
}

int dns_server_list(std::vector<std::string> &out) { return dns_server_list(kResolvConfPath, out); }

}  // namespace dz::platform
