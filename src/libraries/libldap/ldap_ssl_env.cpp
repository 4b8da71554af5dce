// The process's SSL client environment: the settings read from the
// environment and given by the mode setters, client initialisation (load the
// toolkit, open and prepare one environment, initialise it), the
// reference-counted environment records that sessions share, and the
// SSL-enabled session constructor.
//
// Two locks: the SSL lock guards initialisation, the references and the
// toolkit loading; the settings lock guards the settings alone, because the
// setters run before every SSL session on any thread while others connect,
// and readers take a copy.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "didizuvo/ldap.h"
#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_env.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_lock.h"
#include "libldap/ldap_ssl_env.h"
#include "libldap/ldap_ssl_state.h"

namespace dz::ssl {
namespace {

// Brings up one toolkit environment for the process and gives sessions counted references to it.
// ldap_ssl_client_init has to succeed first: it reads the variables, loads the toolkit, stores a
// fresh reference in g_current, opens the environment, sets its attributes and only then
// initialises it. ldap_ssl_init refuses until g_init_count shows that success, then counts the
// session on the current reference, and ldap_ssl_env_release takes the count back. The setters
// change only g_settings, so what they set reaches the environment's attributes only when they run
// before that initialisation.
constexpr int kDefaultSessionTimeout = 43200;
// Upper bound for the caller's time-out: 86400 itself is accepted, 86401 is refused with
// LDAP_SSL_PARAM_ERROR, and 0 is replaced by the default of 43200.
constexpr int kMaxSessionTimeout = 86400;
// Reason code given to the caller whenever set_strict_cbc_checks fails, be it for an invalid
// variable or for a toolkit refusal; the toolkit's own status then appears only in the trace.
constexpr zek_status kStrictCheckInvalid = 702;

constexpr const char *kDefaultProtocols = "SSLV3,TLS10,TLS11,TLS12";
constexpr const char *kDefaultCipher = "352F0A";
constexpr const char *kDefaultTls11Cipher =
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA";
constexpr const char *kDefaultTls12Cipher =
    "TLS_RSA_WITH_AES_128_GCM_SHA256,TLS_RSA_WITH_AES_256_GCM_SHA384,TLS_RSA_WITH_AES_128_CBC_SHA256,"
    "TLS_RSA_WITH_AES_256_CBC_SHA256,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA,"
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,"
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";

std::mutex g_settings_mu;
Settings g_settings;  // under g_settings_mu
// While this is not -1, ldap_ssl_set_fips_mode_np leaves g_settings.fips alone, so the environment
// variable wins over the program.
int g_fips_env = -1;  // under g_settings_mu: -1 not set, else 0 or 1

// Under the SSL lock.
bool g_vars_loaded = false;
// Raised once, at the very end of a successful initialisation, and never lowered. Non-zero
// therefore means that g_current holds an initialised environment that is no longer replaced.
unsigned g_init_count = 0;
// Replaced only under the SSL lock, but atomic because current_env_handle() loads it without
// taking that lock itself.
std::atomic<ZekEnvRef *> g_current{nullptr};

/* ---- small helpers ---- */

// The variable's value; empty when unset or empty.
std::string env_text(const char *name) {
  char *value = ldap_getenv(name);
  std::string text = value != nullptr ? value : "";
  // ldap_getenv hands over an allocated copy, so it is released here; free accepts the null of an
  // unset variable.
  std::free(value);
  return text;
}

// Reads decimal digits up to the first other character: "7.0.4" gives 7, while "v8" and an empty
// text give 0. The bound is tested after each digit, so n is at most INT_MAX before the next
// multiplication and the long long cannot overflow; larger numbers come back as INT_MAX.
int leading_number(const std::string &text) {
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// Without a loaded toolkit this returns a non-zero LDAP code in place of a toolkit status, so
// callers need only compare with 0.
zek_status set_enum(zek_handle h, int id, int value) {
  const LDAPZekEntryPoints *z = zek();
  return z != nullptr ? z->zek_attribute_set_enum(h, id, value) : LDAP_SSL_NOT_AVAILABLE;
}

void trace_failure(const char *where, const char *what, zek_status rc) {
  LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: %s rc=%d %s\n", where, what, rc, status_text(rc));
}

/* ---- client-control variables ---- */

bool read_client_control_vars() {
  // Only the leading number of the version counts, and 8 is used when the variable is unset. The
  // number later picks the toolkit's registry key and library names, so it has to be stored before
  // loadZekitShared runs.
  std::string version_text = env_text("ZEKIT_CLIENT_VERSION");
  int version = version_text.empty() ? 8 : leading_number(version_text);
  std::string protocols = env_text("WEX_SSL_CLIENT_SECURITY_PROTOCOL");
  // The first non-empty source wins: the WEX_ variable, then the LDAP_OPT_ one, then the built-in
  // list.
  if (protocols.empty()) protocols = env_text("LDAP_OPT_SECURITY_PROTOCOL");
  if (protocols.empty()) protocols = kDefaultProtocols;
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    g_settings.version = version;
    g_settings.protocols = protocols;
  }
  // One known protocol name is enough to go on. With none, the function stops before it reads the
  // cipher and FIPS variables.
  if (valid_protocol_count(protocols.c_str(), version, nullptr) < 1) {
    LDAP_TRACE(LDAP_DBG_ERROR, "loadClientControlEnvVars: invalid protocols specified: %s\n", protocols.c_str());
    return false;
  }
  std::string cipher = env_text("LDAP_OPT_SSL_CIPHER");
  std::string tls11 = env_text("LDAP_OPT_TLS11_CIPHER");
  std::string tls12 = env_text("LDAP_OPT_SSL_CIPHER_EX");
  std::string fips = env_text("LDAP_OPT_SSL_FIPS_PROCCESSING_MODE");
  // The variables are read before the lock is taken, so it is held only for the assignments and
  // the trace that reads g_settings.fips.
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_settings.cipher = cipher.empty() ? kDefaultCipher : cipher;
  g_settings.tls11_cipher = tls11.empty() ? kDefaultTls11Cipher : tls11;
  g_settings.tls12_cipher = tls12.empty() ? kDefaultTls12Cipher : tls12;
  // "ON" in any letter case gives 1 and every other non-empty text gives 0. An unset or empty
  // variable leaves both fields alone, so a mode chosen earlier through ldap_ssl_set_fips_mode_np
  // stays in force.
  if (!fips.empty()) {
    g_fips_env = strcasecmp(fips.c_str(), "ON") == 0 ? 1 : 0;
    g_settings.fips = g_fips_env;
  }
  LDAP_TRACE(LDAP_DBG_API, "loadClientControlEnvVars: version %d protocols %s FIPS %d\n", version,
             protocols.c_str(), g_settings.fips);
  return true;
}

bool loadClientControlEnvVars() {
  // The environment is read once per process; later changes to these variables have no effect.
  if (g_vars_loaded) return true;
  g_vars_loaded = true;
  try {
    return read_client_control_vars();
  } catch (const std::bad_alloc &) {
    LDAP_TRACE(LDAP_DBG_ERROR, "loadClientControlEnvVars: strdup failed\n");
    return false;
  }
}

/* ---- environment references ---- */

void freeZekEnvRef(ZekEnvRef *ref) {
  if (ref == nullptr) return;
  const LDAPZekEntryPoints *z = zek();
  // The handle is copied to a local because the close call takes its address; the record itself is
  // freed right after.
  zek_handle h = __atomic_load_n(&ref->env_handle, __ATOMIC_ACQUIRE);
  if (h != nullptr && z != nullptr) {
    zek_status rc = z->zek_environment_close(&h);
    if (rc != 0) trace_failure("freeZekEnvRef", "zek_environment_close()", rc);
  }
  // The record is freed even when the close fails, so the caller must drop its pointer in either
  // case. It comes from calloc, hence free and not delete.
  std::free(ref);
}

// The current reference is closed and forgotten (a failed initialisation).
void drop_current() { freeZekEnvRef(g_current.exchange(nullptr)); }

// Makes a fresh, zeroed record current: no handle yet and a count of 0. The caller holds the SSL
// lock and stores the handle once the environment is open.
int createZekEnvRef() {
  ZekEnvRef *cur = g_current.load();
  // A current record that no session counts is what an earlier failed initialisation left behind,
  // so it is closed before the retry. One that is still counted is only replaced;
  // ldap_ssl_env_release frees it when its last session leaves, because it is then no longer the
  // current one.
  if (cur != nullptr && cur->ref_count == 0) {
    LDAP_TRACE(LDAP_DBG_API, "createZekEnvRef: Delete unused Zekit environment reference.\n");
    drop_current();
  }
  auto *ref = static_cast<ZekEnvRef *>(std::calloc(1, sizeof(ZekEnvRef)));
  if (ref == nullptr) return LDAP_NO_MEMORY;
  g_current.store(ref);
  return 0;
}

/* ---- preparing the environment ---- */

zek_status setSuiteBMode(zek_handle env, const Settings &s) {
  // Suite B is off for every value but 128 and 192, and nothing is set on the environment then.
  if (s.suiteb_mode != 128 && s.suiteb_mode != 192) return 0;
  zek_status rc = 0;
  // With FIPS on, prepare_zek_init_data has already set the base crypto library to this same
  // value.
  if (s.fips != 1) rc = set_enum(env, ZEK_BASE_CRYPTO_LIBRARY, 547);
  if (rc == 0) rc = set_enum(env, ZEK_OCZ_FIPS_MODE_PROCESSING, 575);
  if (rc != 0) {
    trace_failure("setSuiteBMode", "crypto library", rc);
    return rc;
  }
  rc = set_enum(env, s.suiteb_mode == 128 ? ZEK_SUITEB_128BIT : ZEK_SUITEB_192BIT, 1);
  if (rc != 0) {
    trace_failure("setSuiteBMode", "suite B", rc);
    std::lock_guard<std::mutex> lock(g_settings_mu);
    // The caller's s is a copy and keeps the old mode, so the refusal is recorded in the shared
    // settings, where prepare_zek_init_data looks again to decide whether the ordinary signature
    // and SSL 2 settings apply.
    g_settings.suiteb_mode = 0;
  }
  return rc;
}

// Does nothing unless a list was given by ldap_ssl_set_extn_sigalg or LDAP_OPT_SSL_EXTN_SIGALG. A
// refusal is traced and returned, but initialisation goes on without the list.
zek_status setExtnSigalg(zek_handle env, const Settings &s) {
  if (!s.have_sigalg) return 0;
  zek_status rc = zekAttributeSetBufferWrapper(env, ZEK_SSL_EXTN_SIGALG, s.sigalg.c_str(), 0);
  if (rc != 0) trace_failure("setExtnSigalg", "signature algorithms", rc);
  return rc;
}

// The stash file beside a key database: its name with the last extension
// replaced by ".sth". Only a dot in the file name itself counts, so that a
// dot in a directory name never cuts the path.
std::string stash_name(const std::string &keydb) {
  size_t slash = keydb.find_last_of('/');
  size_t dot = keydb.find_last_of('.');
  // "/x/ldapkey.kdb" becomes "/x/ldapkey.sth" and "/x/my.old.kdb" becomes "/x/my.old.sth". In
  // "/a.b/key" the last dot lies before the last slash, so the whole path is kept and the result
  // is "/a.b/key.sth".
  bool in_name = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (in_name ? keydb.substr(0, dot) : keydb) + ".sth";
}

// Used when the caller names no key database: etc/ldapkey.kdb under the installation home. Both a
// missing home and a refusal by the toolkit are reported as LDAP_SSL_KEYRING_NOT_FOUND.
int set_default_keydb(zek_handle env) {
  char *home = nullptr;
  int rc = ldap_get_home_dir(&home);
  if (rc != 0 || home == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - prepare_zek_init_data: no installation home for the key database rc=%d\n",
               rc);
    return LDAP_SSL_KEYRING_NOT_FOUND;
  }
  std::string keydb = std::string(home) + "/etc/ldapkey.kdb";
  std::free(home);
  LDAP_TRACE(LDAP_DBG_API, "prepare_zek_init_data: default key database %s\n", keydb.c_str());
  zek_status st = zekAttributeSetBufferWrapper(env, ZEK_KEYRING_FILE, keydb.c_str(), 0);
  if (st != 0) {
    trace_failure("prepare_zek_init_data", "key database", st);
    return LDAP_SSL_KEYRING_NOT_FOUND;
  }
  return 0;
}

int set_stash_file(zek_handle env, int *reason) {
  const LDAPZekEntryPoints *z = zek();
  char *name = nullptr;
  int length = 0;
  // The name is read back from the environment, so that a given and a default key database take
  // the same path here. The key database therefore has to be set before this function is called.
  zek_status st = z->zek_attribute_get_buffer(env, ZEK_KEYRING_FILE, &name, &length);
  if (st != 0 || name == nullptr || length <= 0) {
    *reason = st;
    trace_failure("prepare_zek_init_data", "no key database name for the stash file", st);
    return LDAP_SSL_KEYRING_NOT_FOUND;
  }
  std::string stash;
  try {
    // The toolkit's length bounds the copy, so nothing here relies on a terminating zero.
    stash = stash_name(std::string(name, static_cast<size_t>(length)));
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  LDAP_TRACE(LDAP_DBG_API, "prepare_zek_init_data: stash file %s\n", stash.c_str());
  st = zekAttributeSetBufferWrapper(env, ZEK_KEYRING_STASH_FILE, stash.c_str(), 0);
  if (st != 0) {
    *reason = st;
    trace_failure("prepare_zek_init_data", "stash file", st);
    return LDAP_SSL_KEYRING_NOT_FOUND;
  }
  return 0;
}

// A failed protocol or FIPS setting leaves no usable environment.
int fail_and_drop(const char *what, zek_status st, int *reason) {
  *reason = st;
  trace_failure("prepare_zek_init_data", what, st);
  // This closes the environment whose handle prepare_zek_init_data and its caller still hold in
  // locals, so both must return at once without using it again.
  drop_current();
  return LDAP_SSL_INITIALIZE_FAILED;
}

// Sets the attributes of the opened but not yet initialised environment; the caller has just
// stored its handle in the current reference. A non-zero result ends the initialisation. Protocol
// and FIPS failures drop the reference at once, while the other failures leave it with a count of
// 0 for createZekEnvRef to close on the next attempt.
int prepare_zek_init_data(const char *keyring, const char *password, int timeout, int *reason) {
  const LDAPZekEntryPoints *z = zek();
  zek_handle env = current_env_handle();
  zek_io_table *io = client_io_table();
  // One copy serves the whole preparation, so a setter running on another thread cannot change the
  // FIPS choice between two steps.
  Settings s = settings();
  if (timeout > kMaxSessionTimeout) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - prepare_zek_init_data: session time-out %d above %d\n", timeout,
               kMaxSessionTimeout);
    return LDAP_SSL_PARAM_ERROR;
  }
  zek_status st = z->zek_attribute_set_numeric_value(env, ZEK_SESSION_TIMEOUT,
                                                     timeout == 0 ? kDefaultSessionTimeout : timeout);
  if (st != 0) {
    *reason = st;
    trace_failure("prepare_zek_init_data", "session time-out", st);
    return LDAP_SSL_PARAM_ERROR;
  }
  if ((st = set_enum(env, ZEK_PROTOCOL_TLSV1, 518)) != 0) return fail_and_drop("TLS 1.0 on", st, reason);
  if (s.fips == 1 && (st = set_enum(env, ZEK_BASE_CRYPTO_LIBRARY, 547)) != 0)
    return fail_and_drop("base crypto library", st, reason);
  if ((st = set_enum(env, ZEK_FIPS_MODE_PROCESSING, s.fips == 1 ? 544 : 545)) != 0)
    return fail_and_drop("FIPS processing", st, reason);
  // Only a null pointer selects the default key database; any other string goes to the toolkit as
  // given.
  if (keyring != nullptr) {
    if ((st = zekAttributeSetBufferWrapper(env, ZEK_KEYRING_FILE, keyring, 0)) != 0) {
      *reason = st;
      trace_failure("prepare_zek_init_data", "key database", st);
      return LDAP_SSL_PARAM_ERROR;
    }
  } else if (int rc = set_default_keydb(env); rc != 0) {
    return rc;
  }
  // A null and an empty password mean the same: the stash file beside the key database is used
  // instead.
  if (password != nullptr && *password != '\0') {
    LDAP_TRACE(LDAP_DBG_API, "prepare_zek_init_data: key database password ****\n");
    if ((st = zekAttributeSetBufferWrapper(env, ZEK_KEYRING_PW, password, 0)) != 0) {
      *reason = st;
      trace_failure("prepare_zek_init_data", "key database password", st);
      return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
    }
  } else if (int rc = set_stash_file(env, reason); rc != 0) {
    return rc;
  }
  if ((st = z->zek_attribute_set_callback(env, ZEK_IO_CALLBACK, io)) != 0) {
    *reason = st;
    trace_failure("prepare_zek_init_data", "I/O callbacks", st);
    return LDAP_OTHER;
  }
  setSuiteBMode(env, s);
  // The settings are read afresh because setSuiteBMode may have cleared the mode; s still shows
  // the old one. With suite B in force the steps below are skipped.
  if (settings().suiteb_mode == 0) {
    setExtnSigalg(env, s);
    // From here on a refusal is only traced, and the initialisation continues.
    if ((st = set_enum(env, ZEK_PROTOCOL_SSLV2, 511)) != 0) trace_failure("prepare_zek_init_data", "SSL 2 off", st);
    // Toolkit version 7 is left out of this setting; every other version gets it.
    if (s.version != 7 && (st = set_enum(env, ZEK_SSLV2HELLO_ENABLE, 0)) != 0)
      trace_failure("prepare_zek_init_data", "SSL 2 hello off", st);
  }
  return 0;
}

/* ---- strict CBC-padding checks ---- */

enum class StrictValue { on, off, invalid };

// An unset variable means on. Only the beginning of the text is compared, case-sensitively:
// "ZEK_TRUE" followed by more text is still on, while "true" is invalid.
StrictValue strict_value(const std::string &text) {
  if (text.empty() || text.compare(0, 8, "ZEK_TRUE") == 0) return StrictValue::on;
  if (text.compare(0, 9, "ZEK_FALSE") == 0) return StrictValue::off;
  return StrictValue::invalid;
}

// The check is turned on explicitly when the variable is unset, not left to the toolkit's default.
// Both an invalid text and a refused setting give false, which ends the initialisation.
bool apply_strict_check(zek_handle env, const char *name, const std::string &text, int id) {
  StrictValue v = strict_value(text);
  if (v == StrictValue::invalid) {
    LDAP_TRACE(LDAP_DBG_ERROR, "%s invalid value: (%s) should be ZEK_FALSE or ZEK_TRUE\n", name, text.c_str());
    return false;
  }
  zek_status st = set_enum(env, id, v == StrictValue::on ? 1 : 0);
  if (st != 0) trace_failure("strict CBC padding check", name, st);
  return st == 0;
}

bool set_strict_cbc_checks(zek_handle env) {
  std::string first = env_text("ZEK_STRICTCHECK_CBCPADBYTES");
  std::string second = env_text("ZEK_STRICTCHECK_CBCPADBYTES_SSL");
  if (!apply_strict_check(env, "ZEK_STRICTCHECK_CBCPADBYTES", first, ZEK_STRICTCHECK_CBCPADBYTES)) return false;
  return apply_strict_check(env, "ZEK_STRICTCHECK_CBCPADBYTES_SSL", second, ZEK_STRICTCHECK_CBCPADBYTES_SSL);
}

/* ---- finishing the environment ---- */

zek_status initZEKitEnv(const char *password) {
  const LDAPZekEntryPoints *z = zek();
  zek_handle env = current_env_handle();
  zek_status st = setClientProtocols(nullptr, nullptr, nullptr, nullptr, nullptr);
  if (st != 0) {
    trace_failure("initZEKitEnv", "setClientProtocols()", st);
    return st;
  }
  st = z->zek_environment_init(env);
  // Only this status leads to a second attempt; any other failure is returned straight away.
  // Failures of the three settings made for that attempt are traced but do not stop it, since st
  // is overwritten by the second zek_environment_init, whose result alone counts.
  if (st == ZEK_ERR_INIT_PARM_NOT_VALID) {
    trace_failure("initZEKitEnv", "zek_environment_init(), retrying without FIPS processing", st);
    if ((st = set_enum(env, ZEK_FIPS_MODE_PROCESSING, 545)) != 0) trace_failure("initZEKitEnv", "FIPS off", st);
    if ((st = set_enum(env, ZEK_SSL_FIPS_MODE_PROCESSING, 573)) != 0)
      trace_failure("initZEKitEnv", "SSL FIPS processing", st);
    // The password is set again for the second attempt; an empty one is passed as null, in line
    // with prepare_zek_init_data, which treats both as no password.
    const char *pw = password != nullptr && *password != '\0' ? password : nullptr;
    if ((st = zekAttributeSetBufferWrapper(env, ZEK_KEYRING_PW, pw, 0)) != 0)
      trace_failure("initZEKitEnv", "key database password", st);
    st = z->zek_environment_init(env);
  }
  if (st != 0) trace_failure("initZEKitEnv", "zek_environment_init()", st);
  return st;
}

/* ---- client initialisation ---- */

int client_init_locked(const char *keyring, const char *password, int timeout, int *reason) {
  if (!loadClientControlEnvVars()) return LDAP_SSL_INITIALIZE_FAILED;
  if (g_init_count != 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_client_init_setup: Multiple calls have been made.  Attempt %d.\n",
               g_init_count);
    return LDAP_SSL_ALREADY_INITIALIZED;
  }
  if (int rc = loadZekitShared(settings().version); rc != 0) {
    *reason = rc;
    return rc;
  }
  // The record is created before the environment is opened, so that a later failure always finds
  // the handle in a place from which it can be closed.
  if (createZekEnvRef() != 0) return LDAP_NO_MEMORY;
  zek_handle env = nullptr;
  zek_status st = zek()->zek_environment_open(&env);
  if (st != 0) {
    *reason = st;
    trace_failure("ldap_ssl_client_init_setup", "zek_environment_open()", st);
    drop_current();
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  // The release store pairs with the acquire loads of env_handle, so a thread that sees the handle
  // also sees what was written before it.
  __atomic_store_n(&g_current.load()->env_handle, env, __ATOMIC_RELEASE);
  if (int rc = prepare_zek_init_data(keyring, password, timeout, reason); rc != 0) return rc;
  if (!set_strict_cbc_checks(env)) {
    *reason = kStrictCheckInvalid;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  if ((st = initZEKitEnv(password)) != 0) {
    *reason = st;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  ++g_init_count;
  LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_client_init_setup: Zekit environment initialized\n");
  return 0;
}

// Reads a text attribute from the environment of the given reference, which need not be the
// current one. The result is a zero-terminated malloc copy that the caller frees, or null after a
// traced error.
char *copy_env_text(const ZekEnvRef *ref, int id, const char *where) {
  const LDAPZekEntryPoints *z = zek();
  zek_handle env = ref != nullptr ? __atomic_load_n(&ref->env_handle, __ATOMIC_ACQUIRE) : nullptr;
  if (z == nullptr || env == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: no Zekit environment\n", where);
    return nullptr;
  }
  char *value = nullptr;
  int length = 0;
  zek_status st = z->zek_attribute_get_buffer(env, id, &value, &length);
  if (st != 0 || value == nullptr || length < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: zek_attribute_get_buffer(%d) rc=%d %s\n", where, id, st,
               status_text(st));
    return nullptr;
  }
  // One byte more than the toolkit's length, for the terminating zero; a length of 0 gives an
  // empty string, not null.
  auto *copy = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: out of memory\n", where);
    return nullptr;
  }
  std::memcpy(copy, value, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

// Null or any non-digit is an error and leaves the mode as it was. A number other than 128 or 192
// succeeds but switches suite B off: "256" stores 0, and so does an empty text.
int set_suiteb_mode(const char *text) {
  if (text == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - ldap_ssl_set_suiteb_mode: incorrect suite mode value: null parameter\n");
    return LDAP_PARAM_ERROR;
  }
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      LDAP_TRACE(LDAP_DBG_ERROR, "Error - ldap_ssl_set_suiteb_mode: incorrect suite mode value: %s\n", text);
      return LDAP_PARAM_ERROR;
    }
  }
  int mode = leading_number(text);
  if (mode != 128 && mode != 192) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_set_suiteb_mode: mode %s is not 128 or 192, suite B off\n", text);
    mode = 0;
  }
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_settings.suiteb_mode = mode;
  return 0;
}

}  // namespace

/* ---- the contract ---- */

zek_handle current_env_handle() {
  ZekEnvRef *ref = g_current.load();
  return ref != nullptr ? __atomic_load_n(&ref->env_handle, __ATOMIC_ACQUIRE) : nullptr;
}

// Returns a whole copy taken under the settings lock, so the strings stay valid and consistent
// while setters go on changing the original.
Settings settings() {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  return g_settings;
}

void take_tls12_environment_settings() {
  std::string sigalg = env_text("LDAP_OPT_SSL_EXTN_SIGALG");
  std::string suiteb = env_text("LDAP_OPT_SUITEB_MODE");
  if (!sigalg.empty()) {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    // A signature list that is already set is kept, so the variable only fills a gap. The suite B
    // variable below is applied on each call, over any earlier mode.
    if (!g_settings.have_sigalg) {
      g_settings.have_sigalg = true;
      g_settings.sigalg = sigalg;
    }
  }
  if (!suiteb.empty()) set_suiteb_mode(suiteb.c_str());
}

char *getSSLCipher(const ZekEnvRef *ref) { return copy_env_text(ref, ZEK_CONNECTION_CIPHER, "getSSLCipher"); }
char *getSSLKeydatabase(const ZekEnvRef *ref) { return copy_env_text(ref, ZEK_KEYRING_FILE, "getSSLKeydatabase"); }
char *getSSLClientLabel(const ZekEnvRef *ref) { return copy_env_text(ref, ZEK_KEYRING_LABEL, "getSSLClientLabel"); }

const char *status_text(zek_status status) {
  // The toolkit's texts come through its entry points, so an unloaded toolkit gets a fixed text of
  // its own.
  return toolkit_loaded() ? ldap_zek_strerror(status) : "Zekit not loaded";
}

}  // namespace dz::ssl

using dz::ssl::ZekEnvRef;

extern "C" {

int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout, int *reason) {
  ldap_debug_init();
  LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_client_init: key database %s, password %s, time-out %d\n",
             keyring != nullptr ? keyring : "(default)", keyring_pw != nullptr ? "****" : "(none)", timeout);
  // The mutexes have to exist before the first lock; an entry point of the library may be the
  // first call a program makes.
  ldap_ensure_mutexes();
  ldap_lock_ssl();
  int why = 0;
  int rc;
  try {
    rc = dz::ssl::client_init_locked(keyring, keyring_pw, timeout, &why);
  } catch (const std::bad_alloc &) {
    rc = LDAP_NO_MEMORY;
  }
  ldap_unlock_ssl();
  if (reason != nullptr) *reason = why;
  LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_client_init: rc=%d reason=%d\n", rc, why);
  return rc;
}

// Creates the session and ties it to the current environment. The SSL lock is not held across
// ldap_init, which is fine for the check above it because g_init_count never falls and the current
// reference is no longer replaced once it is non-zero.
LDAP *ldap_ssl_init(const char *host, int port, const char *label) {
  ldap_ensure_mutexes();
  ldap_lock_ssl();
  bool initialised = dz::ssl::g_init_count != 0;
  ldap_unlock_ssl();
  if (!initialised) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - ldap_ssl_init: ldap_ssl_client_init has not succeeded\n");
    return nullptr;
  }
  char *copy = nullptr;
  // The label is copied before the session exists, so a lack of memory leaves no session to undo;
  // if ldap_init fails instead, the copy is freed.
  if (label != nullptr && (copy = ::strdup(label)) == nullptr) return nullptr;
  LDAP *ld = ldap_init(host, port);
  if (ld == nullptr) {
    std::free(copy);
    return nullptr;
  }
  ld->ssl_cert_label = copy;
  ld->ld_ssl_enabled = 1;
  ldap_lock_ssl();
  ZekEnvRef *ref = dz::ssl::g_current.load();
  // Each session counts once; ldap_ssl_env_release has to be called once for the pointer stored in
  // ld_ssl_env_ref.
  if (ref != nullptr) ++ref->ref_count;
  ld->ld_ssl_env_ref = ref;
  ldap_unlock_ssl();
  return ld;
}

void ldap_ssl_env_release(void *env_ref) {
  auto *ref = static_cast<ZekEnvRef *>(env_ref);
  if (ref == nullptr) return;
  ldap_ensure_mutexes();
  ldap_lock_ssl();
  if (ref->ref_count > 0) --ref->ref_count;
  // The current record stays even at a count of 0, because the next ldap_ssl_init will use it.
  // Only a replaced record is freed by its last session. The decision is taken under the lock, and
  // the closing can follow outside it since nobody else refers to the record.
  bool unused = ref->ref_count == 0 && ref != dz::ssl::g_current.load();
  ldap_unlock_ssl();
  if (unused) dz::ssl::freeZekEnvRef(ref);
}

int ldap_ssl_set_fips_mode_np(int on) {
  std::lock_guard<std::mutex> lock(dz::ssl::g_settings_mu);
  if (dz::ssl::g_fips_env != -1) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_set_fips_mode_np: ignoring FIPS mode=%d using env Var mode=%d\n", on,
               dz::ssl::g_fips_env);
    return 0;
  }
  dz::ssl::g_settings.fips = on != 0 ? 1 : 0;
  return 0;
}

int ldap_ssl_set_extn_sigalg(const char *list) {
  if (list == nullptr || *list == '\0') return LDAP_PARAM_ERROR;
  try {
    // The copy is made before the lock and before any field changes, so running out of memory
    // leaves the old list in force. After the swap it holds the old text, which is freed once the
    // lock is released.
    std::string copy = list;
    std::lock_guard<std::mutex> lock(dz::ssl::g_settings_mu);
    dz::ssl::g_settings.have_sigalg = true;
    dz::ssl::g_settings.sigalg.swap(copy);
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  return 0;
}

int ldap_ssl_set_suiteb_mode(const char *mode) { return dz::ssl::set_suiteb_mode(mode); }

}  // extern "C"
