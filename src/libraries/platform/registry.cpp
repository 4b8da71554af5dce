// The read-only stand-in for the Windows registry.
#include "platform/registry.h"

#include <cerrno>
#include <strings.h>

#include "platform/env.h"
#include "platform/textfile.h"

namespace dz::platform {
namespace {

constexpr const char *kDefaultRegistryFile = "/etc/didizuvo/registry.reg";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

void put_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Registry exports written on Windows are UTF-16LE with a byte-order mark.
std::string utf16le_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 2);
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(in[i]) |
                                 (static_cast<unsigned char>(in[i + 1]) << 8));
  };
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < in.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // an unpaired surrogate
    put_utf8(out, c);
  }
  return out;
}

std::string decode_text(std::string_view raw) {
  if (raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE') return utf16le_to_utf8(raw.substr(2));
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return std::string(raw.substr(3));
  return std::string(raw);
}

const char *hive_name(RegistryHive hive) {
  return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// True when the text of a key line, between its brackets, names this key.
bool key_line_matches(std::string_view inside, RegistryHive hive, std::string_view key) {
  std::string_view hname = hive_name(hive);
  if (inside.size() < hname.size() || !iequals(inside.substr(0, hname.size()), hname)) return false;
  std::string_view rest = inside.substr(hname.size());
  if (!rest.empty()) {
    if (rest.front() != '\\') return false;  // another hive with a longer name
    rest.remove_prefix(1);
  }
  return iequals(strip_trailing_backslashes(rest), key);
}

// Reads a double-quoted text with \\ and \" escapes from the front of s and
// advances s past it. False when s does not start with a complete one.
bool take_quoted(std::string_view &s, std::string &out) {
  out.clear();
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
    out.push_back(c);
  }
  return false;
}

// A value line: "Name"="text" or @="text". Lines of other value types,
// deletions and anything malformed give false and are skipped.
bool parse_string_value(std::string_view line, std::string &name, std::string &value) {
  if (!line.empty() && line.front() == '@') {
    name.clear();
    line.remove_prefix(1);
  } else if (!take_quoted(line, name)) {
    return false;
  }
  line = trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = trim(line.substr(1));
  if (!take_quoted(line, value)) return false;
  line = trim(line);
  if (!line.empty() && line.front() != ';') return false;
  // A string value ends at its first NUL for every C caller: a name or
  // value holding one (a corrupt file) would read as another, or as empty.
  return name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string &a, const std::string &b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string registry_file_path() {
  std::optional<std::string> p = env_get("DIDIZUVO_REGISTRY");
  if (p && !p->empty()) return *p;
  return kDefaultRegistryFile;
}

int registry_parse_key(std::string_view file_text, RegistryHive hive, std::string_view key,
                       RegistryValues &out) {
  out.clear();
  std::string text = decode_text(file_text);
  key = strip_trailing_backslashes(key);
  bool found = false, in_key = false;
  std::string name, value;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.rfind(']');
      in_key = close != std::string_view::npos &&
               key_line_matches(line.substr(1, close - 1), hive, key);
      found = found || in_key;
      continue;
    }
    if (in_key && parse_string_value(line, name, value)) out[name] = value;
  }
  return found ? 0 : kRegFileNotFound;
}

int registry_read_key(RegistryHive hive, std::string_view key, RegistryValues &out) {
  out.clear();
  std::string path = registry_file_path();
  std::string raw;
  int err = read_small_file(path.c_str(), kRegistryMaxFileSize, raw);
  if (err == ENOENT || err == ENOTDIR) return kRegFileNotFound;
  if (err != 0) return kRegCannotOpen;
  return registry_parse_key(raw, hive, key, out);
}

int registry_get_string(RegistryHive hive, std::string_view key, std::string_view name,
                        std::string &out) {
  out.clear();
  RegistryValues values;
  int rc = registry_read_key(hive, key, values);
  if (rc != 0) return rc;
  auto it = values.find(std::string(name));
  if (it == values.end()) return kRegEntryNotFound;
  out = it->second;
  return 0;
}

}  // namespace dz::platform
