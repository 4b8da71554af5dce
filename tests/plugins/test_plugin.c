/* A SASL plug-in for the tests: its init function records what the library
 * handed it and answers with a function table (301) and a close function
 * (302). The dz_test_ functions let a test look inside. */
#include <string.h>

#include "didizuvo/ldap_plugin.h"

static int init_calls;
static int close_calls;
static char seen_type[64];

static int bind_s(LDAPPBlock *pb) {
  (void)pb;
  return 0;
}
static int bind_async(LDAPPBlock *pb) {
  (void)pb;
  return 1;
}
static int close_session(LDAPPBlock *pb) {
  (void)pb;
  ++close_calls;
  return 0;
}

LDAPSaslPlugin dz_test_functions = {bind_s, bind_async};
LDAPSaslPlugin dz_test_alt_functions = {bind_s, NULL};

static int init_with(LDAPPBlock *pb, LDAPSaslPlugin *fns) {
  void *type = NULL;
  ++init_calls;
  if (ldap_pblock_get(pb, LDAP_PB_PLUGIN_ARG, &type) != 0 || type == NULL) return -1;
  strncpy(seen_type, (const char *)type, sizeof seen_type - 1);
  if (ldap_pblock_set(pb, LDAP_PB_PLUGIN_PRIVATE, fns) != 0) return -1;
  return ldap_pblock_set(pb, LDAP_PB_CLOSE_FN, (void *)close_session);
}

int ldap_plugin_init(LDAPPBlock *pb) { return init_with(pb, &dz_test_functions); }
int dz_test_alt_init(LDAPPBlock *pb) { return init_with(pb, &dz_test_alt_functions); }
int dz_test_failing_init(LDAPPBlock *pb) {
  (void)pb;
  ++init_calls;
  return 7;
}

int dz_test_init_calls(void) { return init_calls; }
int dz_test_close_calls(void) { return close_calls; }
const char *dz_test_seen_type(void) { return seen_type; }
void dz_test_reset(void) {
  init_calls = close_calls = 0;
  seen_type[0] = '\0';
}
