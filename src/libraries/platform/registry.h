// Read-only stand-in for the Windows registry: a file in the text form of a
// registry export, named by DIDIZUVO_REGISTRY or /etc/didizuvo/registry.reg.
//
//   Windows Registry Editor Version 5.00        (optional header)
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Velk\WEXLDAP\6.4]
//   "LDAPHome"="/opt/didizuvo"
//   @="default value"
//
// Only string values are read; other value types are skipped. Key and value
// names compare without regard to case. The file is read anew on each call:
// lookups are rare and a changed file is seen at once.
#ifndef DZ_PLATFORM_REGISTRY_H
#define DZ_PLATFORM_REGISTRY_H

#include <map>
#include <string>
#include <string_view>

namespace dz::platform {

// Result codes, the library's registry client codes.
inline constexpr int kRegFileNotFound = 0xB0;   // no file, or no such key
inline constexpr int kRegCannotOpen = 0xB1;     // file unreadable or too large
inline constexpr int kRegEntryNotFound = 0xB2;  // key present, value missing

// A larger file is refused rather than read into memory.
inline constexpr size_t kRegistryMaxFileSize = 4u << 20;

enum class RegistryHive { LocalMachine, CurrentUser };

struct CaseInsensitiveLess {
  bool operator()(const std::string &a, const std::string &b) const;
};
using RegistryValues = std::map<std::string, std::string, CaseInsensitiveLess>;

// The file in use: DIDIZUVO_REGISTRY when set and non-empty, else the default.
std::string registry_file_path();

// All string values of one key ("SOFTWARE\Velk\LDAP", no hive prefix).
// 0, kRegFileNotFound or kRegCannotOpen.
int registry_read_key(RegistryHive hive, std::string_view key, RegistryValues &out);

// One string value of a key; the name "" is the key's default value (@).
// 0, kRegFileNotFound, kRegCannotOpen or kRegEntryNotFound.
int registry_get_string(RegistryHive hive, std::string_view key, std::string_view name,
                        std::string &out);

// The same on the text of a registry file, for callers that hold it already.
int registry_parse_key(std::string_view file_text, RegistryHive hive, std::string_view key,
                       RegistryValues &out);

}  // namespace dz::platform

#endif
