// dz-search: search an LDAP directory with this project's library and print
// the entries as LDIF. The exit status is the LDAP result code.
#include <cstdio>
#include <string>

#include "didizuvo/ldap.h"
#include "options.h"
#include "run.h"

namespace {

// Exit status of a command line that cannot be read as options, as the
// common command-line tools give for a usage error.
constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char **argv) {
  dz_search::Options options;
  std::string error;
  switch (dz_search::parse_options(argc, argv, &options, &error)) {
    case dz_search::Parsed::run: return dz_search::run(options);
    case dz_search::Parsed::help: std::fputs(dz_search::usage_text(), stdout); return 0;
    case dz_search::Parsed::usage:
      std::fprintf(stderr, "dz-search: %s\n%s", error.c_str(), dz_search::usage_text());
      return kUsageError;
    case dz_search::Parsed::bad: break;
  }
  std::fprintf(stderr, "dz-search: %s\n%s", error.c_str(), dz_search::usage_text());
  return LDAP_PARAM_ERROR;
}
