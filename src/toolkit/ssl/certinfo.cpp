// Certificate data (700): the elements of the server certificate.
#include <cstddef>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "ssl/internal.h"

namespace zek {

namespace {

// Turns a certificate into an array of packed 16-byte elements that a C caller can walk.
// build_cert_info formats one field after another as text, and add keeps each text on the socket
// and appends an element pointing at it. The elements hold bare pointers, so cert_texts has to
// live as long as cert_elems, and both last only until the next build. The size is 4 bytes of id,
// 8 of pointer and 4 of length, with no padding.
constexpr size_t kElemSize = 16;
static_assert(sizeof(zek_cert_data_elem) == kElemSize);

void add(Socket& s, int32_t id, std::string text) {
  // Each string sits in its own allocation, so its characters stay put when the vector grows. Held
  // by value, short strings would move and leave earlier elements dangling.
  s.cert_texts.push_back(std::make_unique<std::string>(std::move(text)));
  const std::string& t = *s.cert_texts.back();
  // The text pointer sits unaligned at byte 4: copy bytes, never store
  // through a misaligned pointer.
  unsigned char elem[kElemSize];
  const char* p = t.c_str();
  int32_t len = static_cast<int32_t>(t.size());
  std::memcpy(elem + offsetof(zek_cert_data_elem, cert_data_id), &id, sizeof id);
  std::memcpy(elem + offsetof(zek_cert_data_elem, cert_data), &p, sizeof p);
  std::memcpy(elem + offsetof(zek_cert_data_elem, cert_data_len), &len, sizeof len);
  s.cert_elems.insert(s.cert_elems.end(), elem, elem + kElemSize);
}

std::string name_text(const X509_NAME* n) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return {};
  // Dropping ASN1_STRFLGS_ESC_MSB keeps bytes above 127 as they are instead of escaping them as
  // hex.
  X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string s(data ? data : "", len > 0 ? static_cast<size_t>(len) : 0);
  BIO_free(b);
  return s;
}

std::string time_text(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm fills in the current time for null.
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

std::string serial_text(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return {};
  // Whole bytes in upper-case hex, so a serial of 10 gives "0A".
  char* hex = BN_bn2hex(bn);
  std::string s = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string asn1_text(const ASN1_STRING* a) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, a);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  char buf[64];
  const unsigned char* d = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  // The address length alone decides the family; other lengths give an empty text, which is still
  // added as an element of length 0.
  int af = len == 4 ? AF_INET : len == 16 ? AF_INET6 : -1;
  if (af < 0 || !inet_ntop(af, d, buf, sizeof buf)) return {};
  return buf;
}

void add_common_names(X509* cert, Socket& s) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    add(s, ZEK_CERT_COMMON_NAME, asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
}

void add_alt_names(X509* cert, Socket& s) {
  // Null when the extension is absent; the loop then does nothing and GENERAL_NAMES_free accepts
  // it.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    switch (g->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI:
        add(s, ZEK_CERT_SUBJECT_ALT_NAME, asn1_text(g->d.ia5));
        break;
      case GEN_IPADD:
        add(s, ZEK_CERT_SUBJECT_ALT_NAME, ip_text(g->d.ip));
        break;
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
}

}  // namespace

void build_cert_info(X509* cert, Socket& s) {
  s.cert_elems.clear();
  s.cert_texts.clear();
  if (cert) {
    add(s, ZEK_CERT_SUBJECT, name_text(X509_get_subject_name(cert)));
    add(s, ZEK_CERT_ISSUER, name_text(X509_get_issuer_name(cert)));
    add(s, ZEK_CERT_SERIAL, serial_text(X509_get0_serialNumber(cert)));
    add(s, ZEK_CERT_NOT_BEFORE, time_text(X509_get0_notBefore(cert)));
    add(s, ZEK_CERT_NOT_AFTER, time_text(X509_get0_notAfter(cert)));
    add_common_names(cert, s);
    add_alt_names(cert, s);
  }
  // Set last, so an exception on the way leaves it false and the next request builds again from
  // empty.
  s.cert_info_built = true;
}

}  // namespace zek
