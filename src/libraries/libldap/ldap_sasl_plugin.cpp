// Handing a SASL bind to the plug-in that didizuvo.conf names for its
// mechanism. The plug-in receives a parameter block; the block stays with
// the connection afterwards so that the plug-in's close function (302) is
// called when the session is freed.
#include <strings.h>

#include <cstdint>
#include <string>
#include <utility>

#include "didizuvo/ldap_plugin.h"
#include "libdebug/debug.h"
#include "libldap/ldap_bind.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_pblock.h"
#include "libldap/ldap_plugin.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_sasl_plugin.cpp";

// The values of one plug-in call.
struct PluginCall {
  LDAP *ld;
  const char *dn;
  const char *mechanism;
  const struct berval *cred;
  LDAPControl **sctrls;
  LDAPControl **cctrls;
  int utf8;
  int async;
};

void *as_value(intptr_t n) { return reinterpret_cast<void *>(n); }

// Registers the plug-in of didizuvo.conf for the mechanism (loading it the
// first time) and finds its bind functions.
int find_sasl_plugin(const char *mechanism, LDAPPluginRef *ref) {
  int rc = ldap_read_conf_file();
  if (rc != LDAP_SUCCESS) return rc;
  std::string type, name, library, init, args;
  {
    const LDAPConfEntry *e = ldap_find_conf_entry(LDAP_SASL_PLUGIN_TYPE, mechanism, nullptr);
    if (e == nullptr) return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    type = e->ce_type;
    name = e->ce_name;
    library = e->ce_library;
    init = e->ce_init;
    if (e->ce_word5 != nullptr) args = e->ce_word5;
  }
  LDAPPluginInfo info{type.c_str(), name.c_str(), library.c_str(), init.c_str(), args.c_str()};
  rc = ldap_register_plugin_int(&info, 0);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_find_plugin(LDAP_SASL_PLUGIN_TYPE, mechanism, ref) == 0 ? LDAP_SUCCESS
                                                                      : LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
}

const char *server_host(LDAPConn *lc) {
  if (lc == nullptr) return nullptr;
  return lc->lconn_peer_host != nullptr ? lc->lconn_peer_host : lc->lconn_host;
}

int fill_block(LDAPPBlock *pb, const PluginCall &c, void *plugin_data, bool gssapi, int *gss_state) {
  LDAPConn *lc = get_default_connection(c.ld);
  const std::pair<uint32_t, void *> params[] = {
      {LDAP_PB_LD, c.ld},
      {LDAP_PB_PLUGIN_ARG, plugin_data},
      {LDAP_PB_BIND_MECHANISM, const_cast<char *>(c.mechanism)},
      {LDAP_PB_BIND_CREDENTIALS, const_cast<struct berval *>(c.cred)},
      {LDAP_PB_SERVER_CONTROLS, c.sctrls},
      {LDAP_PB_CLIENT_CONTROLS, c.cctrls},
      {LDAP_PB_SERVER_HOST, const_cast<char *>(server_host(lc))},
      {LDAP_PB_WORK_1, as_value(c.utf8)},
      {LDAP_PB_WORK_2, as_value(c.async)},
  };
  for (const auto &p : params)
    if (ldap_pblock_set(pb, p.first, p.second) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  if (!gssapi) return ldap_pblock_set(pb, LDAP_PB_BIND_DN, const_cast<char *>(c.dn));
  int version = LDAP_VERSION3;
  if (ldap_get_option_direct(c.ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS) return LDAP_LOCAL_ERROR;
  if (ldap_pblock_set(pb, LDAP_PB_GSSAPI_SETTING, as_value(version)) != LDAP_SUCCESS ||
      ldap_pblock_set(pb, LDAP_PB_GSSAPI_SETTING_P, gss_state) != LDAP_SUCCESS)
    return LDAP_NO_MEMORY;
  return LDAP_SUCCESS;
}

// The values of this call are gone once it returns: a block kept for the
// close function must not point at them.
void forget_call_values(LDAPPBlock *pb) {
  static constexpr uint32_t kCallScoped[] = {
      LDAP_PB_BIND_DN,         LDAP_PB_BIND_MECHANISM, LDAP_PB_BIND_CREDENTIALS, LDAP_PB_SERVER_CONTROLS,
      LDAP_PB_CLIENT_CONTROLS, LDAP_PB_WORK_1,         LDAP_PB_WORK_2,           LDAP_PB_GSSAPI_SETTING_P};
  void *ignored = nullptr;
  for (uint32_t n : kCallScoped)
    if (ldap_pblock_get(pb, n, &ignored) == 0) (void)ldap_pblock_set(pb, n, nullptr);
}

// Moves the call's block into the connection. A block kept from an earlier
// bind is closed first: its plug-in state ends with the new bind.
void keep_block(LDAP *ld, LDAPPBlock *pb) {
  forget_call_values(pb);
  LDAPConn *lc = get_default_connection(ld);
  if (lc == nullptr || LDAP_MUTEX_LOCK(&ld->ld_lock) != LDAP_SUCCESS) {
    ldap_pblock_free(pb);
    return;
  }
  LDAPPBlock *old = lc->lconn_pblock;
  lc->lconn_pblock = pb;
  LDAP_MUTEX_UNLOCK(&ld->ld_lock);
  if (old == nullptr) return;
  if (LDAPPluginFn close = ldap_pblock_close_fn(old)) (void)close(old);
  ldap_pblock_free(old);
}

int call_bind_function(const PluginCall &c, const LDAPPluginRef &ref, LDAPPBlock *pb, int *msgidp) {
  const auto *fns = static_cast<const LDAPSaslPlugin *>(ref.pr_private);
  LDAPPluginFn bind = fns == nullptr ? nullptr : (c.async ? fns->sasl_bind : fns->sasl_bind_s);
  if (bind == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_sasl_bind_call_plugin: %s bind function not defined in plugin\n",
               c.async ? "Asynchronous" : "Synchronous");
    return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  }
  int answer = bind(pb);
  if (!c.async) return answer;
  if (answer < 0) return LDAP_PLUGIN_COULD_NOT_BIND;
  *msgidp = answer;
  return LDAP_SUCCESS;
}

int run_plugin(const PluginCall &c, int *msgidp) {
  LDAPPluginRef ref{};
  int rc = find_sasl_plugin(c.mechanism, &ref);
  if (rc != LDAP_SUCCESS) {
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION)
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_sasl_bind_call_plugin: %s bind function not defined in plugin\n",
                 c.async ? "Asynchronous" : "Synchronous");
    return rc;
  }
  LDAPPBlock *pb = ldap_pblock_new();
  if (pb == nullptr) return LDAP_NO_MEMORY;
  const bool gssapi = ::strcasecmp(c.mechanism, LDAP_SASL_GSSAPI) == 0;
  int gss_state = 0;
  rc = fill_block(pb, c, ref.pr_private, gssapi, &gss_state);
  if (rc == LDAP_SUCCESS && gssapi && (ref.pr_init == nullptr || ref.pr_init(pb) != 0))
    rc = LDAP_PLUGIN_NOT_INITIALIZED;
  if (rc != LDAP_SUCCESS) {
    ldap_pblock_free(pb);
    return rc;
  }
  rc = call_bind_function(c, ref, pb, msgidp);
  if (gssapi && gss_state >= 2) {
    void *ext = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_EXTENDED_ERROR, &ext) == 0)
      (void)ldap_set_ext_error_direct(c.ld, static_cast<int>(reinterpret_cast<intptr_t>(ext)));
  }
  keep_block(c.ld, pb);
  return rc;
}

}  // namespace

extern "C" {

int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **serverctrls, LDAPControl **clientctrls, int utf8,
                               int async, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_call_plugin \n");
  if (mechanism == nullptr || (async && msgidp == nullptr)) return LDAP_PARAM_ERROR;
  PluginCall call{ld, dn, mechanism, cred, serverctrls, clientctrls, utf8, async};
  int rc = run_plugin(call, msgidp);
  // A plug-in that bound through this library has left the server's error
  // and text in the session already; keep them.
  if (ldap_get_lderrno_direct(ld) != rc) ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

}  // extern "C"
