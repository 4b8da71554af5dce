#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace dz_search {

namespace {

bool parse_limit(const char *text, int *out) {
  if (strcasecmp(text, "none") == 0 || strcasecmp(text, "unlimited") == 0 || strcasecmp(text, "max") == 0) {
    *out = 0;
    return true;
  }
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_scope(const char *text, int *out) {
  static const struct {
    const char *name;
    int scope;
  } kScopes[] = {{"base", 0}, {"one", 1}, {"onelevel", 1}, {"sub", 2}, {"subtree", 2}};
  for (const auto &s : kScopes) {
    if (strcasecmp(text, s.name) == 0) {
      *out = s.scope;
      return true;
    }
  }
  return false;
}

bool parse_extension(const char *text, Options *out) {
  std::string o(text);
  if (o == "ldif-wrap=no") {
    out->wrap = 0;
    return true;
  }
  if (o.rfind("ldif-wrap=", 0) == 0) {
    int n = 0;
    if (!parse_limit(o.c_str() + 10, &n) || n < 2) return false;
    out->wrap = n;
    return true;
  }
  return false;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *out, std::string *error) {
  *out = Options();
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, ":H:b:s:D:Wy:z:l:ACo:xw:h")) != -1) {
    switch (c) {
      case 'H': out->hosts = optarg; break;
      case 'b': out->base = optarg; break;
      case 's':
        if (!parse_scope(optarg, &out->scope)) {
          *error = std::string("unknown scope '") + optarg + "': use base, one or sub";
          return false;
        }
        break;
      case 'D':
        out->bind_dn = optarg;
        out->bind = true;
        break;
      case 'W': out->password = PasswordSource::prompt; break;
      case 'y':
        out->password = PasswordSource::file;
        out->password_file = optarg;
        break;
      case 'z':
      case 'l':
        if (!parse_limit(optarg, c == 'z' ? &out->size_limit : &out->time_limit)) {
          *error = std::string("-") + static_cast<char>(c) + " wants a number of " +
                   (c == 'z' ? "entries" : "seconds") + " or 'none', not '" + optarg + "'";
          return false;
        }
        break;
      case 'A': out->attrs_only = true; break;
      case 'C': out->chase = true; break;
      case 'o':
        if (!parse_extension(optarg, out)) {
          *error = std::string("unknown -o option '") + optarg + "'";
          return false;
        }
        break;
      case 'x': break;  // simple authentication is the only kind
      case 'w':
        *error = "passwords are not taken from the command line (other users can read it there): use -W or -y FILE";
        return false;
      case 'h': out->help = true; return true;
      case ':':
        *error = std::string("-") + static_cast<char>(optopt) + " needs a value";
        return false;
      default:
        *error = std::string("unknown option -") + static_cast<char>(optopt);
        return false;
    }
  }
  if (optind < argc) out->filter = argv[optind++];
  for (; optind < argc; ++optind) out->attrs.emplace_back(argv[optind]);
  if (out->password != PasswordSource::none && !out->bind) {
    *error = "-W and -y need -D";
    return false;
  }
  if (out->bind && out->password == PasswordSource::none) {
    *error = "-D needs a password: -W to be asked for it, or -y FILE";
    return false;
  }
  return true;
}

const char *usage_text() {
  return "usage: dz-search [options] [filter [attributes...]]\n"
         "  -H hosts   LDAP URL(s) or host[:port] list (default localhost)\n"
         "  -b base    base DN of the search\n"
         "  -s scope   base, one or sub (default sub)\n"
         "  -D dn      bind as this DN (simple bind)\n"
         "  -W         ask for the bind password\n"
         "  -y file    read the bind password from the first line of file\n"
         "  -z limit   size limit (entries), 0 or none: no limit\n"
         "  -l limit   time limit (seconds), 0 or none: no limit\n"
         "  -A         attribute names only\n"
         "  -C         follow referrals (search references are listed otherwise)\n"
         "  -o ldif-wrap=N|no  fold LDIF lines at N columns (default 76), or never\n"
         "  -x         simple authentication (the only kind; accepted for habit)\n"
         "The filter defaults to (objectClass=*). The output is LDIF; the result\n"
         "code ends it as a comment and is the exit status.\n";
}

}  // namespace dz_search
