/* Plug-ins of the LDAP library (SASL mechanisms) and the parameter blocks
 * through which they and the library exchange values.
 *
 * A plug-in is a shared library named in the client configuration file
 * didizuvo.conf, one plug-in a line:
 *
 *   # type  name    library                 init function     arguments
 *   sasl    GSSAPI  /opt/dz/lib/libgss.so   ldap_plugin_init  ...
 *
 * The library loads it, resolves its init function (ldap_plugin_init when
 * the line names none) and calls it with a parameter block holding the
 * plug-in's type text under LDAP_PB_PLUGIN_ARG. The init function answers 0
 * and leaves its own data under LDAP_PB_PLUGIN_PRIVATE; for a SASL plug-in
 * that is an LDAPSaslPlugin, the table of its bind functions. A bind hands
 * the plug-in a block with the numbers below; the plug-in may leave a close
 * function under LDAP_PB_CLOSE_FN, which is called with that block when the
 * session is freed. */
#ifndef DIDIZUVO_LDAP_PLUGIN_H
#define DIDIZUVO_LDAP_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldap_pblock LDAPPBlock;

/* Parameter numbers. */
#define LDAP_PB_PLUGIN_ARG       101 /* init: the type text; bind: the plug-in's private data */
#define LDAP_PB_WORK_1           102 /* working values of a bind call */
#define LDAP_PB_WORK_2           103
#define LDAP_PB_LD               106 /* the session (LDAP *) */
#define LDAP_PB_SERVER_HOST      107 /* the session's server host name */
#define LDAP_PB_BIND_DN          201
#define LDAP_PB_BIND_CREDENTIALS 202 /* struct berval * */
#define LDAP_PB_BIND_MECHANISM   204
#define LDAP_PB_CLIENT_CONTROLS  205 /* LDAPControl ** */
#define LDAP_PB_SERVER_CONTROLS  206 /* LDAPControl ** */
#define LDAP_PB_GSSAPI_SETTING   208 /* GSSAPI binds: a session setting */
#define LDAP_PB_EXTENDED_ERROR   210 /* GSSAPI binds: the plug-in's extended error */
#define LDAP_PB_PLUGIN_PRIVATE   301 /* set by the init function */
#define LDAP_PB_CLOSE_FN         302 /* LDAPPluginFn, called when the session is freed */
#define LDAP_PB_GSSAPI_SETTING_P 310 /* GSSAPI binds: address of a setting the plug-in may change */

/* Init, bind and close functions of a plug-in all take the block. */
typedef int (*LDAPPluginFn)(LDAPPBlock *pb);

/* What a SASL plug-in's init function leaves under LDAP_PB_PLUGIN_PRIVATE.
 * It must stay valid while the library is in use; the same pointer comes
 * back to the bind functions under LDAP_PB_PLUGIN_ARG. */
typedef struct ldap_sasl_plugin {
  LDAPPluginFn sasl_bind_s; /* synchronous: returns the bind's result code */
  LDAPPluginFn sasl_bind;   /* asynchronous: returns a message ID, or -1 */
} LDAPSaslPlugin;

/* A plug-in to register. The texts are copied. */
typedef struct ldap_plugin_info {
  const char *pi_type; /* "sasl" */
  const char *pi_name; /* the mechanism */
  const char *pi_path; /* the library; the ending after its last '.' is the platform's */
  const char *pi_init; /* init function, NULL for "ldap_plugin_init" */
  const char *pi_args; /* arguments, or NULL */
} LDAPPluginInfo;

/* Reads didizuvo.conf (once), loads the plug-in's library, calls its init
 * function and registers it, replacing one of the same type and name.
 * 0; LDAP_PARAM_ERROR for a missing type, name or path; LDAP_NO_MEMORY;
 * LDAP_CONF_FILE_NOT_OPENED when no didizuvo.conf is found;
 * LDAP_PLUGIN_NOT_LOADED, LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, or
 * LDAP_PLUGIN_NOT_INITIALIZED when the init function answers non-zero.
 * An init function must not register plug-ins itself. */
int ldap_register_plugin(const LDAPPluginInfo *info);

/* A new, empty block, or NULL when memory runs out. */
LDAPPBlock *ldap_pblock_new(void);
/* Frees the block (not the values it points to). NULL is allowed. */
void ldap_pblock_free(LDAPPBlock *pb);
/* Sets a parameter, replacing an earlier value. 0, LDAP_NO_MEMORY, or
 * LDAP_PARAM_ERROR for a null block. Function values are stored cast to
 * void *, as dlsym hands them out. */
int ldap_pblock_set(LDAPPBlock *pb, uint32_t param, void *value);
/* 0 with the value in *value, or 1 when the parameter is absent (also for a
 * null block or out pointer; *value is then NULL when it can be set). */
int ldap_pblock_get(const LDAPPBlock *pb, uint32_t param, void **value);

#ifdef __cplusplus
}
#endif

#endif
