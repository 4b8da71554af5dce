// The -H argument as a host list.
#include "hosts.h"

#include <strings.h>

#include <vector>

#include "didizuvo/ldap.h"

namespace dz_search {

namespace {

// One URL as host:port; *secure tells whether it is ldaps.
int url_host(const std::string &url, std::string *out, bool *secure, std::string *error) {
  LDAPURLDesc *lud = nullptr;
  int rc = ldap_url_parse(url.c_str(), &lud);
  if (rc != LDAP_SUCCESS) {
    *error = "bad LDAP URL '" + url + "': " + ldap_err2string(rc);
    return rc;
  }
  *secure = strcasecmp(lud->lud_scheme, "ldaps") == 0;
  if (!*secure && strcasecmp(lud->lud_scheme, "ldap") != 0) {
    *error = "'" + url + "': only ldap:// and ldaps:// URLs are supported";
    ldap_free_urldesc(lud);
    return LDAP_NOT_SUPPORTED;
  }
  std::string host = lud->lud_host != nullptr && *lud->lud_host != '\0' ? lud->lud_host : "localhost";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  *out = host + ":" + std::to_string(lud->lud_port);
  ldap_free_urldesc(lud);
  return LDAP_SUCCESS;
}

// The items of one blank-separated word: commas separate host names, and
// URLs where the next one begins (a URL's DN holds commas of its own).
std::vector<std::string> split_word(const std::string &word) {
  std::vector<std::string> out;
  bool url = word.find("://") != std::string::npos;
  size_t start = 0;
  for (size_t i = 0; i <= word.size(); ++i) {
    bool cut = i == word.size();
    if (!cut && word[i] == ',') {
      cut = !url || strncasecmp(word.c_str() + i + 1, "ldap://", 7) == 0 ||
            strncasecmp(word.c_str() + i + 1, "ldaps://", 8) == 0;
    }
    if (!cut) continue;
    if (i > start) out.push_back(word.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

}  // namespace

int host_list(const std::string &arg, std::string *list, std::string *error, bool *ssl) {
  list->clear();
  // One session is either secure or not: its hosts must agree.
  int secure_urls = 0, plain_items = 0;
  size_t pos = 0;
  while (pos < arg.size()) {
    size_t start = arg.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    size_t end = arg.find_first_of(" \t", start);
    if (end == std::string::npos) end = arg.size();
    pos = end;
    for (std::string item : split_word(arg.substr(start, end - start))) {
      bool secure = false;
      if (item.find("://") != std::string::npos) {
        int rc = url_host(item, &item, &secure, error);
        if (rc != LDAP_SUCCESS) return rc;
      }
      ++(secure ? secure_urls : plain_items);
      if (!list->empty()) *list += ' ';
      *list += item;
    }
  }
  if (list->empty()) {
    *error = "no host given to -H";
    return LDAP_PARAM_ERROR;
  }
  if (secure_urls > 0 && ssl == nullptr) {
    *error = "ldaps:// URLs are not supported here";
    return LDAP_NOT_SUPPORTED;
  }
  if (secure_urls > 0 && plain_items > 0) {
    *error = "-H mixes ldaps:// with plain hosts: use ldaps:// URLs for every host, or none";
    return LDAP_PARAM_ERROR;
  }
  if (ssl != nullptr) *ssl = secure_urls > 0;
  return LDAP_SUCCESS;
}

}  // namespace dz_search
