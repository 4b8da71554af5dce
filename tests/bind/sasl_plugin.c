/* A SASL plug-in for the bind tests. Its synchronous bind really binds:
 * a simple bind through the library with the DN and credentials it was
 * handed. For GSSAPI it binds nothing and reports an extended error back
 * through parameters 310 and 210. dz_sasl_seen() shows the last block. */
#include <stdint.h>
#include <string.h>

#include "didizuvo/ldap.h"
#include "didizuvo/ldap_plugin.h"

/* Answers bind calls as a plug-in and keeps a record of what the library handed over. An init
   function puts a table of bind functions into the parameter block; each bind call then copies the
   block's parameters into one static record before it acts. Tests read that record through the
   pointer dz_sasl_seen() returns. The counters add up over calls while the parameters are those of
   the latest bind, and no function here resets either. */
typedef struct dz_sasl_seen {
  void *ld, *plugin_arg, *dn, *mechanism, *cred, *sctrls, *cctrls, *host, *work1, *work2;
  int has_dn, has_gss_setting, has_gss_state;
  intptr_t gss_setting;
  int sync_calls, async_calls, init_calls, close_calls;
  char dn_text[256], host_text[256];
} dz_sasl_seen_t;

static dz_sasl_seen_t seen;
int dz_sasl_fail_init;

/* The return code is reported apart from the value, so a caller can tell a parameter that reads as
   NULL from one that can't be read. Pass NULL for present when only the value matters. */
static void *get(LDAPPBlock *pb, uint32_t n, int *present) {
  void *v = NULL;
  int rc = ldap_pblock_get(pb, n, &v);
  if (present != NULL) *present = rc == 0;
  return v;
}

static void record(LDAPPBlock *pb) {
  int ignored;
  seen.ld = get(pb, LDAP_PB_LD, &ignored);
  seen.plugin_arg = get(pb, LDAP_PB_PLUGIN_ARG, &ignored);
  seen.dn = get(pb, LDAP_PB_BIND_DN, &seen.has_dn);
  seen.mechanism = get(pb, LDAP_PB_BIND_MECHANISM, &ignored);
  seen.cred = get(pb, LDAP_PB_BIND_CREDENTIALS, &ignored);
  seen.sctrls = get(pb, LDAP_PB_SERVER_CONTROLS, &ignored);
  seen.cctrls = get(pb, LDAP_PB_CLIENT_CONTROLS, &ignored);
  seen.host = get(pb, LDAP_PB_SERVER_HOST, &ignored);
  seen.work1 = get(pb, LDAP_PB_WORK_1, &ignored);
  seen.work2 = get(pb, LDAP_PB_WORK_2, &ignored);
  seen.gss_setting = (intptr_t)get(pb, LDAP_PB_GSSAPI_SETTING, &seen.has_gss_setting);
  get(pb, LDAP_PB_GSSAPI_SETTING_P, &seen.has_gss_state);
  /* Cleared first, so a bind without a DN or host doesn't show the text of the bind before it. */
  seen.dn_text[0] = seen.host_text[0] = '\0';
  if (seen.dn != NULL) strncpy(seen.dn_text, (const char *)seen.dn, sizeof seen.dn_text - 1);
  if (seen.host != NULL) strncpy(seen.host_text, (const char *)seen.host, sizeof seen.host_text - 1);
}

/* The credentials as a C string (they are counted bytes). */
static const char *password(LDAPPBlock *pb, char *buf, size_t size) {
  const struct berval *cred = (const struct berval *)get(pb, LDAP_PB_BIND_CREDENTIALS, NULL);
  /* One byte is kept for the terminator: with the callers' 256-byte buffers, 255 bytes fit, while
     256 give an empty string and not a shortened one. */
  size_t n = cred != NULL && cred->bv_len < size ? cred->bv_len : 0;
  if (n > 0) memcpy(buf, cred->bv_val, n);
  buf[n] = '\0';
  return buf;
}

static int close_session(LDAPPBlock *pb);

static int bind_s(LDAPPBlock *pb) {
  char pw[256];
  ++seen.sync_calls;
  record(pb);
  /* Also covers the sync-only table, whose init function registers no close function. */
  ldap_pblock_set(pb, LDAP_PB_CLOSE_FN, (void *)close_session);
  if (strcmp((const char *)seen.mechanism, "GSSAPI") == 0) {
    int *state = (int *)get(pb, LDAP_PB_GSSAPI_SETTING_P, NULL);
    if (state != NULL) *state = 2;
    /* The number travels in the pointer value itself, so there is nothing to allocate or free. */
    ldap_pblock_set(pb, LDAP_PB_EXTENDED_ERROR, (void *)(intptr_t)4242);
    return LDAP_INAPPROPRIATE_AUTH;
  }
  return ldap_simple_bind_s((LDAP *)seen.ld, (const char *)seen.dn, password(pb, pw, sizeof pw));
}

static int bind_async(LDAPPBlock *pb) {
  char pw[256];
  ++seen.async_calls;
  record(pb);
  /* Returns the message id of the request it starts, not a result code as bind_s does. */
  return ldap_simple_bind((LDAP *)seen.ld, (const char *)seen.dn, password(pb, pw, sizeof pw));
}

static int close_session(LDAPPBlock *pb) {
  (void)pb;
  ++seen.close_calls;
  return 0;
}

static LDAPSaslPlugin functions = {bind_s, bind_async};
static LDAPSaslPlugin sync_only = {bind_s, NULL};

int ldap_plugin_init(LDAPPBlock *pb) {
  ++seen.init_calls;
  /* Fails after counting the call but before anything is set in the block. */
  if (dz_sasl_fail_init) return 5;
  if (ldap_pblock_set(pb, LDAP_PB_PLUGIN_PRIVATE, &functions) != 0) return -1;
  return ldap_pblock_set(pb, LDAP_PB_CLOSE_FN, (void *)close_session);
}

int dz_sync_only_init(LDAPPBlock *pb) {
  ++seen.init_calls;
  return ldap_pblock_set(pb, LDAP_PB_PLUGIN_PRIVATE, &sync_only);
}

dz_sasl_seen_t *dz_sasl_seen(void) { return &seen; }
LDAPSaslPlugin *dz_sasl_functions(void) { return &functions; }
