/* The client configuration file didizuvo.conf and the process-wide registry
 * of plug-ins, both guarded by the plug-in configuration lock. */
#ifndef DZ_LIBLDAP_LDAP_PLUGIN_H
#define DZ_LIBLDAP_LDAP_PLUGIN_H

#include <stdio.h>

#include "didizuvo/ldap_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LDAP_CONF_FILE_NAME      "didizuvo.conf"
#define LDAP_CONF_DIR_VARIABLE   "DIDIZUVO_CONF"
#define LDAP_CONF_LINE_MAX       511 /* longer lines are skipped whole */
#define LDAP_DEFAULT_PLUGIN_INIT "ldap_plugin_init"

/* One useful line of didizuvo.conf. The fields point into ce_line; those
 * after ce_init are NULL when the line has no more words. */
typedef struct ldap_conf_entry {
  char ce_line[LDAP_CONF_LINE_MAX + 1];
  char *ce_type;
  char *ce_name;
  char *ce_library;
  char *ce_init;
  char *ce_word5;
  char *ce_rest; /* after the fifth word, up to a tab or the line end */
} LDAPConfEntry;

/* What a bind needs of a registered plug-in, copied out under the lock. */
typedef struct ldap_plugin_ref {
  void *pr_private;     /* what the init function left under LDAP_PB_PLUGIN_PRIVATE */
  LDAPPluginFn pr_init; /* the plug-in's init function */
} LDAPPluginRef;

/* Reads the located didizuvo.conf into the process-wide list, once per
 * process. 0 (also on every later call), LDAP_NO_MEMORY, or
 * LDAP_CONF_FILE_NOT_OPENED when no file was found; the file is then looked
 * for again on the next call. */
int ldap_read_conf_file(void);

/* The first configuration entry of this type and name (without regard to
 * case) and library (exact); a NULL argument matches any. Entries stay valid
 * until ldap_plugin_config_free. NULL when there is none. */
const LDAPConfEntry *ldap_find_conf_entry(const char *type, const char *name, const char *library);

/* The path of the configuration file that would be read, malloc'd, or NULL
 * when none of the places holds a readable file. */
char *ldap_locate_conf_file(void);

/* The located file opened for reading, or NULL. */
FILE *ldap_open_conf_file(void);

/* The default configuration directory, the installation home followed by
 * "/etc", malloc'd; NULL when no home is known. */
char *ldap_get_default_config_path(void);

/* Registration, with or without loading. Without it, a plug-in registered
 * already is not loaded again: its init function is called with a new block
 * and the entry stays as it is. Codes as for ldap_register_plugin. */
int ldap_register_plugin_int(const LDAPPluginInfo *info, int load);

/* 0 with *out filled when a plug-in of this type and name (without regard
 * to case) is registered, else 1. */
int ldap_find_plugin(const char *type, const char *name, LDAPPluginRef *out);

/* Forgets the configuration list and the registered plug-ins, so that the
 * next call reads didizuvo.conf again. Loaded libraries stay loaded: a
 * session may still hold a plug-in's close function. */
void ldap_plugin_config_free(void);

#ifdef __cplusplus
}

#include <memory>
#include <vector>

using LDAPConfList = std::vector<std::unique_ptr<LDAPConfEntry>>;

namespace dz {

/* Appends the useful lines of an open configuration file to list: lines of
 * at least four words that do not begin with '#'. 0, LDAP_NO_MEMORY, or
 * LDAP_CONF_FILE_NOT_OPENED when reading fails. */
int ldap_process_conf_data(FILE *file, LDAPConfList &list);

/* Splits one line into an entry; false for a line that is not one. */
bool ldap_parse_conf_line(const char *line, size_t length, LDAPConfEntry &entry);

}  // namespace dz

using dz::ldap_parse_conf_line;
using dz::ldap_process_conf_data;
#endif

#endif
