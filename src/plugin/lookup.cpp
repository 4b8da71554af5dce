// Finding entries and attributes in the directory.
#include "plugin/lookup.h"

#include <cstring>
#include <string>
#include <string_view>

#include "didizuvo/kvo_auth_plugin.h"
#include "liblber/ber_password_attrs.h"
#include "libldap/ldap_filter.h"
#include "plugin/account_state.h"
#include "plugin/filter.h"
#include "plugin/ldap_holders.h"
#include "plugin/messages.h"
#include "plugin/session.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

namespace {

// Applies to the finished filter in kvoldapFindAttrib, where an escaped character already counts
// as three.
constexpr size_t kMaxFilter = 2047;

bool missing(const char *text) { return text == nullptr || *text == '\0'; }
bool debug_on() { return kvoldapGlobalConfig().debug == 1; }

std::string class_filter(const char *objectclass) {
  return std::string("(objectClass=") + objectclass + ")";
}

// (&(objectClass=C)(A=V)) with V written as an assertion value.
std::string item_filter(const char *objectclass, std::string_view attr, std::string_view value) {
  // Class person, attribute uid and value a*b give (&(objectClass=person)(uid=a\2ab)). Only the
  // value is escaped; class and attribute go in as they are, so they must already be valid filter
  // text.
  std::string filter = "(&" + class_filter(objectclass) + "(";
  filter.append(attr);
  filter += '=';
  filter += kvoldapAssertionValue(value);
  filter += "))";
  return filter;
}

// ---- kvoldapFindAttrib ----

void log_ldap_failure(LDAP *ld) {
  // The code is read from the session, so this must run before another LDAP call on ld replaces
  // it.
  int err = ldap_get_lderrno(ld, nullptr, nullptr);
  kvoldapLogf(KVO_AUTH_LOG_ERROR, "kvoldapFindAttrib: unexpected LDAP rc=%d (%s)%s", err,
              ldap_err2string(err), kvoldapTriedLine(ld, err).c_str());
}

// The referral URLs of a result chain, separated by blanks.
std::string referral_urls(LDAP *ld, LDAPMessage *chain) {
  std::string urls;
  for (LDAPMessage *m = ldap_first_message(ld, chain); m != nullptr; m = ldap_next_message(ld, m)) {
    // Entries and references in the chain are skipped; the referral list is read from the search's
    // final result message.
    if (ldap_msgtype(m) != LDAP_RES_SEARCH_RESULT) continue;
    char **refs = nullptr;
    // The last argument, 0, keeps the message alive: the chain still belongs to the caller, who
    // counts its entries afterwards.
    if (ldap_parse_result(ld, m, nullptr, nullptr, nullptr, &refs, nullptr, 0) != LDAP_SUCCESS) continue;
    for (int i = 0; refs != nullptr && refs[i] != nullptr; i++) {
      if (!urls.empty()) urls += ' ';
      urls += refs[i];
    }
    ldap_value_free(refs);
  }
  return urls;
}

// 0 to go on with the entries, else the final result.
int search_result(LDAP *ld, int rc, LDAPMessage *chain, const std::string &filter) {
  if (rc == LDAP_SUCCESS) return 0;
  // A base that does not exist is an ordinary miss and is not logged.
  if (rc == LDAP_NO_SUCH_OBJECT) return kKvoldapNoEntry;
  if (rc == LDAP_REFERRAL) {
    // A referral not followed names where the entries are.
    kvoldapLogf(KVO_AUTH_LOG_REFERRAL,
                "kvoldapFindAttrib:\nldap_search_s chased referral rc=%d (%s)\nfilter=%s\nreferrals=%s", rc,
                ldap_err2string(rc), ldap_filter_for_trace(filter).c_str(), referral_urls(ld, chain).c_str());
    // Entries that came with the referral still count. If there are none, kvoldapFindAttrib ends
    // with kKvoldapNoEntry at its own count.
    return 0;
  }
  kvoldapLogf(KVO_AUTH_LOG_ERROR, "kvoldapFindAttrib:\nldap_search_s failed rc=%d (%s)\nfilter=%s%s",
              rc, ldap_err2string(rc), ldap_filter_for_trace(filter).c_str(), kvoldapSearchHint(rc).c_str());
  log_ldap_failure(ld);
  return kKvoldapLdapFailure;
}

// Carries the outcome from read_entry to kvoldapFindAttrib. The holders free both copies on an
// early return, until they are released to the caller.
struct Found {
  int result = kKvoldapFound;
  KvoldapText value;
  KvoldapText dn;
};

// Reads the first entry only. A single value leaves found.result untouched, so a kKvoldapTooMany
// set by the caller for several entries survives, while a missing value or a failure replaces it.
void read_entry(LDAP *ld, LDAPMessage *chain, const char *wanted, const std::string &filter,
                bool want_value, bool want_dn, Found &found) {
  LDAPMessage *entry = ldap_first_entry(ld, chain);
  if (entry == nullptr) {
    found.result = kKvoldapNoValue;
    return;
  }
  KvoldapValues values(ldap_get_values(ld, entry, wanted));
  int count = values ? ldap_count_values(values.get()) : 0;
  // An entry without the wanted attribute ends here, so its DN is not fetched even when asked for.
  if (count <= 0) {
    found.result = kKvoldapNoValue;
    return;
  }
  if (count > 1) {
    found.result = kKvoldapTooMany;
    if (debug_on())
      kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC,
                  "kvoldapFindAttrib: found %d values for attribyte '%s'\nfilter=%s", count,
                  wanted, ldap_filter_for_trace(filter).c_str());
  }
  if (want_value) {
    // The array goes back to the library when values leaves scope, so the caller gets a malloc'd
    // copy that it can release with free.
    found.value.reset(strdup(values.get()[0]));
    if (!found.value) {
      found.result = kKvoldapNoMemory;
      return;
    }
  }
  if (!want_dn) return;
  // The library's text needs ldap_memfree, but the caller frees with free; hence the holder here
  // and the strdup below.
  KvoldapLdapText dn(ldap_get_dn(ld, entry));
  if (!dn) {
    log_ldap_failure(ld);
    found.result = kKvoldapLdapFailure;
    return;
  }
  found.dn.reset(strdup(dn.get()));
  if (!found.dn) found.result = kKvoldapNoMemory;
}

// ---- kvoldapGetUserDN ----

struct Plan {
  bool run = false;         // a DN outside USER_BASEDN is never searched as a DN
  bool refused = false;     // nor searched again in the plain form
  std::string base;
  int scope = LDAP_SCOPE_SUBTREE;
  std::string filter;
  // A filter item whose attribute is not valid: the plain form is the
  // first (and only) search.
  bool plain_first = false;
};

// The fields are set by position, and plain_first keeps its default. The whole user ID becomes the
// escaped value, so with USERID_ATTRIBUTE uid an ID of cn=x is searched as (uid=cn=x).
Plan plain_plan(const kvoldapConfig &config, std::string_view userid) {
  return {true, false, config.user_basedn, LDAP_SCOPE_SUBTREE,
          item_filter(config.user_objectclass, config.userid_attribute, userid)};
}

// Turns the ID's form into one of four answers for find_user: a search to run, an empty plan (go
// straight to the plain form), a refusal (no search), or the plain form as the first and last
// search.
Plan first_plan(const kvoldapConfig &config, std::string_view userid, KvoldapUserIdForm form) {
  switch (form) {
    case KvoldapUserIdForm::dn: {
      std::string dn(userid);
      // Logins are confined to USER_BASEDN, a DN included.
      if (config.user_basedn[0] != '\0' && !kvoldapDnIsWithin(dn.c_str(), config.user_basedn)) {
        if (debug_on())
          kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC,
                      "kvoldapGetUserDN: DN '%s' is not at or below USER_BASEDN '%s'; not searched as a DN",
                      dn.c_str(), config.user_basedn);
        // An empty plan has run false, so find_user skips the DN search but still tries the text
        // as a plain user ID.
        return {};
      }
      // The DN itself is the base and the scope is that one entry, so the filter only has to check
      // the class.
      return {true, false, dn, LDAP_SCOPE_BASE, class_filter(config.user_objectclass)};
    }
    case KvoldapUserIdForm::filter: {
      // The item is split at its first '=' and rebuilt: a valid attribute
      // description, and the rest as an assertion value.
      size_t equals = userid.find('=');
      std::string_view attr = userid.substr(0, equals);
      // "my name=x" is such a case: the blank cannot stand in an attribute description.
      if (!kvoldapIsAttributeDescription(attr)) {
        Plan plain = plain_plan(config, userid);
        // run is false here, yet the search happens, because find_user looks at plain_first before
        // run.
        plain.run = false;
        plain.plain_first = true;
        return plain;
      }
      // One try would test a password against every account, and a miss
      // is only a search, which no lockout counts.
      if (dz::ber::is_password_attribute(attr)) {
        if (debug_on())
          kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC,
                      "kvoldapGetUserDN: user ID '%s' asserts a value of the password attribute '%.*s'; "
                      "not searched",
                      ldap_filter_for_trace(userid).c_str(), static_cast<int>(attr.size()), attr.data());
        // Nothing is searched, so Search keeps its initial zeros and kvoldapGetUserDN reports the
        // same "returned no results" as for an unknown user.
        Plan refused;
        refused.refused = true;
        return refused;
      }
      // Only the first '=' splits: uid=a=b asks for uid with the value a=b. Nothing after the '='
      // gives an empty value, not an error.
      return {true, false, config.user_basedn, LDAP_SCOPE_SUBTREE,
              item_filter(config.user_objectclass, attr, userid.substr(equals + 1))};
    }
    case KvoldapUserIdForm::plain:
      break;
  }
  return plain_plan(config, userid);
}

// Owns the result chain. An entry pointer taken from it is valid only while this object lives and
// the chain is not reset.
struct Search {
  int first_rc = 0;  // the result reported when nothing is found
  int entries = 0;
  KvoldapResult chain;
};

void run_search(LDAP *ld, const Plan &plan, int retried, Search &search) {
  const kvoldapConfig &config = kvoldapGlobalConfig();
  if (debug_on())
    kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC,
                "kvoldapGetUserDN: searching (retried=%d scope=%d) with\nbase=%s\nfilter=%s",
                retried, plan.scope, plan.base.c_str(), ldap_filter_for_trace(plan.filter).c_str());
  // Only the AuthID attribute is requested, so copy_authid can read it from this same result
  // without a second search.
  char *attrs[] = {const_cast<char *>(config.authid_attribute), nullptr};
  LDAPMessage *chain = nullptr;
  int rc = kvoldapSearch(ld, plan.base.c_str(), plan.scope, plan.filter.c_str(), attrs, &chain);
  // Ownership is taken before rc is looked at, so a chain returned with an error is freed as well.
  search.chain.reset(chain);
  search.entries = 0;
  if (rc == LDAP_SUCCESS || rc == LDAP_REFERRAL) {
    int count = ldap_count_entries(ld, search.chain.get());
    // ldap_count_entries returns -1 on an error, which counts as no entries.
    search.entries = count > 0 ? count : 0;
    rc = LDAP_SUCCESS;
  }
  // A retry leaves the first search's code in place, and that is the one kvoldapGetUserDN reports.
  if (retried == 0) search.first_rc = rc;
}

// Searches as the user ID's form says and, when that finds nothing, once
// more with the whole user ID as the value of USERID_ATTRIBUTE.
void find_user(LDAP *ld, std::string_view userid, Search &search) {
  const kvoldapConfig &config = kvoldapGlobalConfig();
  KvoldapUserIdForm form = kvoldapClassifyUserId(userid);
  Plan first = first_plan(config, userid, form);
  if (first.refused) return;
  if (first.plain_first) {
    run_search(ld, first, 0, search);
    return;
  }
  if (first.run) {
    run_search(ld, first, 0, search);
    // A plain ID is not searched again, as the second search would be the same as the first.
    if (search.entries > 0 || form == KvoldapUserIdForm::plain) return;
    // Frees the first result before the next search starts.
    search.chain.reset();
  }
  run_search(ld, plain_plan(config, userid), 1, search);
}

// The user ID as messages show it: a value it asserts on a password
// attribute masked, as in the trace; the whole ID when it is searched as
// the value of a USERID_ATTRIBUTE that is one.
std::string shown_userid(std::string_view userid) {
  // Here the ID itself would be a password attribute's value, without an '=' to show it, so every
  // character is replaced by 'x'.
  if (kvoldapClassifyUserId(userid) == KvoldapUserIdForm::plain &&
      dz::ber::is_password_attribute(kvoldapGlobalConfig().userid_attribute))
    return std::string(userid.size(), 'x');
  return ldap_filter_for_trace(userid);
}

// dn must have room for kKvoldapDnSize bytes. userid is the masked form and serves only the
// messages.
int copy_dn(LDAP *ld, LDAPMessage *entry, const char *userid, char *dn, char **message) {
  KvoldapLdapText text(ldap_get_dn(ld, entry));
  if (!text)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "kvoldapGetUserDN:\nldap_get_dn failed for user '%s'", userid);
  size_t length = std::strlen(text.get());
  // At most 1024 bytes fit beside the terminator. A longer DN is refused rather than cut, since a
  // cut one could name another entry.
  if (length > kKvoldapDnSize - 1)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "kvoldapGetUserDN:\nDN for user '%s' is too long (%d bytes):\n%s", userid,
                       static_cast<int>(length), text.get());
  std::memcpy(dn, text.get(), length + 1);
  return KVO_AUTH_OK;
}

// Requires exactly one value, unlike kvoldapFindAttrib, which returns the first of several. authid
// is emptied first, so each failure leaves an empty string.
int copy_authid(LDAP *ld, LDAPMessage *entry, const char *userid, char *authid, char **message) {
  authid[0] = '\0';
  KvoldapValues values(ldap_get_values(ld, entry, kvoldapGlobalConfig().authid_attribute));
  int count = values ? ldap_count_values(values.get()) : 0;
  if (count <= 0)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN: no AuthID values found for user '%s'", userid);
  if (count > 1)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN: too many AuthID values found for user '%s'", userid);
  const char *value = values.get()[0];
  size_t length = std::strlen(value);
  // 255 bytes is the longest AuthID that fits with its terminator.
  if (length > kKvoldapAuthIdSize - 1)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN: authID too long (%d bytes)\nuser='%s'\nauthID='%s'",
                       static_cast<int>(length), userid, value);
  std::memcpy(authid, value, length + 1);
  return KVO_AUTH_OK;
}

}  // namespace

// Builds the filter, searches, lets search_result sort out the errors and read_entry copy the
// first match. Nothing is handed to the caller before the final result is known.
int kvoldapFindAttrib(LDAP *ld, const char *base, const char *objectclass,
                      const char *filter_attr, const char *filter_value, const char *wanted,
                      char **value_out, int base_scope, char **dn_out) {
  if (value_out != nullptr) *value_out = nullptr;
  if (dn_out != nullptr) *dn_out = nullptr;
  if (missing(objectclass) || missing(wanted)) return kKvoldapBadArgument;
  // A name without a value, or a value without a name, counts as no item at all.
  bool has_item = !missing(filter_attr) && !missing(filter_value);
  // A subtree search by class alone would match every entry of that class.
  if (base_scope == 0 && !has_item) return kKvoldapBadArgument;
  std::string filter = has_item ? item_filter(objectclass, filter_attr, filter_value)
                                : class_filter(objectclass);
  if (filter.size() > kMaxFilter) {
    kvoldapLogf(KVO_AUTH_LOG_ERROR, "kvoldapFindAttrib: filter too long:%.2047s",
                ldap_filter_for_trace(filter).c_str());
    return kKvoldapBadArgument;
  }
  int scope = base_scope != 0 ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
  char *attrs[] = {const_cast<char *>(wanted), nullptr};
  LDAPMessage *raw = nullptr;
  int rc = kvoldapSearch(ld, base != nullptr ? base : "", scope, filter.c_str(), attrs, &raw);
  // The holder takes the chain at once, so each return below frees it, the failed searches
  // included.
  KvoldapResult chain(raw);
  int result = search_result(ld, rc, chain.get(), filter);
  if (result != 0) return result;
  int count = ldap_count_entries(ld, chain.get());
  if (count <= 0) return kKvoldapNoEntry;
  Found found;
  // Several entries are not an error here: the first is still read, and the result tells the
  // caller that it was not unique.
  if (count > 1) {
    found.result = kKvoldapTooMany;
    if (debug_on())
      kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC, "kvoldapFindAttrib: found %d results (scope=%d)\nfilter=%s",
                  count, scope, ldap_filter_for_trace(filter).c_str());
  }
  read_entry(ld, chain.get(), wanted, filter, value_out != nullptr, dn_out != nullptr, found);
  // On any other result found frees whatever was copied, and the outputs stay NULL as set at the
  // start.
  if (found.result != kKvoldapFound && found.result != kKvoldapTooMany) return found.result;
  if (value_out != nullptr) *value_out = found.value.release();
  if (dn_out != nullptr) *dn_out = found.dn.release();
  return found.result;
}

// find_user searches with the ID as given, while the messages use the masked copy. Exactly one
// entry must remain, whose DN and, on request, AuthID are copied out.
int kvoldapGetUserDN(LDAP *ld, const char *userid_in, char *dn, char *authid, char **message) {
  dn[0] = '\0';
  Search search;
  find_user(ld, userid_in, search);
  std::string shown = shown_userid(userid_in);
  // Points into shown, which therefore has to live until the last message is written.
  const char *userid = shown.c_str();
  // Entries are tested before first_rc, so a retry that found the user outweighs an error of the
  // first search.
  if (search.entries == 0) {
    if (search.first_rc != LDAP_SUCCESS)
      return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                         "kvoldapGetUserDN:\nLDAP search failed with ldap rc=%d (%s)\nuser='%s'%s",
                         search.first_rc, ldap_err2string(search.first_rc), userid,
                         kvoldapSearchHint(search.first_rc).c_str());
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN:\nLDAP search for user '%s' returned no results", userid);
  }
  // No entry is picked from several, as the password would then be checked against an arbitrary
  // account.
  if (search.entries > 1)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN:\nsearch for user '%s' returned multiple (%d) entries",
                       userid, search.entries);
  LDAPMessage *entry = ldap_first_entry(ld, search.chain.get());
  if (entry == nullptr)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "kvoldapGetUserDN:\nldap_first_entry returned NULL with %d results\nuser '%s'",
                       search.entries, userid);
  int rc = copy_dn(ld, entry, userid, dn, message);
  // check_password passes a null authid when the host wants no token, and an entry without an
  // AuthID is then accepted.
  if (rc != KVO_AUTH_OK || authid == nullptr) return rc;
  return copy_authid(ld, entry, userid, authid, message);
}
