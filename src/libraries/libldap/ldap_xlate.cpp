// The translation layer: locale and code page choice, one converter per
// direction opened on first use, and the conversion in pieces of 2000 bytes.
#include "libldap/ldap_xlate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libiconv/codeset/nuv.h"
#include "libiconv/codeset/nuv_table.h"
#include "liblber/ber_xlate.h"
#include "libldap/ldap_env.h"

namespace {

constexpr size_t kPiece = 2000;
constexpr const char *kUtf8 = "UTF-8";

struct Converter {
  std::string from, to;
  nuv_converter *handle;  // none: the codeset library's default converter
  bool to_utf8;
};

// All state below is guarded by the translation lock.
std::recursive_mutex g_lock;
std::optional<std::string> g_locale, g_codepage;
Converter *g_to_utf8 = nullptr, *g_from_utf8 = nullptr;

std::optional<std::string> env(const char *name) {
  char *v = ldap_getenv(name);
  if (!v) return std::nullopt;
  std::string s = v;
  free(v);
  return s;
}

char *copy_of(const std::string &s) { return strdup(s.c_str()); }

// The codeset library's locale directory, in front of LOCPATH. glibc looks
// for every locale in LOCPATH's directories (and no longer in its archive)
// once it is set, so a directory the installation does not have is left
// out.
// Without a known installation home there is no such directory either:
// the system's locales serve, and conversion goes on.
int update_locpath() {
  char *home = nullptr;
  if (ldap_get_home_dir(&home) != 0 || !home) {
    free(home);
    return 0;
  }
  std::string dir = std::string(home) + "/bin/locale";
  free(home);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return ldap_change_env_var(0, "LOCPATH", ':', dir.c_str()) == 0 ? 0 : LDAP_LOCAL_ERROR;
}

// The name setlocale would give the character types for the user's
// default, from the environment as glibc reads it; the process's own locale
// is never changed.
std::optional<std::string> locale_name(const char *name) {
  if (name && *name) return std::string(name);
  for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (auto v = env(var)) return *v;
  return std::string("C");
}

// The C and POSIX locales name ASCII, the code set of a program that never
// chose a locale, not one its users write in: such a program is taken to
// speak UTF-8, as the directory does, so its text passes unchanged.
bool posix_locale_codeset(const char *codeset) {
  if (std::strcmp(codeset, "ANSI_X3.4-1968") != 0 && std::strcmp(codeset, "ASCII") != 0) return false;
  auto name = locale_name(nullptr);
  return name && (*name == "C" || *name == "POSIX");
}

int choose_codepage() {
  int rc = update_locpath();
  if (rc != 0) return rc;
  std::string name;
  if (auto cp = env("LDAP_CODEPAGE")) {
    name = *cp;
    LDAP_TRACE(LDAP_DBG_XLATE, "LDAP_CODEPAGE = %s\n", name.c_str());
  } else {
    char buf[32] = {};
    nuv_current_codeset(buf, sizeof buf);
    if (!buf[0]) return LDAP_PARAM_ERROR;
    name = posix_locale_codeset(buf) ? kUtf8 : buf;
  }
  if (g_codepage) return 0;  // an existing choice stays
  char *compliant = ldap_get_iconv_compliant_codepage(name.c_str());
  if (!compliant) {
    LDAP_TRACE(LDAP_DBG_XLATE, "ldap_set_iconv_local_codepage: no compliant name\n");
    return LDAP_NO_MEMORY;
  }
  g_codepage = compliant;
  free(compliant);
  return 0;
}

int choose_locale(const char *name) {
  int rc = update_locpath();
  if (rc != 0) return rc;
  auto chosen = locale_name(name);
  if (!chosen) {
    LDAP_TRACE(LDAP_DBG_XLATE, "ldap_set_locale: setlocale returned error,             errno = %d\n",
               errno);
    return LDAP_LOCAL_ERROR;
  }
  g_locale = *chosen;
  return choose_codepage();
}

// The code page without an "@modifier", which the tables do not use (their
// bytes below 0x80 are always ASCII, so "@path=yes" holds already).
std::string table_name(const std::string &name) { return name.substr(0, name.find('@')); }

int open_slot(Converter *&slot, bool to_utf8) {
  if (slot) return 0;
  if (!g_locale) {
    if (choose_locale("") != 0 || !g_codepage) return LDAP_LOCAL_ERROR;
    LDAP_TRACE(LDAP_DBG_XLATE, "ldap_init_iconv: codepage = %s, locale = %s\n", g_codepage->c_str(),
               g_locale->c_str());
  }
  update_locpath();
  if (!g_codepage && choose_codepage() != 0) return LDAP_LOCAL_ERROR;
  std::string local = *g_codepage;
  LDAP_TRACE(LDAP_DBG_XLATE, "Local code page = %s\n", local.c_str());
  auto backslash = env("LDAP_BACKSLASH");
  if (backslash && (*backslash == "YES" || *backslash == "yes")) local += "@path=yes";
  auto *c = new (std::nothrow) Converter;
  if (!c) return LDAP_LOCAL_ERROR;
  c->from = to_utf8 ? local : kUtf8;
  c->to = to_utf8 ? kUtf8 : local;
  c->to_utf8 = to_utf8;
  c->handle = nuv_open(table_name(local).c_str());
  LDAP_TRACE(LDAP_DBG_XLATE, "ldap_iconv_open: %s -> %s, handle %p\n", c->from.c_str(),
             c->to.c_str(), static_cast<void *>(c->handle));
  slot = c;
  return 0;
}

// One piece through the converter. A shift-character text cut inside a
// shift-out goes on in double-byte mode: the piece is given its shift-out
// again, since each call starts in single-byte mode.
int convert_piece(const Converter &c, bool shifted, const char *&ip, size_t &left, char *&op,
                  size_t &room) {
  if (!c.to_utf8) return nuv_from_utf8(c.handle, &ip, &left, &op, &room);
  if (!shifted) return nuv_to_utf8(c.handle, &ip, &left, &op, &room);
  std::string again = "\x0E" + std::string(ip, left);
  const char *p = again.data();
  size_t l = again.size();
  int rc = nuv_to_utf8(c.handle, &p, &l, &op, &room);
  size_t used = again.size() - l;
  used = used > 0 ? used - 1 : 0;
  ip += used;
  left -= used;
  return rc;
}

// Feeds the input in pieces of at most 2000 bytes; each piece starts at the
// first byte not consumed, so a character cut by a piece's end is converted
// whole with the next. An incomplete character at the very end is dropped.
int feed(const Converter &c, const char *in, size_t n, char *out, size_t room, size_t &produced) {
  char *op = out;
  size_t pos = 0;
  bool shifted = false;
  while (pos < n) {
    size_t piece = std::min(kPiece, n - pos);
    const char *ip = in + pos;
    size_t left = piece;
    int rc = convert_piece(c, shifted, ip, left, op, room);
    pos += piece - left;
    if (piece == left) {
      if (rc == NUV_OUTPUT_FULL) return LDAP_XLATE_E2BIG;  // never cut text short silently
      break;
    }
    if (c.to_utf8) {
      shifted = dz::nuv::ends_shifted_to_utf8(c.handle);
    } else if (nuv_from_utf8(c.handle, nullptr, nullptr, &op, &room) == NUV_OUTPUT_FULL) {
      // Each piece towards a shift-character page ends in single-byte
      // mode, as the next one starts.
      return LDAP_XLATE_E2BIG;
    }
  }
  if (!c.to_utf8 && nuv_from_utf8(c.handle, nullptr, nullptr, &op, &room) == NUV_OUTPUT_FULL)
    return LDAP_XLATE_E2BIG;
  produced = static_cast<size_t>(op - out);
  return 0;
}

int translate(bool to_utf8, char **text, uint32_t *len, int free_input) {
  if (!text || !len || (!*text && *len != 0)) return LDAP_PARAM_ERROR;
  size_t n = *len;
  // Three bytes per input byte cover UTF-8 of the 16-bit range; one more
  // holds the closing NUL.
  size_t room = 3 * n;
  char *out = static_cast<char *>(calloc(room + 1, 1));
  if (!out) return LDAP_NO_MEMORY;
  // LDAP_USE_UNICODE selects nothing of its own: both paths convert
  // between the local code page and UTF-8 through the same converters.
  size_t produced = 0;
  int rc;
  try {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // Another thread's first conversion may be choosing them right now.
    LDAP_TRACE(LDAP_DBG_XLATE, "xlate: codepage = %s, locale = %s\n",
               g_codepage ? g_codepage->c_str() : "(none)", g_locale ? g_locale->c_str() : "(none)");
    Converter *&slot = to_utf8 ? g_to_utf8 : g_from_utf8;
    rc = open_slot(slot, to_utf8);
    if (rc == 0) rc = feed(*slot, *text, n, out, room, produced);
  } catch (const std::exception &) {
    rc = LDAP_LOCAL_ERROR;
  }
  if (rc != 0) {
    free(out);
    return rc;
  }
  if (free_input && *text) free(*text);
  *text = out;
  *len = static_cast<uint32_t>(produced);
  return 0;
}

}  // namespace

namespace dz {

int xlate_local_to_utf8(char **text, uint32_t *len, int free_input) {
  return translate(true, text, len, free_input);
}

int xlate_utf8_to_local(char **text, uint32_t *len, int free_input) {
  return translate(false, text, len, free_input);
}

}  // namespace dz

extern "C" {

void ldap_xlate_register(void) {
  static constexpr FBerXlateHooks kHooks = {dz::xlate_local_to_utf8, dz::xlate_utf8_to_local};
  fber_set_xlate_hooks(&kHooks);
}

int ldap_set_locale(const char *locale) {
  try {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return choose_locale(locale);
  } catch (const std::exception &) {
    return LDAP_LOCAL_ERROR;
  }
}

int ldap_set_iconv_local_codepage(void) {
  try {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return choose_codepage();
  } catch (const std::exception &) {
    return LDAP_LOCAL_ERROR;
  }
}

char *ldap_get_iconv_compliant_codepage(const char *codepage) {
  if (!codepage || !*codepage) {
    LDAP_TRACE(LDAP_DBG_XLATE, "code page replaced with the default ISO8859-1\n");
    return strdup("ISO8859-1");
  }
  if (std::strcmp(codepage, "VELK-932") == 0) {
    LDAP_TRACE(LDAP_DBG_XLATE, "code page VELK-932 replaced with VELK-943\n");
    return strdup("VELK-943");
  }
  return strdup(codepage);
}

char *ldap_get_locale(void) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return g_locale ? copy_of(*g_locale) : nullptr;
}

char *ldap_get_iconv_local_codepage(void) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return g_codepage ? copy_of(*g_codepage) : nullptr;
}

}  // extern "C"
