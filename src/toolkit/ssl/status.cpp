// zek_strerror: the trace text of every status.
#include "ssl/internal.h"

namespace {

// Turns a status number into fixed English text. zek_strerror searches the toolkit's own table
// first, then asks the certificate layer, and ends with a general text, so it has an answer for
// any number. The table is constant, so searching it needs no lock.
struct StatusText {
  zek_status status;
  const char* text;
};

// Rows are matched by value and not by position, so their order is free as long as no two share a
// status. A new toolkit status needs a row here, or its lookup falls through to zek_cms_strerror.
constexpr StatusText kTexts[] = {
    {ZEK_OK, "Success"},
    {ZEK_ERR_BAD_HANDLE, "The handle is not a valid toolkit handle of this kind"},
    {ZEK_ERR_BAD_ARGUMENT, "A required argument is missing or out of range"},
    {ZEK_ERR_NO_MEMORY, "Out of memory"},
    {ZEK_ERR_BAD_ATTRIBUTE_ID, "The attribute identifier is not valid for this handle"},
    {ZEK_ERR_BAD_ATTRIBUTE_VALUE, "The attribute value is not valid"},
    {ZEK_ERR_ATTRIBUTE_NOT_SET, "The attribute has no value"},
    {ZEK_ERR_ATTRIBUTE_WRITE_ONLY, "The attribute can be set but not read"},
    {ZEK_ERR_NOT_INITIALIZED, "The environment is not initialized"},
    {ZEK_ERR_ALREADY_INITIALIZED, "The environment or secure socket is already initialized"},
    {ZEK_ERR_INTERNAL, "Internal error in the TLS engine"},
    {ZEK_ERR_NO_KEYDB, "No key database file was specified"},
    {ZEK_ERR_NO_IO_CALLBACK, "No I/O callbacks were registered"},
    {ZEK_ERR_INIT_PARM_NOT_VALID, "FIPS processing was requested but is not available"},
    {ZEK_ERR_CRYPTO_PROVIDER, "The cryptographic provider could not be loaded"},
    {ZEK_ERR_BAD_SIGALG_LIST, "The signature algorithm list is not valid"},
    {ZEK_ERR_CLIENT_CERT_UNUSABLE, "The client certificate or its key cannot be used"},
    {ZEK_ERR_NO_HOST_NAME, "No server host name was set for certificate verification"},
    {ZEK_ERR_CERT_UNTRUSTED, "The server certificate is not signed by a trusted certificate"},
    {ZEK_ERR_CERT_EXPIRED, "The server certificate has expired"},
    {ZEK_ERR_CERT_NOT_YET_VALID, "The server certificate is not yet valid"},
    {ZEK_ERR_HOST_NAME_MISMATCH, "The server certificate does not match the host name"},
    {ZEK_ERR_SOCKET_CLOSED, "The connection was closed by the peer"},
    {ZEK_ERR_HANDSHAKE_FAILED, "The TLS handshake failed"},
    {ZEK_ERR_NO_SHARED_CIPHER, "The server accepted none of the offered cipher suites"},
    {ZEK_ERR_NO_SHARED_PROTOCOL, "The server supports none of the enabled protocol versions"},
    {ZEK_ERR_NO_CIPHER_AVAILABLE, "The cipher settings leave no usable cipher suite"},
    {ZEK_ERR_NO_PROTOCOL_AVAILABLE, "The protocol settings leave no usable protocol version"},
    {ZEK_ERR_IO, "An I/O callback failed"},
    {ZEK_ERR_CERT_INVALID, "The server certificate could not be verified"},
    {ZEK_ERR_NOT_CONNECTED, "The secure socket has not completed its handshake"},
    {ZEK_ERR_PEER_CERT_REFUSED, "The server refused or required a client certificate"},
    {ZEK_ERR_SOCKET_OPTIONS, "The socket options callback failed"},
    {ZEK_ERR_CONNECTION_FAILED, "The secure socket failed earlier and cannot be used"},
    {ZEK_WOULD_BLOCK, "The operation would block"},
};

}  // namespace

// Texts from the table are string literals: the caller must not free them, and they stay valid for
// the life of the process.
extern "C" ZEK_API const char* zek_strerror(zek_status status) {
  for (const StatusText& t : kTexts)
    if (t.status == status) return t.text;
  // The engine returns failures of key database calls, such as the lookup in set_identity, with
  // that layer's own numbers, so they can arrive here. A null answer means that the number is
  // unknown there too.
  if (const char* t = zek_cms_strerror(status)) return t;
  return "Unknown toolkit status";
}
