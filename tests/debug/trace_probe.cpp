// A program that traces as a library user would, for tests that need a
// process of its own: the facility sets itself up once per process, from the
// environment. Usage: trace_probe lazy|init REPORT_FILE
#include <cstdio>
#include <cstring>

#include "libdebug/debug.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  // "lazy" leaves the set-up to the first trace site.
  if (std::strcmp(argv[1], "init") == 0) ldap_debug_init();

  int evaluated = 0;
  LDAP_TRACE(LDAP_DBG_API, "probe API %d\n", ++evaluated);
  LDAP_TRACE(LDAP_DBG_CONN, "probe CONN\n");
  LDAP_TRACE(LDAP_DBG_XLATE, "probe XLATE\n");
  LDAP_TRACE(LDAP_DBG_BER, "probe BER\n");
  LDAP_TRACE(LDAP_DBG_MUTEX, "probe MUTEX\n");
  LDAP_TRACE(LDAP_DBG_DN, "probe DN\n");
  LDAP_TRACE(LDAP_DBG_ERROR, "probe ERROR\n");
  LDAP_TRACE(LDAP_DBG_ANY, "probe ANY\n");
  LDAP_TRACE_DUMP(LDAP_DBG_BER, "dump", 4, "probe dump");
  // After set-up, a site with tracing off must not evaluate its arguments.
  int after = 0;
  LDAP_TRACE(LDAP_DBG_API, "probe again %d\n", ++after);

  FILE *report = std::fopen(argv[2], "w");
  if (report == nullptr) return 3;
  std::fprintf(report, "mask=%08X evaluated_after=%d\n", ldap_debug_get_mask(),
               ldap_debug_get_mask() == 0 ? after : 0);
  std::fclose(report);
  return 0;
}
