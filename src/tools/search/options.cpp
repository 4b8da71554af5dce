// The command line of dz-search.
#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace dz_search {

namespace {

// Turns argv into an Options value and a verdict from which main() chooses between running, help
// and an error status. parse_options resets *out, lets getopt_long walk the arguments and passes
// values with a syntax of their own to small parsers, which store a result only when they succeed.
// The first bad value ends the parse; the filter, the attributes and the check of -D against its
// password come after the loop. getopt keeps its position in globals, so two parses must not run
// at once.
bool parse_limit(const char *text, int *out) {
  if (strcasecmp(text, "none") == 0 || strcasecmp(text, "unlimited") == 0 || strcasecmp(text, "max") == 0) {
    *out = 0;
    return true;
  }
  // strtol would skip blanks and take a sign, so the first character has to be a digit: "-5", " 5"
  // and the empty string are refused.
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // *end catches trailing text, as in "10s". The INT_MAX test matters where long is wider than
  // int: 2147483648 then fits v but not *out.
  if (errno != 0 || *end != '\0' || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_scope(const char *text, int *out) {
  static const struct {
    const char *name;
    int scope;
  } kScopes[] = {{"base", 0}, {"one", 1}, {"onelevel", 1}, {"sub", 2}, {"subtree", 2}};
  // scope_name() in run.cpp indexes its table with these numbers, so the two must agree.
  for (const auto &s : kScopes) {
    if (strcasecmp(text, s.name) == 0) {
      *out = s.scope;
      return true;
    }
  }
  return false;
}

// -d takes what LDAP_DEBUG takes: decimal (-1 for every bit) or 0x hex.
// Bits above 0xFFFF select nothing.
bool parse_mask(const char *text, uint32_t *out) {
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char *digits = hex ? text + 2 : text;
  if (*digits == '\0' || *digits == '+' || (hex && *digits == '-')) return false;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(digits, &end, hex ? 16 : 10);
  // The range admits a 32-bit mask written signed or unsigned: -1 and 4294967295 both end up as
  // 0xFFFF.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(v) & 0xFFFFu;
  return true;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// How to name the option getopt refused: a long one by its text (optopt is
// 0 for it), a short one by its letter.
std::string unknown_option(const char *arg, int letter) {
  std::string text(arg);
  if (starts_with(text, "--")) return text;
  return std::string("-") + static_cast<char>(letter);
}

bool parse_extension(const char *text, Options *out) {
  std::string o(text);
  // Has to come before the prefix test below, where parse_limit would refuse "no".
  if (o == "ldif-wrap=no") {
    out->wrap = 0;
    return true;
  }
  if (starts_with(o, "ldif-wrap=")) {
    int n = 0;
    // 10 is the length of "ldif-wrap=". A width of 2 is the least that gives a continuation line
    // its space and one byte of data; "none" is refused too, as parse_limit turns it into 0.
    if (!parse_limit(o.c_str() + 10, &n) || n < 2) return false;
    out->wrap = n;
    return true;
  }
  if (starts_with(o, "nettimeout=")) return parse_limit(o.c_str() + 11, &out->net_timeout);
  return false;
}

}  // namespace

// A later option overrides an earlier one: -W after -y FILE prompts, and the stored file name goes
// unused. With any verdict but run, *out may be only partly filled.
Parsed parse_options(int argc, char **argv, Options *out, std::string *error) {
  static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  *out = Options();
  opterr = 0;
  optind = 0;  // 0, not 1: also forgets a cluster an earlier parse stopped in
  int c;
  // The leading ':' makes getopt return ':' for a missing value, which keeps it apart from the '?'
  // of an unknown option.
  while ((c = getopt_long(argc, argv, ":H:b:s:D:Wy:K:Y:Jz:l:ACo:xw:hLvd:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'H': out->hosts = optarg; break;
      case 'b': out->base = optarg; break;
      case 's':
        if (!parse_scope(optarg, &out->scope)) {
          *error = std::string("unknown scope '") + optarg + "': use base, one or sub";
          return Parsed::bad;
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
      case 'K': out->keydb = optarg; break;
      case 'Y':
        out->keydb_password = PasswordSource::file;
        out->keydb_password_file = optarg;
        break;
      case 'J': out->keydb_password = PasswordSource::prompt; break;
      case 'z':
      case 'l':
        if (!parse_limit(optarg, c == 'z' ? &out->size_limit : &out->time_limit)) {
          *error = std::string("-") + static_cast<char>(c) + " wants a number of " +
                   (c == 'z' ? "entries" : "seconds") + " or 'none', not '" + optarg + "'";
          return Parsed::bad;
        }
        break;
      case 'A': out->attrs_only = true; break;
      case 'C': out->chase = true; break;
      case 'o':
        if (!parse_extension(optarg, out)) {
          *error = std::string("unknown or bad -o option '") + optarg +
                   "': use ldif-wrap=N|no or nettimeout=SECONDS|none";
          return Parsed::bad;
        }
        break;
      case 'x': break;  // simple authentication is the only kind
      case 'L':
        if (out->ldif_level < 3) ++out->ldif_level;
        break;
      case 'v': out->verbose = true; break;
      case 'd':
        if (!parse_mask(optarg, &out->trace_mask)) {
          *error = std::string("-d wants a trace mask (decimal, 0x hex or -1), not '") + optarg + "'";
          return Parsed::bad;
        }
        // Kept apart from the mask so that -d 0 counts as given and still sets the library's mask.
        out->trace = true;
        break;
      case 'w':
        *error = "passwords are not taken from the command line (other users can read it there): use -W or -y FILE";
        return Parsed::bad;
      case 'h': return Parsed::help;
      case ':':
        *error = std::string("-") + static_cast<char>(optopt) + " needs a value";
        return Parsed::usage;
      default:
        // '?' is not in the option string, so -? arrives here as an unknown option whose letter is
        // '?'.
        if (optopt == '?') return Parsed::help;
        *error = "unknown option " + unknown_option(argv[optind - 1], optopt);
        return Parsed::usage;
    }
  }
  // The first argument left is the filter and the rest are attributes: '(cn=a)' mail sn asks for
  // mail and sn. With none left, the filter keeps its default and attrs stays empty.
  if (optind < argc) out->filter = argv[optind++];
  for (; optind < argc; ++optind) out->attrs.emplace_back(argv[optind]);
  // Checked after the loop because -D may follow -W or -y.
  if (out->password != PasswordSource::none && !out->bind) {
    *error = "-W and -y need -D";
    return Parsed::bad;
  }
  // run() reads a password whenever bind is set, and read_secret() treats every source but prompt
  // as a file, so none must not get through.
  if (out->bind && out->password == PasswordSource::none) {
    *error = "-D needs a password: -W to be asked for it, or -y FILE";
    return Parsed::bad;
  }
  return Parsed::run;
}

// Returns a string literal, which the caller must not free. Defaults named in it, such as 76
// columns and scope sub, repeat those in Options and have to change with them.
const char *usage_text() {
  return "usage: dz-search [options] [filter [attributes...]]\n"
         "  -H hosts   LDAP URL(s) or host[:port] list (default localhost);\n"
         "             ldaps:// URLs connect over SSL/TLS (all URLs the same scheme)\n"
         "  -b base    base DN of the search\n"
         "  -s scope   base, one or sub (default sub)\n"
         "  -D dn      bind as this DN (simple bind)\n"
         "  -W         ask for the bind password\n"
         "  -y file    read the bind password from the first line of file\n"
         "  -K keydb   SSL key database with the trusted CA certificates, for ldaps://\n"
         "             URLs (default: the library's, <home>/etc/ldapkey.kdb)\n"
         "  -Y file    read the key database password from the first line of file\n"
         "  -J         ask for the key database password\n"
         "             (neither -Y nor -J: the stash file beside the key database)\n"
         "  -z limit   size limit (entries), 0 or none: no limit\n"
         "  -l limit   time limit (seconds), 0 or none: no limit\n"
         "  -A         attribute names only\n"
         "  -C         follow referrals (search references are listed otherwise)\n"
         "  -L         add a 'version: 1' line; -LL: no version line (the default);\n"
         "             -LLL: no comments either\n"
         "  -o ldif-wrap=N|no     fold LDIF lines at N columns (default 76), or never\n"
         "  -o nettimeout=N|none  give up when the server does not answer the connect,\n"
         "             the bind or the next message of the search within N seconds\n"
         "  -v         tell on standard error what is about to be done, and over\n"
         "             SSL the protocol and cipher that were negotiated\n"
         "  -d mask    the library's trace mask, as LDAP_DEBUG (lines on standard error)\n"
         "  -x         simple authentication (the only kind; accepted for habit)\n"
         "  -h, -?, --help  this text\n"
         "The filter defaults to (objectClass=*). The output is LDIF; the result\n"
         "code ends it as a comment and is the exit status. Passwords are never\n"
         "taken from the command line (-w is refused).\n";
}

}  // namespace dz_search
