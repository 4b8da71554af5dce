// The TLS engine: environment set-up, handshakes, data, session cache.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ssl/internal.h"
#include "sys/zek_sys.h"

namespace zek {

namespace {

// Runs the client side of TLS over OpenSSL for an environment and the sockets opened from it.
// environment_init builds a Core and publishes it only when all its steps succeeded; socket_open
// then copies the settings and shares that Core. The first socket_init configures the SSL and
// starts the handshake, and is called again while it returns ZEK_WOULD_BLOCK; reads and writes
// need the connected state. Failed SSL calls go through classify, and any result but a would-block
// moves the socket to failed. Sockets share the session cache and the last negotiated names, each
// guarded by its own mutex.
constexpr size_t kMaxCachedSessions = 1024;

void free_session(CachedSession& c) {
  SSL_SESSION_free(c.session);
  c.session = nullptr;
}

// ---- environment -----------------------------------------------------------

int new_session_cb(SSL* ssl, SSL_SESSION* session) {
  auto* s = static_cast<Socket*>(SSL_get_app_data(ssl));
  if (!s || s->cache_key.empty() || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: OpenSSL marks the live session unresumable when the peer later
  // closes without close_notify, which TLS allows to resume after. Fatal
  // errors drop the entry themselves (forget_session).
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) s->core->store_session(s->cache_key, copy, s->session_timeout);
  return 0;
}

X509_STORE* trust_store(const zek_keydb* db) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  STACK_OF(X509)* anchors = zek_cms_keydb_trust_anchors(db);
  for (int i = 0; anchors && i < sk_X509_num(anchors); ++i) X509_STORE_add_cert(store, sk_X509_value(anchors, i));
  // Every certificate of the key database is an anchor, also an
  // intermediate one: the chain may end at it.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

zek_status open_crypto(const Environment& env, Core& core) {
  bool fips = env.settings.enum_or(ZEK_FIPS_MODE_PROCESSING, ZEK_FIPS_MODE_OFF) == ZEK_FIPS_MODE_ON;
  int rc = zek_ocz_open(fips ? 1 : 0, &core.ocz);
  if (rc == ZEK_OCZ_FIPS_UNAVAILABLE) return ZEK_ERR_INIT_PARM_NOT_VALID;
  if (rc == ZEK_OCZ_NO_MEMORY) return ZEK_ERR_NO_MEMORY;
  if (rc != ZEK_OCZ_OK) return ZEK_ERR_CRYPTO_PROVIDER;
  return ZEK_OK;
}

zek_status build_context(const Environment& env, Core& core) {
  OSSL_LIB_CTX* libctx = zek_ocz_libctx(core.ocz);
  const char* propq = zek_ocz_propq(core.ocz);
  core.ctx = SSL_CTX_new_ex(libctx, propq, TLS_client_method());
  if (!core.ctx) return ZEK_ERR_INTERNAL;
  core.security_level = SSL_CTX_get_security_level(core.ctx);
  X509_STORE* store = trust_store(core.db);
  if (!store) return ZEK_ERR_NO_MEMORY;
  // The context takes over the store's reference, so the store is not freed here.
  SSL_CTX_set_cert_store(core.ctx, store);
  SSL_CTX_set_verify(core.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(core.ctx, TLS1_VERSION);
  // OpenSSL then reports new client sessions through the callback but keeps none itself; the cache
  // in Core is what holds them.
  SSL_CTX_set_session_cache_mode(core.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(core.ctx, new_session_cb);
  SSL_CTX_set_timeout(core.ctx, env.session_timeout);
  // A write may finish with only part of the buffer sent, and a retry after ZEK_WOULD_BLOCK may
  // pass the same bytes at another address.
  SSL_CTX_set_mode(core.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Without read-ahead OpenSSL asks the callback only for the bytes of the current record, so
  // later records stay in the host's socket, where polling can still see them.
  SSL_CTX_set_read_ahead(core.ctx, 0);
  auto sig = env.settings.lists.find(ZEK_SSL_EXTN_SIGALG);
  if (sig != env.settings.lists.end() && !SSL_CTX_set1_sigalgs_list(core.ctx, sig->second.c_str()))
    return ZEK_ERR_BAD_SIGALG_LIST;
  build_suite_table(libctx, propq, core.suites);
  return ZEK_OK;
}

// Looks the client certificate up at init so that a wrong label fails there and not at the first
// handshake. set_identity repeats the lookup for each socket.
zek_status check_label(const Environment& env, const Core& core) {
  if (!env.settings.label) return ZEK_OK;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  return zek_cms_keydb_identity(core.db, env.settings.label->c_str(), &cert, &key, &chain);
}

// ---- secure sockets --------------------------------------------------------

bool is_ip_literal(const std::string& host, std::string& bare) {
  bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

zek_status set_peer_name(Socket& s) {
  // With an empty name OpenSSL would skip the name check, and a trusted certificate for any host
  // would pass.
  if (s.host.empty()) {
    zek_sys_trace("handshake refused: no server host name to verify against");
    return ZEK_ERR_NO_HOST_NAME;
  }
  std::string bare;
  if (is_ip_literal(s.host, bare)) {
    // No SNI for an address; the certificate must hold it as an IP SAN.
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), bare.c_str())) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
    return ZEK_OK;
  }
  // A wildcard must fill its whole label: *.db.local can match, a*.db.local cannot.
  SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!SSL_set1_host(s.ssl, s.host.c_str()) || !SSL_set_tlsext_host_name(s.ssl, s.host.c_str()))
    return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
  return ZEK_OK;
}

// Without a label no client certificate is set. A failed lookup returns the key database's own
// status unchanged.
zek_status set_identity(Socket& s) {
  if (!s.settings.label) return ZEK_OK;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  int rc = zek_cms_keydb_identity(s.core->db, s.settings.label->c_str(), &cert, &key, &chain);
  if (rc != ZEK_CMS_OK) return rc;
  if (SSL_use_certificate(s.ssl, cert) != 1 || SSL_use_PrivateKey(s.ssl, key) != 1 ||
      SSL_check_private_key(s.ssl) != 1) {
    drain_errors("client certificate");
    return ZEK_ERR_CLIENT_CERT_UNUSABLE;
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) SSL_add1_chain_cert(s.ssl, sk_X509_value(chain, i));
  return ZEK_OK;
}

// The label is part of the key so that a session made under one client certificate is not resumed
// under another. Host db.local, port 443 and label CERT1 give "db.local\n443\nCERT1".
std::string make_cache_key(const Socket& s) {
  return s.host + "\n" + std::to_string(s.port) + "\n" + (s.settings.label ? *s.settings.label : std::string());
}

zek_status configure(Socket& s) {
  s.ssl = SSL_new(s.core->ctx);
  if (!s.ssl) return ZEK_ERR_NO_MEMORY;
  SSL_set_app_data(s.ssl, &s);
  SSL_set_read_ahead(s.ssl, 0);
  zek_status rc;
  if ((rc = set_peer_name(s)) != ZEK_OK) return rc;
  if ((rc = apply_protocols(*s.core, s.settings, s.ssl)) != ZEK_OK) return rc;
  if ((rc = apply_ciphers(*s.core, s.settings, s.ssl)) != ZEK_OK) return rc;
  auto sig = s.settings.lists.find(ZEK_SSL_EXTN_SIGALG);
  if (sig != s.settings.lists.end() && !SSL_set1_sigalgs_list(s.ssl, sig->second.c_str()))
    return ZEK_ERR_BAD_SIGALG_LIST;
  if ((rc = set_identity(s)) != ZEK_OK) return rc;

  zek_sys_io io{s.core->io.io_read, s.core->io.io_write, s.fd, s.user_data.data()};
  s.bio = zek_sys_bio_new(&io);
  if (!s.bio) return ZEK_ERR_NO_MEMORY;
  SSL_set_bio(s.ssl, s.bio, s.bio);  // the same BIO both ways: one reference, now the SSL's

  // Until the key is set, new_session_cb stores nothing. The lookup must come before SSL_connect,
  // because a session is offered in the first handshake message.
  s.cache_key = make_cache_key(s);
  if (SSL_SESSION* cached = s.core->take_session(s.cache_key)) {
    SSL_set_session(s.ssl, cached);
    SSL_SESSION_free(cached);
  }
  return ZEK_OK;
}

zek_status socket_options(Socket& s, int command) {
  zek_io_ioctl_fn fn = s.core->io.io_ioctl;
  if (!fn) return ZEK_OK;
  int r = fn(s.fd, command, s.user_data.data());
  if (r != 0) {
    zek_sys_trace("socket options callback, command %d: %d", command, r);
    return ZEK_ERR_SOCKET_OPTIONS;
  }
  return ZEK_OK;
}

zek_status from_verify_result(long v) {
  switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return ZEK_ERR_CERT_UNTRUSTED;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return ZEK_ERR_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return ZEK_ERR_CERT_NOT_YET_VALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return ZEK_ERR_HOST_NAME_MISMATCH;
    default:
      return ZEK_ERR_CERT_INVALID;
  }
}

// NO_CIPHERS_AVAILABLE and NO_PROTOCOLS_AVAILABLE mean that the local settings left nothing to
// offer. A bare handshake_failure alert names no cause and is reported as no shared cipher.
zek_status from_reason(int reason) {
  switch (reason) {
    case SSL_R_NO_CIPHERS_AVAILABLE:
      return ZEK_ERR_NO_CIPHER_AVAILABLE;
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return ZEK_ERR_NO_PROTOCOL_AVAILABLE;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_WRONG_CIPHER_RETURNED:
      return ZEK_ERR_NO_SHARED_CIPHER;
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_UNKNOWN_PROTOCOL:
      return ZEK_ERR_NO_SHARED_PROTOCOL;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return ZEK_ERR_PEER_CERT_REFUSED;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return ZEK_ERR_SOCKET_CLOSED;
    default:
      return ZEK_ERR_HANDSHAKE_FAILED;
  }
}

// The status of a failed SSL call: the callbacks' own failure first, then
// verification, then what OpenSSL reported.
zek_status classify(Socket& s, int ssl_error, bool in_handshake) {
  // Not a failure: the socket state stays as it is and the caller repeats the call.
  if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) return ZEK_WOULD_BLOCK;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return ZEK_ERR_SOCKET_CLOSED;
  zek_status rc = ZEK_ERR_HANDSHAKE_FAILED;
  if (zek_sys_bio_last_errno(s.bio) != 0) {
    rc = ZEK_ERR_IO;
  } else if (in_handshake && SSL_get_verify_result(s.ssl) != X509_V_OK) {
    long v = SSL_get_verify_result(s.ssl);
    zek_sys_trace("server certificate refused: %s", X509_verify_cert_error_string(v));
    rc = from_verify_result(v);
  } else if (unsigned long e = ERR_peek_error(); e != 0) {
    rc = from_reason(ERR_GET_REASON(e));
  } else if (zek_sys_bio_saw_eof(s.bio)) {
    rc = ZEK_ERR_SOCKET_CLOSED;
  }
  drain_errors(in_handshake ? "handshake" : "data transfer");
  return rc;
}

// The cipher and protocol are kept twice: on the socket for this connection, and in Core, where
// the latest handshake to finish wins.
void note_negotiated(Socket& s) {
  s.cipher = cipher_label(SSL_get_current_cipher(s.ssl));
  int v = SSL_version(s.ssl);
  s.protocol = v == TLS1_3_VERSION   ? "TLSV13"
               : v == TLS1_2_VERSION ? "TLSV12"
               : v == TLS1_1_VERSION ? "TLSV11"
               : v == TLS1_VERSION   ? "TLSV10"
                                     : "UNKNOWN";
  std::lock_guard<std::mutex> lock(s.core->last_mu);
  s.core->last_cipher = s.cipher;
  s.core->last_protocol = s.protocol;
}

}  // namespace

// ---- Core ----------------------------------------------------------------------

Core::~Core() {
  for (auto& [key, entry] : cache) free_session(entry);
  SSL_CTX_free(ctx);
  // The suite table's context belongs to the library context freed below.
  SSL_CTX_free(suites.owner);
  // The suites member is destroyed after this body, when the library context is already closed, so
  // its destructor must not find the pointer still set.
  suites.owner = nullptr;
  zek_cms_keydb_close(db);
  zek_ocz_close(ocz);
}

// The caller must free the result; null leads to a full handshake. An entry stored at 1000 with a
// timeout of 300 is given out at 1299 and dropped at 1300.
SSL_SESSION* Core::take_session(const std::string& key) {
  std::lock_guard<std::mutex> lock(cache_mu);
  auto it = cache.find(key);
  if (it == cache.end()) return nullptr;
  if (it->second.expires <= time(nullptr) || !SSL_SESSION_is_resumable(it->second.session)) {
    free_session(it->second);
    cache.erase(it);
    return nullptr;
  }
  // A copy again: the connection may mark its session unresumable.
  return SSL_SESSION_dup(it->second.session);
}

// Takes ownership of s. Expired entries are swept only when the cache is full.
void Core::store_session(const std::string& key, SSL_SESSION* s, int timeout) {
  std::lock_guard<std::mutex> lock(cache_mu);
  time_t now = time(nullptr);
  if (cache.size() >= kMaxCachedSessions) {
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expires <= now) {
        free_session(it->second);
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
    if (cache.size() >= kMaxCachedSessions) {
      // The sweep found nothing expired, so the entry with the lowest key goes, whatever its age.
      free_session(cache.begin()->second);
      cache.erase(cache.begin());
    }
  }
  // A new key gets an empty slot, on which free_session does nothing, as SSL_SESSION_free ignores
  // null. An old session under the same key is freed before it is replaced.
  CachedSession& slot = cache[key];
  free_session(slot);
  slot.session = s;
  slot.expires = now + timeout;
}

// Called after fatal errors so that the next connection does not offer the same session again. An
// unknown key is ignored.
void Core::forget_session(const std::string& key) {
  std::lock_guard<std::mutex> lock(cache_mu);
  auto it = cache.find(key);
  if (it == cache.end()) return;
  free_session(it->second);
  cache.erase(it);
}

// SSL_free also releases the BIO. It runs while the core member is still held, so the library
// context outlives the SSL.
Socket::~Socket() {
  magic = 0;
  SSL_free(ssl);
}

// The queue belongs to the calling thread. It is emptied even with tracing off; only the
// formatting is skipped.
void drain_errors(const char* where) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    if (zek_sys_trace_enabled()) {
      ERR_error_string_n(e, text, sizeof text);
      zek_sys_trace("%s: %s", where, text);
    }
  }
}

// A failed init leaves env.core empty, so it can be tried again, though a password must be set
// anew. The local Core frees what was opened when it goes out of scope.
zek_status environment_init(Environment& env) {
  std::lock_guard<std::mutex> lock(env.mu);
  if (env.core) return ZEK_ERR_ALREADY_INITIALIZED;
  auto core = std::make_shared<Core>();
  zek_status rc = open_crypto(env, *core);
  if (rc == ZEK_OK && env.keydb_file.empty()) rc = ZEK_ERR_NO_KEYDB;
  if (rc == ZEK_OK && !env.io) rc = ZEK_ERR_NO_IO_CALLBACK;
  if (rc == ZEK_OK) {
    const char* pw = env.password.value().empty() ? nullptr : env.password.value().c_str();
    const char* stash = env.stash_file.empty() ? nullptr : env.stash_file.c_str();
    rc = zek_cms_keydb_open(zek_ocz_libctx(core->ocz), zek_ocz_propq(core->ocz), env.keydb_file.c_str(), pw,
                            stash, &core->db);
  }
  // The password has done its work, or failed: it is not kept either way.
  env.password.clear();
  if (rc == ZEK_OK) rc = check_label(env, *core);
  if (rc == ZEK_OK) {
    core->io = *env.io;
    rc = build_context(env, *core);
  }
  drain_errors("environment init");
  if (rc != ZEK_OK) {
    zek_sys_trace("environment init failed: %d", rc);
    return rc;
  }
  env.core = std::move(core);
  zek_sys_trace("environment ready (security level %d)", env.core->security_level);
  return ZEK_OK;
}

// The caller owns out, which is set only on success. The socket's copies of settings, timeout and
// user data do not follow later changes in the environment.
zek_status socket_open(Environment& env, Socket*& out) {
  std::lock_guard<std::mutex> lock(env.mu);
  if (!env.core) return ZEK_ERR_NOT_INITIALIZED;
  auto s = std::make_unique<Socket>();
  s->core = env.core;
  s->settings = env.settings;
  s->session_timeout = env.session_timeout;
  if (env.user_data.size()) s->user_data.assign(static_cast<const char*>(env.user_data.data()), env.user_data.size());
  out = s.release();
  return ZEK_OK;
}

zek_status socket_init(Socket& s) {
  if (s.state == SocState::connected) return ZEK_ERR_ALREADY_INITIALIZED;
  if (s.state == SocState::failed) return ZEK_ERR_CONNECTION_FAILED;
  // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a
  // would-block into a failure.
  ERR_clear_error();
  if (s.state == SocState::fresh) {
    zek_status rc = configure(s);
    if (rc == ZEK_OK) rc = socket_options(s, ZEK_IO_SOCKET_HANDSHAKE);
    if (rc != ZEK_OK) {
      drain_errors("handshake set-up");
      zek_sys_trace("handshake not started: %d", rc);
      s.state = SocState::failed;
      return rc;
    }
    s.state = SocState::handshaking;
  }
  int r = SSL_connect(s.ssl);
  if (r == 1) {
    s.state = SocState::connected;
    note_negotiated(s);
    zek_sys_trace("handshake done: %s %s%s", s.protocol.c_str(), s.cipher.c_str(),
                  SSL_session_reused(s.ssl) ? " (resumed)" : "");
    zek_status rc = socket_options(s, ZEK_IO_SOCKET_DATA);
    if (rc != ZEK_OK) s.state = SocState::failed;
    return rc;
  }
  zek_status rc = classify(s, SSL_get_error(s.ssl, r), true);
  if (rc == ZEK_WOULD_BLOCK) return rc;
  zek_sys_trace("handshake failed: %d %s", rc, zek_strerror(rc));
  s.core->forget_session(s.cache_key);
  s.state = SocState::failed;
  return rc;
}

zek_status socket_read(Socket& s, char* buf, int len, int* count) {
  if (!count || len < 0) return ZEK_ERR_BAD_ARGUMENT;
  if (s.state != SocState::connected)
    return s.state == SocState::failed ? ZEK_ERR_CONNECTION_FAILED : ZEK_ERR_NOT_CONNECTED;
  // A null buffer with len 1 is a query: count gets the number of decrypted bytes waiting in
  // OpenSSL, without touching the network.
  if (!buf) {
    if (len != 1) return ZEK_ERR_BAD_ARGUMENT;
    *count = SSL_pending(s.ssl);
    return ZEK_OK;
  }
  *count = 0;
  if (len == 0) return ZEK_OK;
  ERR_clear_error();
  size_t got = 0;
  if (SSL_read_ex(s.ssl, buf, static_cast<size_t>(len), &got) == 1) {
    *count = static_cast<int>(got);
    return ZEK_OK;
  }
  zek_status rc = classify(s, SSL_get_error(s.ssl, 0), false);
  if (rc != ZEK_WOULD_BLOCK) {
    zek_sys_trace("read failed: %d %s", rc, zek_strerror(rc));
    // A closed connection keeps its cached session, which may still be resumed; other errors drop
    // it.
    if (rc != ZEK_ERR_SOCKET_CLOSED) s.core->forget_session(s.cache_key);
    s.state = SocState::failed;
  }
  return rc;
}

// On success count may be smaller than len, and the caller sends the rest. After ZEK_WOULD_BLOCK
// the same data must be passed again, as OpenSSL may already hold part of it in a record.
zek_status socket_write(Socket& s, const char* buf, int len, int* count) {
  if (!count || len < 0 || (!buf && len > 0)) return ZEK_ERR_BAD_ARGUMENT;
  *count = 0;
  if (s.state != SocState::connected)
    return s.state == SocState::failed ? ZEK_ERR_CONNECTION_FAILED : ZEK_ERR_NOT_CONNECTED;
  if (len == 0) return ZEK_OK;
  ERR_clear_error();
  size_t put = 0;
  if (SSL_write_ex(s.ssl, buf, static_cast<size_t>(len), &put) == 1) {
    *count = static_cast<int>(put);
    return ZEK_OK;
  }
  zek_status rc = classify(s, SSL_get_error(s.ssl, 0), false);
  if (rc != ZEK_WOULD_BLOCK) {
    zek_sys_trace("write failed: %d %s", rc, zek_strerror(rc));
    if (rc != ZEK_ERR_SOCKET_CLOSED) s.core->forget_session(s.cache_key);
    s.state = SocState::failed;
  }
  return rc;
}

// Only a connected socket tries close_notify, because SSL_shutdown must not follow a fatal error.
// Nothing is freed here; that is left to the destructor.
void socket_close(Socket& s) {
  if (s.ssl && s.state == SocState::connected) {
    // One close_notify attempt; a socket that would block is not waited for.
    ERR_clear_error();
    SSL_shutdown(s.ssl);
    drain_errors("shutdown");
  }
}

}  // namespace zek
