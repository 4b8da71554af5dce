// Command-line options of dz-search, in the manner of the common LDAP
// command-line tools.
#ifndef DZ_SEARCH_OPTIONS_H
#define DZ_SEARCH_OPTIONS_H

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
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attrs;
  bool help = false;
};

// Parses the arguments; false with a message in *error when they are not
// usable. Never keeps a password: -w is refused.
bool parse_options(int argc, char **argv, Options *out, std::string *error);

const char *usage_text();

}  // namespace dz_search

#endif
