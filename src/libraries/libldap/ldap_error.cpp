// Result-code texts, the per-thread error records of a session, the error
// printer and ldap_result2error.
#include "libldap/ldap_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"

namespace {

// Keeps the last error of each thread on a session and turns result codes into text. Setters find
// or create the calling thread's record in the list at ld_errors and store a code, copied texts or
// an extended error there; getters read the same record back and hand out fresh copies.
// ldap_result2error decodes a server's result message, stores the outcome through ldap_set_lderrno
// and returns it. Functions ending in _direct count no operation of their own, while their public
// counterparts wrap them in ldap_start_operation and ldap_end_operation. Records live until
// ldap_free_thread_errors releases the whole list.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_error.cpp";

// One row of a code-to-text table. The texts are string literals, so callers of the err2string
// functions must not free or change them.
struct CodeText {
  int code;
  const char *text;
};

// Searched from the start; ends with code -1.
const CodeText kErrorTexts[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral returned"},
    {LDAP_ADMIN_LIMIT_EXCEEDED, "Administration limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Critical extension not supported"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality is required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_SORT_CONTROL_MISSING, "Sort control missing"},
    {LDAP_INDEX_RANGE_ERROR, "Index range error"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connection error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More result to return"},
    {LDAP_URL_ERR_NOTLDAP, "URL doesn't begin with ldap://"},
    {LDAP_URL_ERR_NODN, "URL has no DN (required)"},
    {LDAP_URL_ERR_BADSCOPE, "URL scope string is invalid"},
    {LDAP_URL_ERR_MEM, "can't allocate memory space"},
    {LDAP_CLIENT_LOOP, "Client loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
    {LDAP_SSL_ALREADY_INITIALIZED, "ldap_ssl_client_init successfully called previously in this process."},
    {LDAP_SSL_INITIALIZE_FAILED, "SSL initialization call failed"},
    {LDAP_SSL_CLIENT_INIT_NOT_CALLED, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {LDAP_SSL_PARAM_ERROR, "An invalid ssl parameter was previously specified."},
    {LDAP_SSL_HANDSHAKE_FAILED, "Failed to connect to ssl server."},
    {LDAP_SSL_GET_CIPHER_FAILED, "Failed to identify the maximum SSL encryption level for this host."},
    {LDAP_SSL_NOT_AVAILABLE, "The SSL library cannot be loaded."},
    {LDAP_SSL_KEYRING_NOT_FOUND, "SSL Keyring file not found"},
    {LDAP_SSL_PASSWORD_NOT_SPECIFIED, "SSL password not specified"},
    {LDAP_ASSERTION_FAILED, "The assertion filter evalues to false or undefined"},
    {LDAP_NO_EXPLICIT_OWNER, "No explicit owner found"},
    {LDAP_COULD_NOT_LOCK, "Could not obtain lock"},
    {LDAP_DNS_SERVERS_FOUND, "LDAP servers found"},
    {LDAP_DNS_TRUNCATED, "Truncated DNS results"},
    {LDAP_DNS_INVALID_DATA, "Invalid DNS data"},
    {LDAP_DNS_NO_DOMAIN, "Can't resolve system domain or nameserver"},
    {LDAP_DNS_CONF_FILE_ERROR, "DNS Configuration file error"},
    {LDAP_XLATE_E2BIG, "Output buffer overflow"},
    {LDAP_XLATE_EINVAL, "Input buffer truncated"},
    {LDAP_XLATE_EILSEQ, "Unusable input character"},
    {LDAP_XLATE_NO_ENTRY, "No codeset point to map to"},
    {LDAP_REG_FILE_NOT_FOUND, "NT Registry file not found"},
    {LDAP_REG_CANNOT_OPEN, "Cannot open NT Registry"},
    {LDAP_REG_ENTRY_NOT_FOUND, "Cannot find NT Registry entry"},
    {LDAP_CONF_FILE_NOT_OPENED, "Plugin configuration file not opened"},
    {LDAP_PLUGIN_NOT_LOADED, "Plugin library not loaded"},
    {LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, "Plugin function not resolved"},
    {LDAP_PLUGIN_NOT_INITIALIZED, "Plugin library not initialized"},
    {LDAP_PLUGIN_COULD_NOT_BIND, "Plugin function could not bind"},
    {LDAP_GSS_INIT_SEC_CONTEXT_FAILED, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// Two of these texts contain %ld and are returned unformatted; a caller that prints them must
// supply a long, the seconds or the count of logins.
const CodeText kPwdPolicyTexts[] = {
    {LDAP_PWDPOLICY_OK, "Success"},
    {LDAP_PWDPOLICY_WARN_EXPIRING, "Warning, time before expiration is %ld"},
    {LDAP_PWDPOLICY_WARN_GRACE, "Warning, %ld grace logins remain"},
    {LDAP_PWDPOLICY_ERR_EXPIRED, "Error, Password has expired"},
    {LDAP_PWDPOLICY_ERR_LOCKED, "Error, Account is locked"},
    {LDAP_PWDPOLICY_ERR_MUST_CHANGE, "Error, Password must be changed after reset"},
    {LDAP_PWDPOLICY_ERR_NO_MODIFY, "Error, Password may not be modified"},
    {LDAP_PWDPOLICY_ERR_NEED_OLD, "Error, Must supply old password"},
    {LDAP_PWDPOLICY_ERR_BAD_SYNTAX, "Error, Invalid password syntax"},
    {LDAP_PWDPOLICY_ERR_TOO_SHORT, "Error, Password too short"},
    {LDAP_PWDPOLICY_ERR_TOO_YOUNG, "Error, Password too young"},
    {LDAP_PWDPOLICY_ERR_IN_HISTORY, "Error, Password in History"},
    {LDAP_PWDPOLICY_ERR_NO_LOGIN, "Error, Not permitted to login"},
    {LDAP_PWDPOLICY_ERR_ACCOUNT_EXPIRED, "Error, Account has expired"},
    {-1, nullptr},
};

// Linear search in which the first matching row wins. The row with code -1 stops the loop before
// it is compared, so asking for -1 gives "Unknown error" and never the null text. A table without
// that last row would be read past its end.
const char *lookup(const CodeText *table, int code) {
  for (const CodeText *e = table; e->code != -1; e++)
    if (e->code == code) return e->text;
  return "Unknown error";
}

// Tested before the record list is touched. When the bit is missing, setters give LDAP_LOCAL_ERROR
// and getters report 0, as if no error had been stored.
bool has_error_lock(const LDAP *ld) { return (ld->ld_locks_made & LDAP_LOCK_ERROR) != 0; }

// A session's error records are only ever added, at the head of the list
// and under ld_error_lock, and are freed only with the session; each is
// read and written by its own thread alone. So a thread finds its record,
// and uses it, without the lock: the lock orders only the additions.
std::atomic_ref<LDAPThreadError *> record_list(LDAP *ld) { return std::atomic_ref<LDAPThreadError *>(ld->ld_errors); }

// Thread self's record, or NULL when it has none yet.
LDAPThreadError *find_record(LDAP *ld, uint32_t self) {
  // The acquire load pairs with the release store in add_record: a thread that sees a new head
  // also sees its te_thread and te_next filled in. The links themselves can be read plainly
  // because they don't change once the record is published.
  for (LDAPThreadError *e = record_list(ld).load(std::memory_order_acquire); e != nullptr; e = e->te_next)
    if (e->te_thread == self) return e;
  return nullptr;
}

// Adds thread self's record at the head of the list; NULL when memory is
// short. Caller holds ld_error_lock.
LDAPThreadError *add_record(LDAP *ld, uint32_t self) {
  // calloc leaves the codes at 0 and both texts null, so a record made by the extended-error
  // setter reads as success, and replace_text finds nothing to free.
  auto *e = static_cast<LDAPThreadError *>(calloc(1, sizeof(LDAPThreadError)));
  if (e == nullptr) return nullptr;
  e->te_thread = self;
  // A relaxed load is enough here, since additions are ordered by the lock the caller holds. The
  // link must be set before the store below, or a reader could reach the new head and lose the
  // rest of the list.
  e->te_next = record_list(ld).load(std::memory_order_relaxed);
  record_list(ld).store(e, std::memory_order_release);
  return e;
}

// Thread self's record, made on first need; NULL when memory is short.
// *rc says why: LDAP_COULD_NOT_LOCK or LDAP_NO_MEMORY.
LDAPThreadError *own_record(LDAP *ld, uint32_t self, int *rc) {
  if (LDAPThreadError *e = find_record(ld, self)) return e;
  // No second search is needed after taking the lock: only thread self adds a record for self, so
  // none can have appeared since find_record returned null. Other threads may have added theirs,
  // which is why add_record reads the head again.
  LDAP_MUTEX_GUARD(guard, &ld->ld_error_lock);
  if (!guard.locked()) {
    *rc = LDAP_COULD_NOT_LOCK;
    return nullptr;
  }
  LDAPThreadError *e = add_record(ld, self);
  if (e == nullptr) *rc = LDAP_NO_MEMORY;
  return e;
}

// The one place that forms the key stored in te_thread; lookups and additions must both use it, or
// a thread would not find its own record.
uint32_t self_id() { return static_cast<uint32_t>(dz::pt::current_thread()); }

// Copies text into *out; false only when text is set and the copy fails.
// Most records are set to success without texts, many times per operation:
// those calls allocate and free nothing.
bool copy_text(const char *text, char **out) {
  if (text == nullptr) {
    *out = nullptr;
    return true;
  }
  *out = ldap_strdup(text);
  return *out != nullptr;
}

// Takes ownership of text, which must be malloc'd or null, and frees what the slot held before.
void replace_text(char **slot, char *text) {
  if (*slot != nullptr) free(*slot);
  *slot = text;
}

}  // namespace

extern "C" {

const char *ldap_err2string(int err) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_err2string: err(%d)\n", err);
  return lookup(kErrorTexts, err);
}

const char *ldap_pwdpolicy_err2string(int err) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_pwdpolicy_err2string\n");
  return lookup(kPwdPolicyTexts, err);
}

// Checks the session without starting an operation, so it can be called from within one, as
// ldap_result2error_direct does. It leaves te_ext_error as it was.
int ldap_set_lderrno(LDAP *ld, int err, const char *matched, const char *errmsg) {
  if (!ldap_validate_ld(ld)) return LDAP_PARAM_ERROR;
  if (!has_error_lock(ld)) return LDAP_LOCAL_ERROR;
  char *matched_copy = nullptr;
  char *text_copy = nullptr;
  // Both copies are made before the record is touched, so a shortage of memory leaves the old
  // error whole. It also lets matched or errmsg point at the record's own texts, which are freed
  // only further down. If the second copy fails, the first is released here; a pointer still null
  // is harmless to free.
  if (!copy_text(matched, &matched_copy) || !copy_text(errmsg, &text_copy)) {
    free(matched_copy);
    free(text_copy);
    return LDAP_NO_MEMORY;
  }
  int rc = LDAP_SUCCESS;
  LDAPThreadError *e = own_record(ld, self_id(), &rc);
  if (e == nullptr) {
    free(matched_copy);
    free(text_copy);
    return rc;
  }
  // From here the record owns both copies. A null copy clears the old text, so a text from an
  // earlier error can't remain beside the new code.
  replace_text(&e->te_matched, matched_copy);
  replace_text(&e->te_text, text_copy);
  e->te_code = err;
  return LDAP_SUCCESS;
}

// code must not be null. The copies handed out belong to the caller, who frees them; the record
// keeps its own.
int ldap_get_error_state(LDAP *ld, int *code, char **matched, char **text) {
  *code = 0;
  if (matched) *matched = nullptr;
  if (text) *text = nullptr;
  if (!has_error_lock(ld)) return LDAP_SUCCESS;
  int rc = LDAP_SUCCESS;
  if (LDAPThreadError *e = find_record(ld, self_id())) {
    *code = e->te_code;
    // A text is copied only when the caller passed a place for it. With both places null, nothing
    // is allocated and this step can't fail.
    if ((matched && !copy_text(e->te_matched, matched)) || (text && !copy_text(e->te_text, text)))
      rc = LDAP_NO_MEMORY;
  }
  // Gives back both texts or neither: if matched was copied and text failed, matched is freed and
  // set to null. *code keeps the value read from the record even then.
  if (rc != LDAP_SUCCESS) {
    if (matched) {
      free(*matched);
      *matched = nullptr;
    }
    if (text) {
      free(*text);
      *text = nullptr;
    }
  }
  return rc;
}

int ldap_get_lderrno_direct(LDAP *ld) {
  int code = 0;
  int rc = ldap_get_error_state(ld, &code, nullptr, nullptr);
  return rc == LDAP_COULD_NOT_LOCK ? rc : code;
}

int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg) {
  // Cleared before the operation starts, because the -1 return below comes before
  // ldap_get_error_state could do it. The caller can then free both on every path.
  if (matched) *matched = nullptr;
  if (errmsg) *errmsg = nullptr;
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return -1;
  int code = 0;
  int rc = ldap_get_error_state(ld, &code, matched, errmsg);
  ldap_end_operation(ld);
  // When the copies fail, the caller gets LDAP_NO_MEMORY in place of the stored code.
  return rc == LDAP_SUCCESS ? code : rc;
}

// Changes only te_ext_error; the code and texts set by ldap_set_lderrno stay. If this is the
// thread's first error on ld, the record is created here.
int ldap_set_ext_error_direct(LDAP *ld, int err) {
  if (!has_error_lock(ld)) return LDAP_LOCAL_ERROR;
  int rc = LDAP_SUCCESS;
  LDAPThreadError *e = own_record(ld, self_id(), &rc);
  if (e == nullptr) return rc;
  e->te_ext_error = err;
  return LDAP_SUCCESS;
}

int ldap_get_ext_error_direct(LDAP *ld) {
  if (!has_error_lock(ld)) return 0;
  LDAPThreadError *e = find_record(ld, self_id());
  // 0 stands both for a thread without a record and for one whose extended error was never set.
  return e != nullptr ? e->te_ext_error : 0;
}

int ldap_set_ext_error(LDAP *ld, int err) {
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldap_set_ext_error_direct(ld, err);
  ldap_end_operation(ld);
  return rc;
}

int ldap_get_ext_error(LDAP *ld) {
  // Here -1 means the operation could not be started; it isn't read from the record.
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return -1;
  int err = ldap_get_ext_error_direct(ld);
  ldap_end_operation(ld);
  return err;
}

// Runs without the lock, so no other thread may still be using ld's records. Each link is read
// before its record is freed, and the head is reset so that a second call finds an empty list.
void ldap_free_thread_errors(LDAP *ld) {
  LDAPThreadError *e = ld->ld_errors;
  while (e != nullptr) {
    LDAPThreadError *next = e->te_next;
    free(e->te_matched);
    free(e->te_text);
    free(e);
    e = next;
  }
  ld->ld_errors = nullptr;
}

void ldap_perror(LDAP *ld, const char *prefix) {
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return;
  // A null prefix prints as an empty one, giving for example ": Success".
  if (prefix == nullptr) prefix = "";
  int code = 0;
  char *matched = nullptr;
  char *text = nullptr;
  // The return code isn't needed: if copying the texts fails, code is still set and both texts are
  // null, so just the first line is printed.
  ldap_get_error_state(ld, &code, &matched, &text);
  fprintf(stderr, "%s: %s\n", prefix, ldap_err2string(code));
  if (matched != nullptr && *matched != '\0') fprintf(stderr, "%s: matched: %s\n", prefix, matched);
  if (text != nullptr && *text != '\0') fprintf(stderr, "%s: additional info: %s\n", prefix, text);
  free(matched);
  free(text);
  fflush(stderr);
  ldap_end_operation(ld);
}

int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit) {
  // Clears the code and texts left by an earlier call before this message is examined.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  // The result code is taken from the last message of the chain: for entry, entry, result it is
  // the third one that gets decoded.
  LDAPMessage *last = ldap_chain_last(res);
  int answer;
  // A chain that ends in an entry or a reference has no result to decode, so it counts as a bad
  // parameter.
  if (last->msg_type == LDAP_RES_SEARCH_ENTRY || last->msg_type == LDAP_RES_SEARCH_REFERENCE) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
    answer = LDAP_PARAM_ERROR;
  } else {
    BerElement view;
    ber_int_t code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    // The steps depend on this order: the scan needs a view, and code means something only after a
    // successful scan. A server code of 32 passes and is returned as it is; a code of -1 decodes
    // but fails the range check and becomes LDAP_DECODING_ERROR.
    bool ok = ldap_msg_view(last, &view) && fber_scanf(&view, "{iaa}", &code, &matched, &text) != LBER_ERROR &&
              ldap_result_code_valid(code);
    answer = ok ? code : LDAP_DECODING_ERROR;
    // ldap_set_lderrno makes its own copies, so the scanned strings are still owned here and are
    // freed right after. Either may be null if the scan did not get that far.
    ldap_set_lderrno(ld, answer, matched, text);
    free(matched);
    free(text);
  }
  // Released last because last belongs to this chain. The head is passed, not last, and this
  // happens whether or not decoding succeeded.
  if (freeit) ldap_msgfree_direct(res);
  return answer;
}

int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_result2error: ld(%p) res(%p) freeit(%d)\n", static_cast<void *>(ld),
             static_cast<void *>(res), freeit);
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  int answer;
  if (res != nullptr) {
    // A message that fails validation is not freed, even when freeit is set.
    answer = ldap_validate_msg(res) ? ldap_result2error_direct(ld, res, freeit) : LDAP_PARAM_ERROR;
  } else {
    answer = ldap_get_lderrno_direct(ld);
    // With no message the answer is the thread's stored error. A stored 0 would look like a
    // successful result although none was given, so it is turned into LDAP_PARAM_ERROR.
    if (answer == 0) answer = LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_DBG_API, "ldap_result2error:  errno=%d\n", answer);
  }
  ldap_end_operation(ld);
  return answer;
}

}  // extern "C"
