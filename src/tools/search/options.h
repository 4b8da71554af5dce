// Command-line options of dz-search, in the manner of the common LDAP
// command-line tools.
#ifndef DZ_SEARCH_OPTIONS_H
#define DZ_SEARCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace dz_search {

enum class PasswordSource { none, prompt, file };

struct Options {
  std::string hosts = "localhost";  // as given to -H
  std::string base;
  int scope = 2;                    // LDAP_SCOPE_SUBTREE
  std::string bind_dn;
  bool bind = false;                // -D given
  PasswordSource password = PasswordSource::none;
  std::string password_file;
  int size_limit = 0;
  int time_limit = 0;
  bool attrs_only = false;
  bool chase = false;               // -C: follow referrals
  int wrap = 76;                    // LDIF line length, 0: no folding
  int ldif_level = 0;               // how many -L: 1 adds "version: 1", 3 drops the comments
  bool verbose = false;             // -v
  bool trace = false;               // -d given
  uint32_t trace_mask = 0;
  int net_timeout = 0;              // -o nettimeout, seconds; 0: wait as long as it takes
  // SSL (-H with ldaps:// URLs): the key database (empty: the library's
  // default, <home>/etc/ldapkey.kdb) and where its password comes from
  // (none: the stash file beside it).
  std::string keydb;
  PasswordSource keydb_password = PasswordSource::none;
  std::string keydb_password_file;
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attrs;
};

enum class Parsed {
  run,    // *out holds what to do
  help,   // -h, -? or --help
  usage,  // an unknown option or one without its value
  bad,    // a value that cannot be used
};

// Parses the arguments; with usage or bad a message is in *error. Never
// keeps a password: -w is refused.
Parsed parse_options(int argc, char **argv, Options *out, std::string *error);

const char *usage_text();

}  // namespace dz_search

#endif
