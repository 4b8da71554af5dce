// Owning pointers for the OpenSSL objects this library handles.
#ifndef DZ_TOOLKIT_CMS_OSSL_PTR_H
#define DZ_TOOLKIT_CMS_OSSL_PTR_H

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace zek_cms {

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so an object is freed on
// every way out of a scope, exceptions included. The aliases pair types with their functions, and
// ErrorMark applies the same scoping to the error queue.
template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T *p) const {
    Free(p);
  }
};

// Frees the certificates along with the stack, so the stack must own a reference to each one.
inline void free_x509_stack(STACK_OF(X509) *sk) { sk_X509_pop_free(sk, X509_free); }
inline void free_p7_stack(STACK_OF(PKCS7) *sk) { sk_PKCS7_pop_free(sk, PKCS7_free); }
inline void free_bag_stack(STACK_OF(PKCS12_SAFEBAG) *sk) { sk_PKCS12_SAFEBAG_pop_free(sk, PKCS12_SAFEBAG_free); }
// OPENSSL_free is a macro and cannot be a template argument, hence this wrapper.
inline void free_cstr(char *s) { OPENSSL_free(s); }
inline void free_bytes(unsigned char *p) { OPENSSL_free(p); }

using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OsslFree<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OsslFree<PKCS8_PRIV_KEY_INFO_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OsslFree<free_x509_stack>>;
using P7StackPtr = std::unique_ptr<STACK_OF(PKCS7), OsslFree<free_p7_stack>>;
using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OsslFree<free_bag_stack>>;
using OsslStringPtr = std::unique_ptr<char, OsslFree<free_cstr>>;
using OsslBytesPtr = std::unique_ptr<unsigned char, OsslFree<free_bytes>>;

// Keeps the caller's OpenSSL error queue as it was: our failures are told
// by status, not by entries left behind.
class ErrorMark {
 public:
  // Copying is deleted because each mark must be popped exactly once.
  ErrorMark() { ERR_set_mark(); }
  ErrorMark(const ErrorMark &) = delete;
  ErrorMark &operator=(const ErrorMark &) = delete;
  ~ErrorMark() { ERR_pop_to_mark(); }
};

}  // namespace zek_cms

#endif
