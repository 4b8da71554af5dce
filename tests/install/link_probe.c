/* A C program that uses the installed library: no server is needed. */
#include <stdio.h>
#include <string.h>

#include <didizuvo/ldap.h>

int main(void) {
  const char *text = ldap_err2string(LDAP_NO_SUCH_OBJECT);
  if (text == NULL || strstr(text, "No such object") == NULL) {
    fprintf(stderr, "link_probe: ldap_err2string(32) gave '%s'\n", text ? text : "(null)");
    return 1;
  }
  /* ldap_init opens no connection; port 1 is never reached. */
  LDAP *ld = ldap_init("127.0.0.1", 1);
  if (ld == NULL) {
    fprintf(stderr, "link_probe: ldap_init gave no session\n");
    return 1;
  }
  int version = 0;
  if (ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS) {
    fprintf(stderr, "link_probe: ldap_get_option failed\n");
    return 1;
  }
  ldap_unbind(ld);
  printf("link_probe: ok (%s, version %d)\n", text, version);
  return 0;
}
