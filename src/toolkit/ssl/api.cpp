// The toolkit's operations: handle checks, attributes, and the C entry
// points, each of which turns any exception into a status.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "ssl/internal.h"
#include "sys/zek_sys.h"

namespace zek {

// Checks the caller's handles, stores and returns attributes, and passes the real work on to the
// environment and socket functions. A handle is a plain pointer whose magic number tells an
// Environment from a Socket, so the attribute calls try as_env, then as_soc, and report a bad
// handle if both give null. Environment attributes are read and written under its mutex; socket
// attributes take no lock here, and those that shape the handshake are frozen once the state
// leaves fresh. Buffers handed back are lent from the object's own storage, not copied for the
// caller.
Environment* as_env(zek_handle h) {
  auto* e = static_cast<Environment*>(h);
  return e && e->magic == kEnvMagic ? e : nullptr;
}

// A non-null handle is read to find its magic, so it must point at a live object of one of the two
// types; the check tells them apart, it cannot vet an arbitrary pointer.
Socket* as_soc(zek_handle h) {
  auto* s = static_cast<Socket*>(h);
  return s && s->magic == kSocMagic ? s : nullptr;
}

// Storage is counted in max_align_t words, rounded up: with 16-byte words, 20 bytes take (20 + 15)
// / 16 = 2. A value that fits reuses the present words, so data() keeps its address; a longer one
// may move it, and whoever holds the old pointer must be told. size_ marks how much of the storage
// is current.
void UserData::assign(const char* value, size_t len) {
  size_t words = (len + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  if (words > bytes_.size() || len == 0) bytes_.assign(words, std::max_align_t{});
  if (len) std::memcpy(bytes_.data(), value, len);
  size_ = len;
}

// Wipes first, because assigning over the old text could reallocate and free it unwiped. The new
// value must therefore not point into the old one.
void Secret::assign(const char* value, size_t len) {
  clear();
  value_.assign(value, len);
}

// The wipe has to come before value_.clear(), while size() still covers the secret.
// OPENSSL_cleanse is used because a plain memset before a release may be optimised away.
void Secret::clear() {
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
  value_.shrink_to_fit();
}

namespace {

// Runs an entry point's body and keeps exceptions from crossing the C boundary. bad_alloc must be
// caught ahead of the catch-all to keep its own status.
template <typename F>
zek_status guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ZEK_ERR_NO_MEMORY;
  } catch (...) {
    return ZEK_ERR_INTERNAL;
  }
}

// Also false for an unknown id, so callers ask known_enum first to tell a bad id from a bad value.
bool valid_enum(int id, int v) {
  switch (id) {
    case ZEK_PROTOCOL_SSLV2: return v == ZEK_SSLV2_ON || v == ZEK_SSLV2_OFF;
    case ZEK_PROTOCOL_SSLV3: return v == ZEK_SSLV3_ON || v == ZEK_SSLV3_OFF;
    case ZEK_PROTOCOL_TLSV1: return v == ZEK_TLSV1_ON || v == ZEK_TLSV1_OFF;
    case ZEK_PROTOCOL_TLSV11:
    case ZEK_PROTOCOL_TLSV12:
    case ZEK_SSLV2HELLO_ENABLE:
    case ZEK_SUITEB_128BIT:
    case ZEK_SUITEB_192BIT:
    case ZEK_STRICTCHECK_CBCPADBYTES:
    case ZEK_STRICTCHECK_CBCPADBYTES_SSL: return v == 0 || v == 1;
    default: return false;
  }
}

bool valid_env_enum(int id, int v) {
  switch (id) {
    case ZEK_FIPS_MODE_PROCESSING: return v == ZEK_FIPS_MODE_ON || v == ZEK_FIPS_MODE_OFF;
    case ZEK_BASE_CRYPTO_LIBRARY: return v == ZEK_BASE_CRYPTO_OCZ;
    case ZEK_SSL_FIPS_MODE_PROCESSING:
      return v == ZEK_SSL_FIPS_MODE_PROCESSING_ON || v == ZEK_SSL_FIPS_MODE_PROCESSING_OFF;
    case ZEK_OCZ_FIPS_MODE_PROCESSING:
      return v == ZEK_OCZ_FIPS_MODE_PROCESSING_ON || v == ZEK_OCZ_FIPS_MODE_PROCESSING_OFF;
    default: return false;
  }
}

// Ids that both environments and sockets accept. One added here needs a case in valid_enum as
// well, or every value for it would be refused.
bool known_enum(int id) {
  switch (id) {
    case ZEK_PROTOCOL_SSLV2:
    case ZEK_PROTOCOL_SSLV3:
    case ZEK_PROTOCOL_TLSV1:
    case ZEK_PROTOCOL_TLSV11:
    case ZEK_PROTOCOL_TLSV12:
    case ZEK_SSLV2HELLO_ENABLE:
    case ZEK_SUITEB_128BIT:
    case ZEK_SUITEB_192BIT:
    case ZEK_STRICTCHECK_CBCPADBYTES:
    case ZEK_STRICTCHECK_CBCPADBYTES_SSL: return true;
    default: return false;
  }
}
// Ids that belong to the environment alone; set_enum and get_enum reject them on a socket.
bool known_env_enum(int id) {
  return id == ZEK_FIPS_MODE_PROCESSING || id == ZEK_BASE_CRYPTO_LIBRARY || id == ZEK_SSL_FIPS_MODE_PROCESSING ||
         id == ZEK_OCZ_FIPS_MODE_PROCESSING;
}

// What get_enum reports for an enum that was never set. The protocol defaults must stay in step
// with the fallbacks in apply_protocols, which passes its own to enum_or: TLS 1.2 on, the older
// versions off. Otherwise the reported value would differ from the one used.
int default_enum(int id) {
  switch (id) {
    case ZEK_PROTOCOL_SSLV2: return ZEK_SSLV2_OFF;
    case ZEK_PROTOCOL_SSLV3: return ZEK_SSLV3_OFF;
    case ZEK_PROTOCOL_TLSV1: return ZEK_TLSV1_OFF;
    case ZEK_PROTOCOL_TLSV12:
    case ZEK_STRICTCHECK_CBCPADBYTES:
    case ZEK_STRICTCHECK_CBCPADBYTES_SSL: return 1;
    case ZEK_FIPS_MODE_PROCESSING: return ZEK_FIPS_MODE_OFF;
    case ZEK_BASE_CRYPTO_LIBRARY: return ZEK_BASE_CRYPTO_OCZ;
    case ZEK_SSL_FIPS_MODE_PROCESSING: return ZEK_SSL_FIPS_MODE_PROCESSING_OFF;
    case ZEK_OCZ_FIPS_MODE_PROCESSING: return ZEK_OCZ_FIPS_MODE_PROCESSING_OFF;
    default: return 0;
  }
}

// A settings buffer (cipher list, signature algorithms, label) shared by
// environments and sockets.
zek_status set_setting(Settings& s, int id, const char* v, size_t len) {
  if (id == ZEK_KEYRING_LABEL) {
    // An empty label counts as no label.
    if (!v || len == 0)
      s.label.reset();
    else
      s.label = std::string(v, len);
    return ZEK_OK;
  }
  if (is_cipher_list_id(id) || id == ZEK_SSL_EXTN_SIGALG) {
    // Only null removes a list. An empty text stays as a list that names nothing, and
    // apply_ciphers then fails with ZEK_ERR_NO_CIPHER_AVAILABLE instead of falling back to
    // OpenSSL's defaults.
    if (!v)
      s.lists.erase(id);
    else
      s.lists[id] = std::string(v, len);
    return ZEK_OK;
  }
  return ZEK_ERR_BAD_ATTRIBUTE_ID;
}

// Lends pointers into s; they hold until the same setting is changed or the owner goes away.
zek_status get_setting(const Settings& s, int id, const char** v, size_t* len) {
  if (id == ZEK_KEYRING_LABEL) {
    if (!s.label) return ZEK_ERR_ATTRIBUTE_NOT_SET;
    *v = s.label->c_str();
    *len = s.label->size();
    return ZEK_OK;
  }
  if (is_cipher_list_id(id) || id == ZEK_SSL_EXTN_SIGALG) {
    auto it = s.lists.find(id);
    if (it == s.lists.end()) return ZEK_ERR_ATTRIBUTE_NOT_SET;
    *v = it->second.c_str();
    *len = it->second.size();
    return ZEK_OK;
  }
  return ZEK_ERR_BAD_ATTRIBUTE_ID;
}

// Length 0 means a NUL-terminated text.
size_t value_length(const char* value, int length) {
  // Tested before strlen, which must not see null; the setters read a null value as a request to
  // clear.
  if (!value) return 0;
  return length == 0 ? std::strlen(value) : static_cast<size_t>(length);
}

// Null clears the attribute in each case. Ids not handled here fall through to set_setting, which
// rejects the unknown ones.
zek_status env_set_buffer(Environment& e, int id, const char* v, size_t len) {
  std::lock_guard<std::mutex> lock(e.mu);
  switch (id) {
    case ZEK_USER_DATA:
      e.user_data.assign(v, v ? len : 0);
      return ZEK_OK;
    case ZEK_KEYRING_FILE:
      e.keydb_file.assign(v ? v : "", v ? len : 0);
      return ZEK_OK;
    case ZEK_KEYRING_PW:
      // The length may be given explicitly, so a password could hold a NUL; it is refused, since a
      // reader of C strings would silently stop there.
      if (v && std::memchr(v, '\0', len)) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
      e.password.assign(v ? v : "", v ? len : 0);
      return ZEK_OK;
    case ZEK_KEYRING_STASH_FILE:
      e.stash_file.assign(v ? v : "", v ? len : 0);
      return ZEK_OK;
    default:
      return set_setting(e.settings, id, v, len);
  }
}

// Works without a lock, so calls on one socket must not overlap. User data may change at any time,
// while the host name, label and lists are refused once the socket is no longer fresh.
zek_status soc_set_buffer(Socket& s, int id, const char* v, size_t len) {
  switch (id) {
    case ZEK_USER_DATA:
      s.user_data.assign(v, v ? len : 0);
      // assign may have moved the storage, so the BIO is given the current address again.
      if (s.bio) zek_sys_bio_set_user_data(s.bio, s.user_data.data());
      return ZEK_OK;
    case ZEK_SERVER_HOST_NAME:
      if (s.state != SocState::fresh) return ZEK_ERR_ALREADY_INITIALIZED;
      if (v && std::memchr(v, '\0', len)) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
      s.host.assign(v ? v : "", v ? len : 0);
      return ZEK_OK;
    default:
      // The id is tested along with the state so that an unknown id still reaches set_setting and
      // gets ZEK_ERR_BAD_ATTRIBUTE_ID, not a complaint about the state.
      if (s.state != SocState::fresh && (id == ZEK_KEYRING_LABEL || is_cipher_list_id(id) || id == ZEK_SSL_EXTN_SIGALG))
        return ZEK_ERR_ALREADY_INITIALIZED;
      return set_setting(s.settings, id, v, len);
  }
}

// Empty text stands for not set. The const_cast only fits the C signature; the caller must not
// write through the pointer.
zek_status lend(const std::string& text, char** value, int* length) {
  if (text.empty()) return ZEK_ERR_ATTRIBUTE_NOT_SET;
  *value = const_cast<char*>(text.c_str());
  *length = static_cast<int>(text.size());
  return ZEK_OK;
}

// The lock covers the lookup, not the caller's later use of the lent pointer, which must end
// before the same attribute is set again or the environment is closed.
zek_status env_get_buffer(Environment& e, int id, char** value, int* length) {
  std::lock_guard<std::mutex> lock(e.mu);
  switch (id) {
    case ZEK_USER_DATA:
      if (!e.user_data.size()) return ZEK_ERR_ATTRIBUTE_NOT_SET;
      *value = static_cast<char*>(e.user_data.data());
      *length = static_cast<int>(e.user_data.size());
      return ZEK_OK;
    case ZEK_KEYRING_FILE: return lend(e.keydb_file, value, length);
    case ZEK_KEYRING_STASH_FILE: return lend(e.stash_file, value, length);
    // The password can be set but is never lent back.
    case ZEK_KEYRING_PW: return ZEK_ERR_ATTRIBUTE_WRITE_ONLY;
    case ZEK_CONNECTION_CIPHER:
    case ZEK_CONNECTION_PROTOCOL: {
      // The environment lends what its latest handshake negotiated.
      if (!e.core) return ZEK_ERR_ATTRIBUTE_NOT_SET;
      // Taken while e.mu is held. Code that needs both must keep this order, or two threads could
      // block each other.
      std::lock_guard<std::mutex> last(e.core->last_mu);
      return lend(id == ZEK_CONNECTION_CIPHER ? e.core->last_cipher : e.core->last_protocol, value, length);
    }
    default: {
      const char* v = nullptr;
      size_t len = 0;
      zek_status rc = get_setting(e.settings, id, &v, &len);
      if (rc == ZEK_OK) {
        *value = const_cast<char*>(v);
        *length = static_cast<int>(len);
      }
      return rc;
    }
  }
}

// Cipher and protocol come from this socket's own strings, whereas the environment answers with
// those of its latest handshake.
zek_status soc_get_buffer(Socket& s, int id, char** value, int* length) {
  switch (id) {
    case ZEK_USER_DATA:
      if (!s.user_data.size()) return ZEK_ERR_ATTRIBUTE_NOT_SET;
      *value = static_cast<char*>(s.user_data.data());
      *length = static_cast<int>(s.user_data.size());
      return ZEK_OK;
    case ZEK_CONNECTION_CIPHER: return lend(s.cipher, value, length);
    case ZEK_CONNECTION_PROTOCOL: return lend(s.protocol, value, length);
    case ZEK_SERVER_HOST_NAME: return lend(s.host, value, length);
    default: {
      const char* v = nullptr;
      size_t len = 0;
      zek_status rc = get_setting(s.settings, id, &v, &len);
      if (rc == ZEK_OK) {
        *value = const_cast<char*>(v);
        *length = static_cast<int>(len);
      }
      return rc;
    }
  }
}

// The session timeout is the one numeric attribute an environment takes; descriptor and port
// belong to sockets.
zek_status set_numeric(zek_handle h, int id, int value) {
  if (Environment* e = as_env(h)) {
    if (id != ZEK_SESSION_TIMEOUT) return ZEK_ERR_BAD_ATTRIBUTE_ID;
    if (value < 0 || value > 86400) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
    std::lock_guard<std::mutex> lock(e->mu);
    // Zero selects 43200, so setting 0 and reading it back gives 43200. The range check above
    // accepts 0 to 86400 inclusive.
    e->session_timeout = value == 0 ? 43200 : value;
    return ZEK_OK;
  }
  Socket* s = as_soc(h);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  switch (id) {
    case ZEK_FD:
      if (value < 0) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
      if (s->state != SocState::fresh) return ZEK_ERR_ALREADY_INITIALIZED;
      s->fd = value;
      return ZEK_OK;
    case ZEK_SERVER_PORT:
      if (value < 0 || value > 65535) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
      if (s->state != SocState::fresh) return ZEK_ERR_ALREADY_INITIALIZED;
      s->port = value;
      return ZEK_OK;
    // Unlike descriptor and port, the timeout may be changed after the socket has left the fresh
    // state.
    case ZEK_SESSION_TIMEOUT:
      if (value < 0 || value > 86400) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
      s->session_timeout = value == 0 ? 43200 : value;
      return ZEK_OK;
    default:
      return ZEK_ERR_BAD_ATTRIBUTE_ID;
  }
}

zek_status get_numeric(zek_handle h, int id, int* value) {
  if (Environment* e = as_env(h)) {
    if (id != ZEK_SESSION_TIMEOUT) return ZEK_ERR_BAD_ATTRIBUTE_ID;
    std::lock_guard<std::mutex> lock(e->mu);
    *value = e->session_timeout;
    return ZEK_OK;
  }
  Socket* s = as_soc(h);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  switch (id) {
    case ZEK_FD: *value = s->fd; return ZEK_OK;
    case ZEK_SERVER_PORT: *value = s->port; return ZEK_OK;
    case ZEK_SESSION_TIMEOUT: *value = s->session_timeout; return ZEK_OK;
    case ZEK_SESSION_REUSED:
      // Reuse is only known after a handshake, and the check also keeps SSL_session_reused from
      // running before the socket is connected.
      if (s->state != SocState::connected) return ZEK_ERR_NOT_CONNECTED;
      *value = SSL_session_reused(s->ssl) ? 1 : 0;
      return ZEK_OK;
    default: return ZEK_ERR_BAD_ATTRIBUTE_ID;
  }
}

// Checks the id before the value, so an unknown id is reported as such whatever value comes with
// it. An environment accepts both groups of ids, a socket only the shared one.
zek_status set_enum(zek_handle h, int id, int value) {
  if (Environment* e = as_env(h)) {
    if (known_env_enum(id)) {
      if (!valid_env_enum(id, value)) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
    } else if (!known_enum(id)) {
      return ZEK_ERR_BAD_ATTRIBUTE_ID;
    } else if (!valid_enum(id, value)) {
      return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
    }
    std::lock_guard<std::mutex> lock(e->mu);
    e->settings.enums[id] = value;
    return ZEK_OK;
  }
  Socket* s = as_soc(h);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  if (!known_enum(id)) return ZEK_ERR_BAD_ATTRIBUTE_ID;
  if (!valid_enum(id, value)) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
  // Comes after the id and value checks, so a wrong argument is reported as such even on a
  // connected socket.
  if (s->state != SocState::fresh) return ZEK_ERR_ALREADY_INITIALIZED;
  s->settings.enums[id] = value;
  return ZEK_OK;
}

// Reads through enum_or, so an enum that was never set yields its default and not
// ZEK_ERR_ATTRIBUTE_NOT_SET, unlike buffers.
zek_status get_enum(zek_handle h, int id, int* value) {
  if (Environment* e = as_env(h)) {
    if (!known_enum(id) && !known_env_enum(id)) return ZEK_ERR_BAD_ATTRIBUTE_ID;
    std::lock_guard<std::mutex> lock(e->mu);
    *value = e->settings.enum_or(id, default_enum(id));
    return ZEK_OK;
  }
  Socket* s = as_soc(h);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  if (!known_enum(id)) return ZEK_ERR_BAD_ATTRIBUTE_ID;
  *value = s->settings.enum_or(id, default_enum(id));
  return ZEK_OK;
}

}  // namespace
}  // namespace zek

using namespace zek;

extern "C" {

// Only constructs the object; attributes are set on it before zek_environment_init. The handle is
// nulled first, so a failed allocation leaves null behind.
ZEK_API zek_status zek_environment_open(zek_handle* env) {
  if (!env) return ZEK_ERR_BAD_ARGUMENT;
  *env = nullptr;
  return guarded([&] {
    *env = new Environment;
    return ZEK_OK;
  });
}

ZEK_API zek_status zek_environment_init(zek_handle env) {
  Environment* e = as_env(env);
  if (!e) return ZEK_ERR_BAD_HANDLE;
  return guarded([&] { return environment_init(*e); });
}

// Takes the address of the handle so that it can null the caller's copy; other copies of the
// handle are dangling afterwards.
ZEK_API zek_status zek_environment_close(zek_handle* env) {
  if (!env) return ZEK_ERR_BAD_ARGUMENT;
  Environment* e = as_env(*env);
  if (!e) return ZEK_ERR_BAD_HANDLE;
  e->magic = 0;
  delete e;
  *env = nullptr;
  return ZEK_OK;
}

ZEK_API zek_status zek_secure_soc_open(zek_handle env, zek_handle* soc) {
  if (!soc) return ZEK_ERR_BAD_ARGUMENT;
  *soc = nullptr;
  Environment* e = as_env(env);
  if (!e) return ZEK_ERR_BAD_HANDLE;
  return guarded([&] {
    // Goes through a local, so the caller's handle stays null unless socket_open reports success.
    Socket* s = nullptr;
    zek_status rc = socket_open(*e, s);
    if (rc == ZEK_OK) *soc = s;
    return rc;
  });
}

ZEK_API zek_status zek_secure_soc_init(zek_handle soc) {
  Socket* s = as_soc(soc);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  return guarded([&] { return socket_init(*s); });
}

ZEK_API zek_status zek_secure_soc_close(zek_handle* soc) {
  if (!soc) return ZEK_ERR_BAD_ARGUMENT;
  Socket* s = as_soc(*soc);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  // Must run before the delete, while the socket's members still exist.
  socket_close(*s);
  delete s;
  *soc = nullptr;
  return ZEK_OK;
}

// Only the handle is checked here; buffer, length and count go on to socket_read as given.
ZEK_API zek_status zek_secure_soc_read(zek_handle soc, char* buffer, int length, int* count) {
  Socket* s = as_soc(soc);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  return guarded([&] { return socket_read(*s, buffer, length, count); });
}

ZEK_API zek_status zek_secure_soc_write(zek_handle soc, const char* buffer, int length, int* count) {
  Socket* s = as_soc(soc);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  return guarded([&] { return socket_write(*s, buffer, length, count); });
}

// Negative lengths are refused up front because value_length casts to size_t, where -1 would
// become a huge count. Data that contains NUL bytes needs an explicit length, since 0 stops at the
// first one.
ZEK_API zek_status zek_attribute_set_buffer(zek_handle h, int id, const char* value, int length) {
  if (length < 0) return ZEK_ERR_BAD_ARGUMENT;
  return guarded([&] {
    size_t len = value_length(value, length);
    if (Environment* e = as_env(h)) return env_set_buffer(*e, id, value, len);
    if (Socket* s = as_soc(h)) return soc_set_buffer(*s, id, value, len);
    return ZEK_ERR_BAD_HANDLE;
  });
}

ZEK_API zek_status zek_attribute_get_buffer(zek_handle h, int id, char** value, int* length) {
  if (!value || !length) return ZEK_ERR_BAD_ARGUMENT;
  return guarded([&] {
    if (Environment* e = as_env(h)) return env_get_buffer(*e, id, value, length);
    if (Socket* s = as_soc(h)) return soc_get_buffer(*s, id, value, length);
    return ZEK_ERR_BAD_HANDLE;
  });
}

ZEK_API zek_status zek_attribute_set_numeric_value(zek_handle h, int id, int value) {
  return guarded([&] { return set_numeric(h, id, value); });
}

ZEK_API zek_status zek_attribute_get_numeric_value(zek_handle h, int id, int* value) {
  if (!value) return ZEK_ERR_BAD_ARGUMENT;
  return guarded([&] { return get_numeric(h, id, value); });
}

ZEK_API zek_status zek_attribute_set_enum(zek_handle h, int id, int value) {
  return guarded([&] { return set_enum(h, id, value); });
}

ZEK_API zek_status zek_attribute_get_enum(zek_handle h, int id, int* value) {
  if (!value) return ZEK_ERR_BAD_ARGUMENT;
  return guarded([&] { return get_enum(h, id, value); });
}

ZEK_API zek_status zek_attribute_set_callback(zek_handle env, int id, void* table) {
  Environment* e = as_env(env);
  // A socket is a good handle but has no callbacks, hence a different status from a handle that is
  // neither.
  if (!e) return as_soc(env) ? ZEK_ERR_BAD_ATTRIBUTE_ID : ZEK_ERR_BAD_HANDLE;
  if (id != ZEK_IO_CALLBACK) return ZEK_ERR_BAD_ATTRIBUTE_ID;
  if (!table) return ZEK_ERR_BAD_ARGUMENT;
  // Copies the table, so the caller's need not outlive the call, and memcpy asks nothing of its
  // alignment. It is checked before the lock is taken, so a bad one leaves the current e->io
  // untouched.
  zek_io_table t;
  std::memcpy(&t, table, sizeof t);
  if (!t.io_read || !t.io_write) return ZEK_ERR_BAD_ATTRIBUTE_VALUE;
  std::lock_guard<std::mutex> lock(e->mu);
  e->io = t;
  return ZEK_OK;
}

ZEK_API zek_status zek_attribute_get_cert_info(zek_handle soc, int id, zek_cert_data_elem** elems, int* count) {
  if (!elems || !count) return ZEK_ERR_BAD_ARGUMENT;
  *elems = nullptr;
  *count = 0;
  Socket* s = as_soc(soc);
  if (!s) return ZEK_ERR_BAD_HANDLE;
  if (id != ZEK_CERT_INFO) return ZEK_ERR_BAD_ATTRIBUTE_ID;
  if (s->state != SocState::connected) return ZEK_ERR_NOT_CONNECTED;
  return guarded([&] {
    // Built on the first request and kept; later calls return the same array without touching the
    // certificate again.
    if (!s->cert_info_built) build_cert_info(SSL_get0_peer_certificate(s->ssl), *s);
    *elems = reinterpret_cast<zek_cert_data_elem*>(s->cert_elems.data());
    *count = static_cast<int>(s->cert_elems.size() / sizeof(zek_cert_data_elem));
    return ZEK_OK;
  });
}

// Walks the key database in index order and returns the first entry whose label matches exactly,
// case included. No reference is taken on the certificate here.
ZEK_API zek_status zek_get_cert_by_label(zek_handle env, const char* label, void** cert) {
  if (!label || !cert) return ZEK_ERR_BAD_ARGUMENT;
  *cert = nullptr;
  Environment* e = as_env(env);
  if (!e) return ZEK_ERR_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  // The database hangs off core, which is null until the environment has been initialised.
  if (!e->core) return ZEK_ERR_NOT_INITIALIZED;
  size_t n = zek_cms_keydb_count(e->core->db);
  for (size_t i = 0; i < n; ++i) {
    const char* l = nullptr;
    X509* x = nullptr;
    int has_key = 0;
    // An entry that cannot be read or has no label is passed over, so strcmp never sees null.
    if (zek_cms_keydb_entry(e->core->db, i, &l, &x, &has_key) == ZEK_CMS_OK && l && std::strcmp(l, label) == 0) {
      *cert = x;
      return ZEK_OK;
    }
  }
  return ZEK_KEYDB_LABEL_NOT_FOUND;
}

}  // extern "C"
