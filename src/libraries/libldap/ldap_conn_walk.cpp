// The record of a session's last host-list walk and the text messages show
// of it.
#include "libldap/ldap_conn_walk.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps a list of the servers a session's last connection walk tried and turns it into one line of
// text. The walk fills a private record through ldap_conn_walk_add, needing no lock, and
// ldap_conn_walk_publish then swaps it into the session under ld_lock. Running out of memory costs
// detail, not the walk: an entry that cannot be stored is merely counted, and no bad_alloc leaves
// the add or text functions.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_conn_walk.cpp";

// A walk over a long list keeps its first entries; the rest are counted.
constexpr size_t kMaxAttempts = 32;

struct Attempt {
  std::string host;  // empty: an unusable entry, shown by its position
  int port = 0;
  int index = 0;
  bool ldaps = false;
  LDAPConnectFailure why{};
};

void append_host(std::string &out, const std::string &host) {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" with port
  // 389 reads [::1]:389.
  bool bracket = host.find(':') != std::string::npos;
  if (bracket) out += '[';
  for (unsigned char c : host) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for a backslash, x, two hex digits and the final zero. A space is escaped too, so "a
      // b" becomes a\x20b.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bracket) out += ']';
}

std::string system_text(int err) {
  char buf[128];
  // The GNU form may return a static text instead of filling buf.
  const char *text = strerror_r(err, buf, sizeof buf);
  return text != nullptr ? text : "error " + std::to_string(err);
}

std::string reason_text(const LDAPConnectFailure &why) {
  switch (why.cf_reason) {
    case LDAP_ATTEMPT_CONNECTED:
      return "connected";
    case LDAP_ATTEMPT_REFUSED:
      return "connection refused";
    case LDAP_ATTEMPT_TIMED_OUT:
      return "timed out";
    case LDAP_ATTEMPT_NAME_NOT_FOUND:
      return "name not found";
    case LDAP_ATTEMPT_NAME_LOOKUP:
      return std::string("name lookup failed: ") + gai_strerror(why.cf_detail);
    case LDAP_ATTEMPT_NAME_TOO_LONG:
      return "host name too long";
    case LDAP_ATTEMPT_NOT_A_HOST:
      return "not a host name";
    case LDAP_ATTEMPT_SSL_NEEDED:
      return "ldaps needs SSL";
    case LDAP_ATTEMPT_SSL_FAILED:
      return "SSL set-up failed";
    case LDAP_ATTEMPT_UNUSABLE:
      return "not a usable host entry";
    case LDAP_ATTEMPT_NO_MEMORY:
      return "out of memory";
    default:
      // Takes LDAP_ATTEMPT_SYSTEM, whose detail is an errno value, and any reason without a case
      // of its own.
      return system_text(why.cf_detail);
  }
}

void append_attempt(std::string &out, const Attempt &a) {
  // An empty host covers both a null host passed to ldap_conn_walk_add and an empty string.
  if (a.host.empty()) {
    out += "entry " + std::to_string(a.index);
  } else {
    if (a.ldaps) out += "ldaps://";
    append_host(out, a.host);
    out += ':' + std::to_string(a.port);
  }
  out += " (" + reason_text(a.why) + ")";
}

}  // namespace

struct ldap_conn_walk {
  std::vector<Attempt> attempts;
  size_t more = 0;  // entries tried beyond kMaxAttempts
};

extern "C" {

struct ldap_conn_walk *ldap_conn_walk_new(void) { return new (std::nothrow) ldap_conn_walk; }

void ldap_conn_walk_free(struct ldap_conn_walk *walk) { delete walk; }

void ldap_conn_walk_add(struct ldap_conn_walk *walk, const char *host, int port, int index, int ldaps,
                        LDAPConnectFailure why) {
  if (walk == nullptr) return;
  if (walk->attempts.size() >= kMaxAttempts) {
    walk->more++;
    return;
  }
  try {
    Attempt a;
    if (host != nullptr) a.host = host;
    a.port = port;
    a.index = index;
    a.ldaps = ldaps != 0;
    a.why = why;
    walk->attempts.push_back(std::move(a));
  } catch (const std::bad_alloc &) {
    // The entry is counted among the "more" ones, so the total shown still includes it.
    walk->more++;
  }
}

void ldap_conn_walk_publish(LDAP *ld, struct ldap_conn_walk *walk) {
  // The walk is taken over in every case: if it cannot be stored, it is freed here, and the caller
  // must not use it again.
  if (ld == nullptr || LDAP_MUTEX_LOCK(&ld->ld_lock) != LDAP_SUCCESS) {
    ldap_conn_walk_free(walk);
    return;
  }
  struct ldap_conn_walk *old = ld->ld_last_walk;
  ld->ld_last_walk = walk;
  LDAP_MUTEX_UNLOCK(&ld->ld_lock);
  // The old record is already out of the session, so it can be freed after the lock is released.
  ldap_conn_walk_free(old);
}

char *ldap_conn_walk_text(const struct ldap_conn_walk *walk) {
  if (walk == nullptr) return nullptr;
  try {
    std::string out;
    for (const Attempt &a : walk->attempts) {
      if (!out.empty()) out += ", ";
      append_attempt(out, a);
    }
    // A walk of 34 entries lists 32 and ends in " and 2 more". If none could be stored, the text
    // is just the count, without the "and".
    if (walk->more > 0) out += (out.empty() ? "" : " and ") + std::to_string(walk->more) + " more";
    return ldap_strdup(out.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // extern "C"
