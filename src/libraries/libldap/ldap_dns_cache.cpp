// The server cache file: an expiry line, then one server per line.
//
//   # comment
//   1767225600
//   ldap corp.test dc1.corp.test 0 10 389 1 1 "dc=corp,dc=test" "" ""
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_dns.h"
#include "platform/textfile.h"

namespace dz::ldap::dns {
namespace {

// Turns the text of a server cache file into Server records, and a record back into a line.
// read_cache loads the file and passes the text to parse_cache, which takes the first line that is
// neither blank nor a comment as the expiry time and gives the later ones to parse_server. Both
// steps cut lines with tokenize, whose quoted flag separates the plain fields from the texts at
// the end. format_cache_line goes the other way, so its field order, quoting and length limit must
// stay in step with parse_server and tokenize.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct Token {
  std::string text;
  bool quoted = false;
  // Lets parse_server leave an optional text unset and still count its position.
  bool missing = false;  // ""
};

// Splits a line at blanks; a token starting with '"' runs to its closing
// quote, with \" and \\ as the only escapes.
bool tokenize(std::string_view line, std::vector<Token> &out) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return true;
    Token t;
    if (line[i] != '"') {
      while (i < line.size() && !is_blank(line[i])) {
        // A quote may only open a token, so ab"c refuses the whole line.
        if (line[i] == '"') return false;
        t.text += line[i++];
      }
      out.push_back(std::move(t));
      continue;
    }
    t.quoted = true;
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        if (i == line.size() || (line[i] != '"' && line[i] != '\\')) return false;
        c = line[i++];
      }
      t.text += c;
    }
    // The closing quote must be followed by a blank or the end of the line; "a""b" is refused, not
    // read as two tokens.
    if (!closed || (i < line.size() && !is_blank(line[i]))) return false;
    t.missing = t.text.empty();
    out.push_back(std::move(t));
  }
}

bool read_number(const std::string &text, unsigned long max, unsigned long &out) {
  // Ten digits are enough for 4294967295, the largest max passed here. Leading zeros count as
  // digits too.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool parse_server(std::string_view line, Server &s) {
  std::vector<Token> t;
  if (!tokenize(line, t)) return false;
  // Index of the first quoted token. Everything before it is plain and everything after must be
  // quoted, which the fixed indexes below rely on.
  size_t plain = 0;
  while (plain < t.size() && !t[plain].quoted) ++plain;
  for (size_t i = plain; i < t.size(); ++i)
    if (!t[i].quoted) return false;
  size_t quoted = t.size() - plain;
  // Optional from the end: priority, weight and port together, then the
  // replica, the security flag and the three texts one by one.
  if (plain != 3 && plain != 6 && plain != 7 && plain != 8) return false;
  // Texts are accepted only behind all eight plain fields, so t[plain] is the suffix whenever a
  // text is present.
  if (quoted > 0 && plain != 8) return false;
  if (quoted > 3) return false;
  s = Server{};
  s.service = t[0].text;
  s.domain = t[1].text;
  s.host = t[2].text;
  // Stands for a line that gives only service, domain and host; priority and weight are 0 there.
  s.port = kDefaultLdapPort;
  unsigned long v = 0;
  if (plain >= 6) {
    if (!read_number(t[3].text, 0xFFFF, v)) return false;
    s.priority = static_cast<uint16_t>(v);
    if (!read_number(t[4].text, 0xFFFF, v)) return false;
    s.weight = static_cast<uint16_t>(v);
    if (!read_number(t[5].text, 0xFFFF, v)) return false;
    s.port = static_cast<uint16_t>(v);
  }
  if (plain >= 7) {
    if (!read_number(t[6].text, 0xFFFFFFFFul, v)) return false;
    s.replica = static_cast<uint32_t>(v);
  }
  if (plain >= 8) {
    if (!read_number(t[7].text, 0xFFFFFFFFul, v)) return false;
    s.security = static_cast<uint32_t>(v);
  }
  std::optional<std::string> *texts[] = {&s.suffix, &s.vendor, &s.info};
  // The texts "dc=corp" "" "x" set suffix and info and leave vendor unset.
  for (size_t i = 0; i < quoted; ++i)
    if (!t[plain + i].missing) *texts[i] = t[plain + i].text;
  return true;
}

bool is_comment(std::string_view line) {
  size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

int invalid_line(std::string_view line) {
  // A string_view has no terminating zero for %s, hence the copy, cut to the longest accepted
  // length.
  std::string shown(line.substr(0, kCacheLineMax));
  LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: invalid line in configuration file: %s\n", shown.c_str());
  return LDAP_DNS_CONF_FILE_ERROR;
}

// An unset text is still written as "", which keeps the texts after it in their positions.
void quote(const std::optional<std::string> &text, std::string &out) {
  out += " \"";
  if (text) {
    for (char c : *text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
}

// Plain fields have no escapes, so a character that would split the token or the line cannot be
// written and is refused.
bool plain_field_ok(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (is_blank(c) || c == '"' || c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

bool text_field_ok(const std::optional<std::string> &text) {
  return !text || text->find_first_of("\n\r") == std::string::npos;
}

}  // namespace

// Text without a single significant line gives LDAP_SUCCESS and no servers. After an error out may
// hold the servers read before the bad line, so check the result first.
int parse_cache(std::string_view text, std::time_t now, std::vector<Server> &out) {
  out.clear();
  bool have_expiry = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After a last line without a newline this lies one past the end, which stops the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kCacheLineMax) return invalid_line(line);
    if (is_comment(line)) continue;
    if (!have_expiry) {
      std::vector<Token> t;
      unsigned long expiry = 0;
      if (!tokenize(line, t) || t.size() != 1 || t[0].quoted ||
          !read_number(t[0].text, 0xFFFFFFFFul, expiry)) {
        return invalid_line(line);
      }
      // An expiry of 0 means the file does not expire; a time equal to now is still valid.
      if (expiry != 0 && static_cast<std::time_t>(expiry) < now) {
        LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: configuration file has expired\n");
        return LDAP_DNS_CONF_FILE_ERROR;
      }
      have_expiry = true;
      continue;
    }
    Server s;
    if (!parse_server(line, s)) return invalid_line(line);
    out.push_back(std::move(s));
  }
  return LDAP_SUCCESS;
}

int read_cache(const char *path, std::vector<Server> &out) {
  out.clear();
  std::string text;
  int err = dz::platform::read_small_file(path, kCacheFileMax, text);
  if (err != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: cannot open configuration file %s, errno=%d\n", path, err);
    return LDAP_DNS_CONF_FILE_ERROR;
  }
  if (text.find('\0') != std::string::npos) return invalid_line("(NUL byte)");
  return parse_cache(text, std::time(nullptr), out);
}

bool format_cache_line(const Server &s, std::string &line) {
  if (!plain_field_ok(s.service) || !plain_field_ok(s.domain) || !plain_field_ok(s.host)) return false;
  if (!text_field_ok(s.suffix) || !text_field_ok(s.vendor) || !text_field_ok(s.info)) return false;
  line = s.service + ' ' + s.domain + ' ' + s.host + ' ' + std::to_string(s.priority) + ' ' +
         std::to_string(s.weight) + ' ' + std::to_string(s.port) + ' ' + std::to_string(s.replica) + ' ' +
         std::to_string(s.security);
  quote(s.suffix, line);
  quote(s.vendor, line);
  quote(s.info, line);
  // The line has been overwritten by now, so a false result for its length leaves the oversized
  // text in it.
  return line.size() <= kCacheLineMax;
}

}  // namespace dz::ldap::dns
