// The client configuration file and the registry of plug-ins.
#include "libldap/ldap_plugin.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_env.h"
#include "libldap/ldap_load.h"
#include "libldap/ldap_lock.h"
#include "platform/path.h"
#include "platform/textfile.h"

namespace {

struct PluginEntry {
  std::string type, name, path, init_name, args;
  void *private_data;
  LDAPPluginFn init;
};

struct PluginState {
  bool conf_read = false;
  LDAPConfList conf;
  std::vector<std::unique_ptr<PluginEntry>> plugins;
  // Every plug-in library loaded, once each. They are never unloaded: entries
  // and sessions hold pointers into them.
  std::vector<LDAPDll *> libraries;
};

// Never destroyed, so that a thread still at work while the process exits
// does not meet freed lists.
PluginState &state() {
  static PluginState *s = new PluginState;
  return *s;
}

class PluginLock {
 public:
  PluginLock() { ldap_lock_plugin(); }
  ~PluginLock() { ldap_unlock_plugin(); }
  PluginLock(const PluginLock &) = delete;
  PluginLock &operator=(const PluginLock &) = delete;
};

bool same_text(const char *want, const char *have) {
  return want == nullptr || (have != nullptr && ::strcasecmp(want, have) == 0);
}

// The places didizuvo.conf is looked for, in order.
std::vector<std::string> conf_candidates() {
  std::vector<std::string> out;
  if (char *dir = ldap_getenv(LDAP_CONF_DIR_VARIABLE)) {
    std::string p = dz::platform::path_join(dir, LDAP_CONF_FILE_NAME);
    std::free(dir);
    out.push_back(std::move(p));
  }
  out.emplace_back(LDAP_CONF_FILE_NAME);
  if (char *dir = ldap_get_default_config_path()) {
    std::string p = dz::platform::path_join(dir, LDAP_CONF_FILE_NAME);
    std::free(dir);
    out.push_back(std::move(p));
  }
  return out;
}

FILE *locate_and_open(std::string *found) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_locate_conf_file() called\n");
  for (const std::string &path : conf_candidates()) {
    if (FILE *f = dz::platform::fopen_regular_file(path.c_str())) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_locate_conf_file: using %s\n", path.c_str());
      if (found != nullptr) *found = path;
      return f;
    }
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_locate_conf_file: no %s found\n", LDAP_CONF_FILE_NAME);
  return nullptr;
}

bool is_conf_delimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_rest_end(char c) { return c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// Cuts the next word out of the line at *pos, strtok-like; NULL at the end.
char *next_word(char *line, size_t &pos) {
  while (line[pos] != '\0' && is_conf_delimiter(line[pos])) ++pos;
  if (line[pos] == '\0') return nullptr;
  char *word = line + pos;
  while (line[pos] != '\0' && !is_conf_delimiter(line[pos])) ++pos;
  if (line[pos] != '\0') line[pos++] = '\0';
  return word;
}

// Reads one line into out (without its '\n'). False at the end of the file.
// A line longer than the limit is read to its end and reported as too long.
bool read_conf_line(FILE *f, std::string &out, bool &too_long, bool &has_nul) {
  out.clear();
  too_long = has_nul = false;
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (c == '\0') has_nul = true;
    if (out.size() < LDAP_CONF_LINE_MAX)
      out.push_back(static_cast<char>(c));
    else if (c != '\r')
      too_long = true;
  }
  return any;
}

PluginEntry *find_entry_locked(const char *type, const char *name) {
  for (auto &e : state().plugins)
    if (same_text(type, e->type.c_str()) && same_text(name, e->name.c_str())) return e.get();
  return nullptr;
}

// Keeps one holder per loaded library: loading one again only raised the
// loader's count, which the extra holder gives back.
LDAPDll *keep_library_locked(LDAPDll *dll) {
  PluginState &s = state();
  for (LDAPDll *kept : s.libraries) {
    if (ldap_same_library(kept, dll)) {
      ldap_free_library(dll);
      return kept;
    }
  }
  s.libraries.push_back(dll);  // may throw; the caller then frees dll
  return dll;
}

// Loads the plug-in library: its name takes the platform's ending.
int load_plugin_locked(const std::string &path, LDAPDll **out) {
  std::string file = dz::platform::path_replace_ending(path, ".dll");
  LDAP_TRACE(LDAP_DBG_API, "ldap_load_plugin(): %s\n", file.c_str());
  *out = ldap_load_library(file.c_str());
  return *out != nullptr ? LDAP_SUCCESS : LDAP_PLUGIN_NOT_LOADED;
}

void store_entry_locked(const LDAPPluginInfo &info, const char *init_name, void *private_data,
                        LDAPPluginFn init) {
  auto entry = std::make_unique<PluginEntry>(PluginEntry{
      info.pi_type, info.pi_name, info.pi_path, init_name, info.pi_args != nullptr ? info.pi_args : "",
      private_data, init});
  auto &list = state().plugins;
  for (auto &e : list) {
    if (same_text(info.pi_type, e->type.c_str()) && same_text(info.pi_name, e->name.c_str())) {
      e = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

struct PBlockFree {
  void operator()(LDAPPBlock *pb) const { ldap_pblock_free(pb); }
};

int register_locked(const LDAPPluginInfo &info, int load) {
  const char *init_name = info.pi_init != nullptr && *info.pi_init != '\0' ? info.pi_init
                                                                           : LDAP_DEFAULT_PLUGIN_INIT;
  PluginEntry *known = find_entry_locked(info.pi_type, info.pi_name);
  bool loading = load != 0 || known == nullptr;

  std::unique_ptr<LDAPPBlock, PBlockFree> pb(ldap_pblock_new());
  if (!pb || ldap_pblock_set(pb.get(), LDAP_PB_PLUGIN_ARG, const_cast<char *>(info.pi_type)) != 0)
    return LDAP_NO_MEMORY;

  LDAPPluginFn init = known != nullptr ? known->init : nullptr;
  if (loading) {
    LDAPDll *dll = nullptr;
    int rc = load_plugin_locked(info.pi_path, &dll);
    if (rc != LDAP_SUCCESS) return rc;
    init = reinterpret_cast<LDAPPluginFn>(ldap_resolve_function(dll, init_name));
    if (init == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_register_plugin: %s not found in %s\n", init_name,
                 ldap_library_name(dll));
      // Only its constructors have run, and unloading runs their
      // destructors: the library can go again.
      ldap_free_library(dll);
      return LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
    }
    try {
      keep_library_locked(dll);
    } catch (const std::bad_alloc &) {
      ldap_free_library(dll);
      return LDAP_NO_MEMORY;
    }
  }

  // Once the init function has run the library stays loaded even when it
  // fails: it may have left threads or handlers behind.
  int answer = init(pb.get());
  if (answer != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_register_plugin: %s returned %d\n",
               loading ? init_name : known->init_name.c_str(), answer);
    return LDAP_PLUGIN_NOT_INITIALIZED;
  }
  if (!loading) return LDAP_SUCCESS;

  void *private_data = nullptr;
  (void)ldap_pblock_get(pb.get(), LDAP_PB_PLUGIN_PRIVATE, &private_data);
  store_entry_locked(info, init_name, private_data, init);
  return LDAP_SUCCESS;
}

}  // namespace

namespace dz {

bool ldap_parse_conf_line(const char *line, size_t length, LDAPConfEntry &entry) {
  std::memset(&entry, 0, sizeof entry);
  if (length == 0 || length > LDAP_CONF_LINE_MAX || line[0] == '#') return false;
  std::memcpy(entry.ce_line, line, length);
  char *text = entry.ce_line;
  size_t pos = 0;
  char **fields[] = {&entry.ce_type, &entry.ce_name, &entry.ce_library, &entry.ce_init};
  for (char **field : fields) {
    *field = next_word(text, pos);
    if (*field == nullptr) return false;
  }
  entry.ce_word5 = next_word(text, pos);
  if (entry.ce_word5 == nullptr) return true;
  while (text[pos] == ' ' || text[pos] == '\t') ++pos;
  size_t end = pos;
  while (!is_rest_end(text[end])) ++end;
  if (end > pos) {
    text[end] = '\0';
    entry.ce_rest = text + pos;
  }
  return true;
}

int ldap_process_conf_data(FILE *file, LDAPConfList &list) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_process_conf_data()\n");
  try {
    std::string line;
    bool too_long, has_nul;
    for (unsigned number = 1; read_conf_line(file, line, too_long, has_nul); ++number) {
      if (too_long || has_nul) {
        // Cutting the line would leave a tail that reads as a line of its own.
        LDAP_TRACE(LDAP_DBG_ERROR, "ldap_process_conf_data: line %u %s, skipped\n", number,
                   too_long ? "is too long" : "holds a NUL byte");
        continue;
      }
      auto entry = std::make_unique<LDAPConfEntry>();
      if (ldap_parse_conf_line(line.data(), line.size(), *entry)) list.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  return std::ferror(file) ? LDAP_CONF_FILE_NOT_OPENED : LDAP_SUCCESS;
}

}  // namespace dz

extern "C" {

char *ldap_get_default_config_path(void) {
  char *home = nullptr;
  if (ldap_get_home_dir(&home) != LDAP_SUCCESS) return nullptr;
  char *out = nullptr;
  try {
    out = ::strdup(dz::platform::path_join(home, "etc").c_str());
  } catch (const std::bad_alloc &) {
  }
  std::free(home);
  return out;
}

char *ldap_locate_conf_file(void) {
  try {
    std::string path;
    FILE *f = locate_and_open(&path);
    if (f == nullptr) return nullptr;
    std::fclose(f);
    return ::strdup(path.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

FILE *ldap_open_conf_file(void) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_open_conf_file()\n");
  try {
    return locate_and_open(nullptr);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int ldap_read_conf_file(void) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_read_conf_file()\n");
  PluginLock lock;
  PluginState &s = state();
  if (s.conf_read) return LDAP_SUCCESS;
  FILE *f = ldap_open_conf_file();
  if (f == nullptr) return LDAP_CONF_FILE_NOT_OPENED;
  // Read into a list of its own: a failed read must leave nothing behind
  // for the next attempt to add to.
  LDAPConfList list;
  int rc = ldap_process_conf_data(f, list);
  std::fclose(f);
  if (rc != LDAP_SUCCESS) return rc;
  s.conf = std::move(list);
  s.conf_read = true;
  return LDAP_SUCCESS;
}

const LDAPConfEntry *ldap_find_conf_entry(const char *type, const char *name, const char *library) {
  PluginLock lock;
  for (const auto &e : state().conf) {
    if (same_text(type, e->ce_type) && same_text(name, e->ce_name) &&
        (library == nullptr || std::strcmp(library, e->ce_library) == 0))
      return e.get();
  }
  return nullptr;
}

int ldap_register_plugin_int(const LDAPPluginInfo *info, int load) {
  if (info == nullptr || info->pi_type == nullptr || info->pi_name == nullptr || info->pi_path == nullptr ||
      *info->pi_path == '\0')
    return LDAP_PARAM_ERROR;
  int rc = ldap_read_conf_file();
  if (rc != LDAP_SUCCESS) return rc;
  PluginLock lock;
  try {
    return register_locked(*info, load);
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
}

int ldap_register_plugin(const LDAPPluginInfo *info) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_register_plugin: plugin_info(%p)\n", static_cast<const void *>(info));
  int rc = ldap_register_plugin_int(info, 1);
  LDAP_TRACE(LDAP_DBG_API, "ldap_register_plugin: returing rc=%d\n", rc);
  return rc;
}

int ldap_find_plugin(const char *type, const char *name, LDAPPluginRef *out) {
  if (out == nullptr) return 1;
  PluginLock lock;
  const PluginEntry *e = find_entry_locked(type, name);
  if (e == nullptr) return 1;
  out->pr_private = e->private_data;
  out->pr_init = e->init;
  return 0;
}

void ldap_plugin_config_free(void) {
  PluginLock lock;
  PluginState &s = state();
  s.conf.clear();
  s.plugins.clear();
  s.conf_read = false;
}

}  // extern "C"
