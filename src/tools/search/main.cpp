// dz-search: search an LDAP directory with this project's library and print
// the entries as LDIF. The exit status is the LDAP result code.
#include <cstdio>
#include <string>

#include "didizuvo/ldap.h"
#include "options.h"
#include "run.h"

int main(int argc, char **argv) {
  dz_search::Options options;
  std::string error;
  if (!dz_search::parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "dz-search: %s\n%s", error.c_str(), dz_search::usage_text());
    return LDAP_PARAM_ERROR;
  }
  if (options.help) {
    std::fputs(dz_search::usage_text(), stdout);
    return 0;
  }
  return dz_search::run(options);
}
