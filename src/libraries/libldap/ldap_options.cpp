// Session options: ldap_set_option, ldap_get_option and the process default
// handle.
#include "libldap/ldap_options.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "liblber/sockbuf.h"
#include "libldap/ldap_conn_walk.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_lock.h"

namespace {

// Reads and writes session settings by option number. The exported calls replace a null session by
// one lazily made default handle, take ld_lock, and pass the request to one switch for setting and
// another for getting. The helpers around the switches check ranges and copy text, controls and
// time-outs, so that session and caller do not share that memory. The outcome is recorded as the
// session error only after ld_lock is released.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_options.cpp";
constexpr char kVlvFeature[] = "VIRTUAL_LIST_VIEW";
constexpr int kVlvFeatureVersion = 1000;
constexpr int kMaxSslTimeout = 86400;
constexpr uint32_t kDebugMaskLimit = 0x10000;

// Stored only under the global lock but read without it, which is why the first load uses acquire
// ordering.
std::atomic<LDAP *> g_default_handle{nullptr};

LDAP *make_default_handle() {
  // The zeroed memory supplies every default that is 0 or null; only the others are filled in
  // below.
  auto *ld = static_cast<LDAP *>(calloc(1, sizeof(LDAP)));
  if (ld == nullptr) return nullptr;
  std::memcpy(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, LDAP_EYECATCHER_LEN);
  ld->ld_version = LDAP_VERSION3;
  ld->ld_options = LDAP_BITOPT_REFERRALS;
  ld->ld_refhoplimit = LDAP_DEFAULT_REFHOPLIMIT;
  int rc = LDAP_MUTEX_INIT(&ld->ld_lock);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ld_set_global_default: pthread_mutex_init failed, errno %d\n", rc);
    free(ld);
    return nullptr;
  }
  // These bits tell which mutexes really exist. ld_lock is required, while a failure to make
  // ld_error_lock is tolerated and just leaves its bit clear.
  ld->ld_locks_made = LDAP_LOCK_LD;
  // Options record their outcome as the caller's error, here as anywhere.
  if (LDAP_MUTEX_INIT(&ld->ld_error_lock) == 0) ld->ld_locks_made |= LDAP_LOCK_ERROR;
  return ld;
}

// Numeric options of a version 3 session come by address; of a version 2
// session as the value itself. The protocol version always by address.
bool passed_by_address(int option, int version) {
  if (option == LDAP_OPT_PROTOCOL_VERSION) return true;
  if (version != LDAP_VERSION3) return false;
  switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_OPT54:
      return true;
    // LDAP_OPT_REFERRALS, LDAP_OPT_OPT52 and LDAP_OPT_UTF8_IO end here: set_locked takes them as
    // the value itself in either version.
    default:
      return false;
  }
}

// The integer an option is set to; false for a null address.
bool read_int(const void *in, bool by_address, int *out) {
  // The pointer's own bits are the number: an argument of (void *)30 reads as 30, and null is a
  // legal 0 rather than an error.
  if (!by_address) {
    *out = static_cast<int>(reinterpret_cast<intptr_t>(in));
    return true;
  }
  if (in == nullptr) return false;
  *out = *static_cast<const int *>(in);
  return true;
}

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

int set_flag(LDAP *ld, unsigned char bit, int v) {
  // Anything but 0 and 1 is refused before ld_options is touched, and the other bits keep their
  // state.
  if (v != 0 && v != 1) return LDAP_PARAM_ERROR;
  if (v)
    ld->ld_options |= bit;
  else
    ld->ld_options &= static_cast<unsigned char>(~bit);
  return LDAP_SUCCESS;
}

// Replaces a text field with a copy; NULL clears it.
int set_text(char **field, const char *text) {
  char *copy = nullptr;
  // The copy is made before the old text is freed, so running out of memory leaves the previous
  // setting in place.
  if (text != nullptr && (copy = strdup(text)) == nullptr) return LDAP_NO_MEMORY;
  free(*field);
  *field = copy;
  return LDAP_SUCCESS;
}

// Replaces a stored control list by a copy of the given one. A refusal for a critical control
// comes before the old list is freed and so changes nothing.
int set_controls(LDAPControl ***field, LDAPControl **list, bool refuse_critical) {
  if (refuse_critical && ldap_has_critical_control(list)) return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  // The old list goes before the copy is made, and the field is nulled so that it cannot point at
  // freed memory if copying fails.
  ldap_control_free(*field);
  *field = nullptr;
  return ldap_copy_controls(field, list);
}

// A null argument removes the time-out. The old value is freed first, so after a failed allocation
// the session has no time-out of its own.
int set_connect_timeout(LDAP *ld, const struct timeval *tv) {
  free(ld->ld_conn_timeout);
  ld->ld_conn_timeout = nullptr;
  if (tv == nullptr) return LDAP_SUCCESS;
  ld->ld_conn_timeout = static_cast<struct timeval *>(malloc(sizeof *tv));
  if (ld->ld_conn_timeout == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_set_option_direct: Memory error!!!\n");
    return LDAP_NO_MEMORY;
  }
  *ld->ld_conn_timeout = *tv;
  return LDAP_SUCCESS;
}

// An integer option with its limits, passed by the session's rule.
int set_int(const void *in, bool by_address, int lo, int hi, int *field) {
  int v;
  // The order matters: v is only set once read_int succeeds, and the range test is skipped
  // otherwise. The field is written after both checks pass.
  if (!read_int(in, by_address, &v) || !in_range(v, lo, hi)) return LDAP_PARAM_ERROR;
  *field = v;
  return LDAP_SUCCESS;
}

// Runs with ld_lock held by ldap_set_option_direct. How a number is read depends on the protocol
// version in force before this call.
int set_locked(LDAP *ld, int option, const void *in) {
  const bool addr = passed_by_address(option, ld->ld_version);
  const int big = 0x7FFFFFFF;
  int v = 0;
  switch (option) {
    case LDAP_OPT_SIZELIMIT:
      return set_int(in, addr, 0, big, &ld->ld_sizelimit);
    case LDAP_OPT_TIMELIMIT:
      return set_int(in, addr, 0, big, &ld->ld_timelimit);
    case LDAP_OPT_REFERRALS:
      // Taken by value in both versions, so a null argument means 0 and turns referrals off.
      return set_flag(ld, LDAP_BITOPT_REFERRALS, static_cast<int>(reinterpret_cast<intptr_t>(in)));
    case LDAP_OPT_DEREF:
      return set_int(in, addr, LDAP_DEREF_NEVER, LDAP_DEREF_ALWAYS, &ld->ld_deref);
    case LDAP_OPT_RESTART:
      if (!read_int(in, addr, &v)) return LDAP_PARAM_ERROR;
      return set_flag(ld, LDAP_BITOPT_RESTART, v);
    case LDAP_OPT_REFHOPLIMIT:
    // Two option numbers share one field, so setting either changes what both report.
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
      return set_int(in, addr, 0, big, &ld->ld_refhoplimit);
    case LDAP_OPT_DEBUG:
      // The unsigned comparison covers both ends: 0xFFFF passes, 0x10000 fails, and -1 becomes
      // 0xFFFFFFFF and fails too.
      if (!read_int(in, addr, &v) || static_cast<uint32_t>(v) >= kDebugMaskLimit) return LDAP_PARAM_ERROR;
      // The mask goes to the debug library and is not kept in the session.
      ldap_debug_set_mask(static_cast<uint32_t>(v));
      return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CIPHER:
      // No text keeps the list in force; there must be one.
      if (in == nullptr) return ld->ld_ssl_cipher != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
      return set_text(&ld->ld_ssl_cipher, static_cast<const char *>(in));
    case LDAP_OPT_SSL_TIMEOUT:
      return set_int(in, addr, 0, kMaxSslTimeout, &ld->ld_ssl_timeout);
    case LDAP_OPT_REBIND_FN:
      // The function pointer itself is stored, and null clears it.
      ld->ld_rebind_proc = reinterpret_cast<LDAP_REBIND_PROC *>(const_cast<void *>(in));
      return LDAP_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
      // A new version also changes how later numbers are read: under LDAP_VERSION3 a size limit of
      // 50 comes as a pointer to 50, under LDAP_VERSION2 as the value 50 itself.
      return set_int(in, true, LDAP_VERSION2, LDAP_VERSION3, &ld->ld_version);
    case LDAP_OPT_SERVER_CONTROLS:
      return set_controls(&ld->ld_sctrls, static_cast<LDAPControl **>(const_cast<void *>(in)), false);
    case LDAP_OPT_CLIENT_CONTROLS:
      // Only client controls are checked for criticality; server controls are stored whatever
      // theirs is.
      return set_controls(&ld->ld_cctrls, static_cast<LDAPControl **>(const_cast<void *>(in)), true);
    case LDAP_OPT_OPT52:
      return set_int(in, false, 0, 1, &ld->ld_opt52);
    case LDAP_OPT_OPT54:
      return set_int(in, addr, 2, 3, &ld->ld_opt54);
    case LDAP_OPT_CONNECT_TIMEOUT:
      return set_connect_timeout(ld, static_cast<const struct timeval *>(in));
    case LDAP_OPT_SSL_PROTOCOL:
      return set_text(&ld->ld_ssl_protocol, static_cast<const char *>(in));
    case LDAP_OPT_SSL_CIPHER_EX:
      return set_text(&ld->ld_ssl_cipher_ex, static_cast<const char *>(in));
    case LDAP_OPT_UTF8_IO:
      return set_int(in, false, 0, 1, &ld->ld_utf8);
    default:
      return LDAP_PARAM_ERROR;  // unknown, or readable only
  }
}

// A copy of a text option; LDAP_PARAM_ERROR when it is not set.
int get_text_copy(const char *text, void *out) {
  // On failure the output is not written. On success the caller owns the copy.
  if (text == nullptr) return LDAP_PARAM_ERROR;
  char *copy = strdup(text);
  if (copy == nullptr) return LDAP_NO_MEMORY;
  *static_cast<char **>(out) = copy;
  return LDAP_SUCCESS;
}

int get_api_info(LDAPAPIInfo *info) {
  // The caller states which structure version it was built for. On a mismatch the supported
  // version is written back and the call fails, so the caller can see what is expected.
  if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
    info->ldapai_info_version = LDAP_API_INFO_VERSION;
    return LDAP_PARAM_ERROR;
  }
  info->ldapai_api_version = LDAP_API_VERSION;
  info->ldapai_protocol_version = LDAP_VERSION3;
  info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
  info->ldapai_vendor_name = nullptr;
  // One slot for the feature name and one that stays null to end the list.
  info->ldapai_extensions = static_cast<char **>(calloc(2, sizeof(char *)));
  if (info->ldapai_extensions == nullptr) return LDAP_NO_MEMORY;
  info->ldapai_extensions[0] = strdup(kVlvFeature);
  if (info->ldapai_extensions[0] == nullptr) {
    free(info->ldapai_extensions);
    info->ldapai_extensions = nullptr;
    return LDAP_NO_MEMORY;
  }
  // Set last, so a call that ran out of memory leaves the name null. The name is not copied,
  // whereas the extension list and its string are allocated for the caller.
  info->ldapai_vendor_name = const_cast<char *>(LDAP_VENDOR_NAME);
  return LDAP_SUCCESS;
}

// Uses the same version check as get_api_info. An unknown or null name is no error: it succeeds
// with version 0, while VIRTUAL_LIST_VIEW gives 1000.
int get_feature_info(LDAPAPIFeatureInfo *info) {
  if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
    info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    return LDAP_PARAM_ERROR;
  }
  bool vlv = info->ldapaif_name != nullptr && std::strcmp(info->ldapaif_name, kVlvFeature) == 0;
  info->ldapaif_version = vlv ? kVlvFeatureVersion : 0;
  return LDAP_SUCCESS;
}

// A missing connection counts as not secure, so callers can pass the result of a lookup unchecked.
bool has_secure_socket(const LDAPConn *lc) {
  return lc != nullptr && fber_sockbuf_is_secure(&lc->lconn_sb);
}

int get_conn_host(LDAP *ld, void *out) {
  LDAPConn *lc = get_default_connection(ld);
  // ld_defhost is used only when there is no connection at all. If the chosen name is null, the
  // call succeeds with a null text, unlike get_text_copy.
  const char *host = lc != nullptr ? lc->lconn_host : ld->ld_defhost;
  char *copy = nullptr;
  if (host != nullptr && (copy = strdup(host)) == nullptr) return LDAP_NO_MEMORY;
  *static_cast<char **>(out) = copy;
  return LDAP_SUCCESS;
}

// Gives the caller an allocated copy, or null with success when no time-out is set.
int get_connect_timeout(LDAP *ld, void *out) {
  struct timeval *copy = nullptr;
  if (ld->ld_conn_timeout != nullptr) {
    copy = static_cast<struct timeval *>(malloc(sizeof *copy));
    if (copy == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_get_option_direct: Memory error!!!\n");
      return LDAP_NO_MEMORY;
    }
    *copy = *ld->ld_conn_timeout;
  }
  *static_cast<struct timeval **>(out) = copy;
  return LDAP_SUCCESS;
}

int get_connect_attempts(LDAP *ld, void *out) {
  char *text = nullptr;
  // No recorded walk gives a null text with success; a recorded walk whose text cannot be made is
  // a memory error.
  if (ld->ld_last_walk != nullptr && (text = ldap_conn_walk_text(ld->ld_last_walk)) == nullptr)
    return LDAP_NO_MEMORY;
  *static_cast<char **>(out) = text;
  return LDAP_SUCCESS;
}

int put_int(void *out, int v) {
  *static_cast<int *>(out) = v;
  return LDAP_SUCCESS;
}

// Runs under ld_lock like set_locked. The option number alone decides what type out must point to,
// such as int, char * or a control list, and nothing here can check it.
int get_locked(LDAP *ld, int option, void *out) {
  switch (option) {
    case LDAP_OPT_SIZELIMIT:
      return put_int(out, ld->ld_sizelimit);
    case LDAP_OPT_TIMELIMIT:
      return put_int(out, ld->ld_timelimit);
    case LDAP_OPT_REFERRALS:
      return put_int(out, (ld->ld_options & LDAP_BITOPT_REFERRALS) ? 1 : 0);
    case LDAP_OPT_DEREF:
      return put_int(out, ld->ld_deref);
    case LDAP_OPT_RESTART:
      return put_int(out, (ld->ld_options & LDAP_BITOPT_RESTART) ? 1 : 0);
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
      return put_int(out, ld->ld_refhoplimit);
    case LDAP_OPT_DEBUG:
      return put_int(out, static_cast<int>(ldap_debug_get_mask()));
    case LDAP_OPT_SSL_CIPHER:
      return get_text_copy(ld->ld_ssl_cipher, out);
    case LDAP_OPT_SSL_TIMEOUT:
      return put_int(out, ld->ld_ssl_timeout);
    case LDAP_OPT_REBIND_FN:
      *static_cast<LDAP_REBIND_PROC **>(out) = ld->ld_rebind_proc;
      return LDAP_SUCCESS;
    case LDAP_OPT_SSL:
    case LDAP_OPT_NOT_SSL:
      // Without a secure socket the caller's value stays as it was.
      if (has_secure_socket(get_default_connection(ld))) {
        // Both options report the same state in opposite senses. With SSL enabled, LDAP_OPT_SSL
        // gives 1 and LDAP_OPT_NOT_SSL gives 0; otherwise the two answers swap.
        bool ssl = ld->ld_ssl_enabled == 1;
        put_int(out, (option == LDAP_OPT_SSL) == ssl ? 1 : 0);
      }
      return LDAP_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
      return put_int(out, ld->ld_version);
    case LDAP_OPT_SERVER_CONTROLS:
      return ldap_copy_controls(static_cast<LDAPControl ***>(out), ld->ld_sctrls);
    case LDAP_OPT_CLIENT_CONTROLS:
      return ldap_copy_controls(static_cast<LDAPControl ***>(out), ld->ld_cctrls);
    case LDAP_OPT_API_INFO:
      return get_api_info(static_cast<LDAPAPIInfo *>(out));
    case LDAP_OPT_API_FEATURE_INFO:
      return get_feature_info(static_cast<LDAPAPIFeatureInfo *>(out));
    case LDAP_OPT_HOST_NAME:
      return get_conn_host(ld, out);
    case LDAP_OPT_ERROR_NUMBER:
      return put_int(out, ldap_get_lderrno_direct(ld));
    case LDAP_OPT_ERROR_STRING: {
      int code;
      // The code is only received because the call returns it along with the text; the caller
      // asked for the text alone.
      return ldap_get_error_state(ld, &code, nullptr, static_cast<char **>(out));
    }
    case LDAP_OPT_EXT_ERROR:
      return put_int(out, ldap_get_ext_error_direct(ld));
    case LDAP_OPT_OPT52:
      return put_int(out, ld->ld_opt52);
    case LDAP_OPT_OPT54:
      return put_int(out, ld->ld_opt54);
    case LDAP_OPT_OPT55:
      return put_int(out, ld->ld_opt55);
    case LDAP_OPT_SSL_CERT_ELEMENT_673:
    case LDAP_OPT_SSL_CERT_ELEMENT_610:
    case LDAP_OPT_SSL_ENV_CIPHER:
    case LDAP_OPT_SSL_ENV_KEYRING:
    case LDAP_OPT_SSL_ENV_CERT_LABEL:
    case LDAP_OPT_SSL_NEGOTIATED_PROTOCOL:
    case LDAP_OPT_SSL_NEGOTIATED_CIPHER:
      return dz::ldap_ssl_get_session_option(ld, option, out);
    case LDAP_OPT_SSL_IN_USE:
      // Only a 1 is ever written. Without a secure socket the output keeps its old value, so the
      // caller has to preset it to tell the cases apart.
      if (has_secure_socket(ld->ld_defconn)) put_int(out, 1);
      return LDAP_SUCCESS;
    case LDAP_OPT_CONNECT_TIMEOUT:
      return get_connect_timeout(ld, out);
    case LDAP_OPT_SSL_CIPHER_EX:
      return get_text_copy(ld->ld_ssl_cipher_ex, out);
    case LDAP_OPT_UTF8_IO:
      return put_int(out, ld->ld_utf8);
    case LDAP_OPT_CONNECT_ATTEMPTS:
      return get_connect_attempts(ld, out);
    default:
      return LDAP_PARAM_ERROR;  // unknown, or writable only (152)
  }
}

LDAP *target_of(LDAP *ld) { return ld != nullptr ? ld : ldap_default_handle(); }

}  // namespace

extern "C" {

LDAP *ldap_default_handle(void) {
  LDAP *ld = g_default_handle.load(std::memory_order_acquire);
  if (ld != nullptr) return ld;
  ldap_lock_global();
  // Another thread may have made the handle between the first load and the lock. Relaxed ordering
  // is enough here because the lock already orders the two threads.
  ld = g_default_handle.load(std::memory_order_relaxed);
  if (ld == nullptr) {
    ld = make_default_handle();
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees the filled fields. After a failed build null is stored and the next call tries again.
    g_default_handle.store(ld, std::memory_order_release);
  }
  ldap_unlock_global();
  return ld;
}

int ldap_set_option_direct(LDAP *ld, int option, const void *invalue) {
  LDAP *target = target_of(ld);
  if (target == nullptr) return LDAP_NO_MEMORY;
  LDAP_MUTEX_GUARD(guard, &target->ld_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(target, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  int rc = set_locked(target, option, invalue);
  guard.unlock();
  // Success is recorded too, so each completed set replaces the earlier session error.
  ldap_set_lderrno(target, rc, nullptr, nullptr);
  return rc;
}

int ldap_get_option_direct(LDAP *ld, int option, void *outvalue) {
  // Checked before the target is looked up, so a bad call neither creates the default handle nor
  // changes a session error.
  if (outvalue == nullptr) return LDAP_PARAM_ERROR;
  LDAP *target = target_of(ld);
  if (target == nullptr) return LDAP_NO_MEMORY;
  LDAP_MUTEX_GUARD(guard, &target->ld_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(target, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  int rc = get_locked(target, option, outvalue);
  guard.unlock();
  // Only failures are recorded. Recording success as well would wipe the error that a caller reads
  // through LDAP_OPT_ERROR_NUMBER, and a following read of the text would find nothing.
  if (rc != LDAP_SUCCESS) ldap_set_lderrno(target, rc, nullptr, nullptr);
  return rc;
}

int ldap_set_option(LDAP *ld, int option, const void *invalue) {
  // The default handle is used without being counted as in operation.
  if (ld == nullptr) return ldap_set_option_direct(nullptr, option, invalue);
  int rc = ldap_start_operation(ld);
  // The operation did not start, so ldap_end_operation must not be called on this path.
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldap_set_option_direct(ld, option, invalue);
  ldap_end_operation(ld);
  return rc;
}

int ldap_get_option(LDAP *ld, int option, void *outvalue) {
  if (outvalue == nullptr) return LDAP_PARAM_ERROR;
  if (ld == nullptr) return ldap_get_option_direct(nullptr, option, outvalue);
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldap_get_option_direct(ld, option, outvalue);
  ldap_end_operation(ld);
  return rc;
}

}  // extern "C"
