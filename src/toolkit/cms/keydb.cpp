// The key database: a PKCS#12 file decoded into trust anchors (every
// certificate without a key) and client identities (a certificate with its
// key, chosen by friendly name).
//
// The PKCS#12 container (MAC, encrypted safes, shrouded keys) is decoded in
// the caller's library context. Files written with older algorithms (RC2,
// PKCS#12 key derivation) need providers that context may lack, such as
// OpenSSL's legacy provider or anything outside a FIPS provider: then the
// container is decoded again in a short-lived context of this library's own
// with the default and legacy providers, and only the certificates and keys
// that come out of it are made in the caller's context. Nothing is ever
// loaded into OpenSSL's default context.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "file_read.h"
#include "own_context.h"
#include "ossl_ptr.h"
#include "zek_cms.h"

namespace zek_cms {
namespace {

// A key database holds a handful of certificates; these bounds only stop
// a hostile file from making the decoder work without end.
constexpr size_t kMaxKeydbSize = 4u << 20;
constexpr size_t kMaxBags = 4096;
constexpr int kMaxNesting = 4;
constexpr size_t kStashPasswordCap = 1026;
// Key derivation runs as many rounds as the file asks for. Writers use a
// few thousand up to some hundred thousand; more than this per derivation,
// or in all for one file, would only stall the caller.
constexpr long kMaxIterations = 2000000;
constexpr long kMaxTotalIterations = 8000000;

struct Entry {
  X509Ptr cert;
  PkeyPtr key;
  std::optional<std::string> label;
  X509StackPtr chain;  // only for entries with a key
};

// One certificate or key bag, before keys are paired with certificates.
struct Item {
  X509Ptr cert;
  PkeyPtr key;
  std::optional<std::string> label;
  std::string key_id;
  bool paired = false;
};

struct Contents {
  std::vector<Item> certs;
  std::vector<Item> keys;
  size_t bags = 0;
};

// The password as the PKCS#12 functions take it. An empty password has two
// encodings in the wild (an empty string and none at all); `pass` is the one
// the file's MAC verified with.
struct Password {
  const char *pass;
  int len;
};

struct Decoder {
  OSSL_LIB_CTX *container_ctx;  // MAC, decryption
  const char *container_propq;
  OSSL_LIB_CTX *libctx;  // the certificates and keys handed out
  const char *propq;
  Password password{nullptr, 0};
  Contents contents;
  long iterations = 0;  // spent and to be spent on key derivation
};

// Counts the rounds of one derivation against the bounds; false when over.
bool spend(Decoder &d, const ASN1_INTEGER *iter) {
  long n = iter ? ASN1_INTEGER_get(iter) : 1;
  if (n <= 0 || n > kMaxIterations) return false;
  d.iterations += n;
  return d.iterations <= kMaxTotalIterations;
}

// The rounds of a password-based encryption algorithm: PBES2 with PBKDF2,
// or the PKCS#12 schemes. Other key derivations (scrypt) are bounded by
// OpenSSL's own memory limit and let through.
bool pbe_within_bounds(Decoder &d, const X509_ALGOR *alg) {
  if (!alg || !alg->parameter) return false;
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    std::unique_ptr<PBEPARAM, OsslFree<PBEPARAM_free>> pbe(
        static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
    return pbe && spend(d, pbe->iter);
  }
  std::unique_ptr<PBE2PARAM, OsslFree<PBE2PARAM_free>> pbe2(
      static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || !pbe2->keyfunc) return false;
  if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return true;
  if (!pbe2->keyfunc->parameter) return false;
  std::unique_ptr<PBKDF2PARAM, OsslFree<PBKDF2PARAM_free>> kdf(static_cast<PBKDF2PARAM *>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  return kdf && spend(d, kdf->iter);
}

std::optional<std::string> friendly_name(PKCS12_SAFEBAG *bag) {
  OsslStringPtr name(PKCS12_get_friendlyname(bag));
  if (!name) return std::nullopt;
  return std::string(name.get());
}

std::string local_key_id(const PKCS12_SAFEBAG *bag) {
  const ASN1_TYPE *id = PKCS12_get_attr_gen(PKCS12_SAFEBAG_get0_attrs(bag), NID_localKeyID);
  if (!id || id->type != V_ASN1_OCTET_STRING || !id->value.octet_string) return {};
  const ASN1_OCTET_STRING *s = id->value.octet_string;
  return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Verifies the MAC and settles which encoding of the password the file uses.
int verify_mac(Decoder &d, PKCS12 *p12, const char *password, Password *out) {
  if (!PKCS12_mac_present(p12)) return ZEK_KEYDB_NO_MAC;
  const ASN1_OCTET_STRING *stored = nullptr;
  const ASN1_INTEGER *iter = nullptr;
  PKCS12_get0_mac(&stored, nullptr, nullptr, &iter, p12);
  if (!stored) return ZEK_KEYDB_CORRUPT;
  if (!spend(d, iter)) return ZEK_KEYDB_CORRUPT;
  Password tries[2] = {{password, static_cast<int>(std::strlen(password))}, {nullptr, 0}};
  int n_tries = password[0] == '\0' ? 2 : 1;
  for (int i = 0; i < n_tries; ++i) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // A MAC that cannot even be computed needs a provider we lack (or
    // names a digest nobody has): that is not a wrong password.
    if (!PKCS12_gen_mac(p12, tries[i].pass, tries[i].len, mac, &mac_len)) return ZEK_KEYDB_UNSUPPORTED;
    bool same = static_cast<int>(mac_len) == ASN1_STRING_length(stored) &&
                CRYPTO_memcmp(mac, ASN1_STRING_get0_data(stored), mac_len) == 0;
    OPENSSL_cleanse(mac, sizeof mac);
    if (same) {
      *out = tries[i];
      return ZEK_CMS_OK;
    }
  }
  return ZEK_KEYDB_BAD_PASSWORD;
}

// OpenSSL fills in a certificate's extension data (key identifiers,
// flags, fingerprint) on its first use. Done here, before any handshake
// shares the certificate, so that concurrent handshakes only read it. The
// outcome is kept in the certificate either way: one that fails is refused
// where it is used, as before.
void fill_caches(X509 *cert) { (void)X509_check_purpose(cert, -1, 0); }

int decode_cert_bag(Decoder &d, PKCS12_SAFEBAG *bag) {
  // Only X.509 certificates; SDSI certificates are passed over.
  if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return ZEK_CMS_OK;
  X509Ptr plain(PKCS12_SAFEBAG_get1_cert(bag));
  if (!plain) return ZEK_KEYDB_CORRUPT;
  // Made again in the caller's context, so that verifying with it later
  // uses that context's providers.
  unsigned char *der = nullptr;
  int len = i2d_X509(plain.get(), &der);
  if (len <= 0) return ZEK_KEYDB_CORRUPT;
  OsslBytesPtr der_owner(der);
  X509 *x = X509_new_ex(d.libctx, d.propq);
  if (!x) return ZEK_CMS_NO_MEMORY;
  const unsigned char *p = der;
  if (!d2i_X509(&x, &p, len)) return ZEK_KEYDB_CORRUPT;  // d2i freed x
  X509Ptr cert(x);
  fill_caches(cert.get());
  Item item;
  item.cert = std::move(cert);
  item.label = friendly_name(bag);
  item.key_id = local_key_id(bag);
  d.contents.certs.push_back(std::move(item));
  return ZEK_CMS_OK;
}

int decode_key_bag(Decoder &d, PKCS12_SAFEBAG *bag, bool shrouded) {
  P8Ptr decrypted;
  const PKCS8_PRIV_KEY_INFO *p8 = nullptr;
  if (shrouded) {
    const X509_SIG *sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    const X509_ALGOR *alg = nullptr;
    if (sig) X509_SIG_get0(sig, &alg, nullptr);
    if (!pbe_within_bounds(d, alg)) return ZEK_KEYDB_CORRUPT;
    decrypted.reset(PKCS12_decrypt_skey_ex(bag, d.password.pass, d.password.len, d.container_ctx, d.container_propq));
    // The MAC verified, so the bag is as its writer made it: failing to
    // decrypt it means a missing algorithm.
    if (!decrypted) return ZEK_KEYDB_UNSUPPORTED;
    p8 = decrypted.get();
  } else {
    p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
    if (!p8) return ZEK_KEYDB_CORRUPT;
  }
  PkeyPtr key(EVP_PKCS82PKEY_ex(p8, d.libctx, d.propq));
  if (!key) return ZEK_KEYDB_UNSUPPORTED;
  Item item;
  item.key = std::move(key);
  item.label = friendly_name(bag);
  item.key_id = local_key_id(bag);
  d.contents.keys.push_back(std::move(item));
  return ZEK_CMS_OK;
}

int decode_bags(Decoder &d, const STACK_OF(PKCS12_SAFEBAG) *bags, int depth) {
  if (depth > kMaxNesting) return ZEK_KEYDB_CORRUPT;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    if (++d.contents.bags > kMaxBags) return ZEK_KEYDB_CORRUPT;
    PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    int rc = ZEK_CMS_OK;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: rc = decode_cert_bag(d, bag); break;
      case NID_keyBag: rc = decode_key_bag(d, bag, false); break;
      case NID_pkcs8ShroudedKeyBag: rc = decode_key_bag(d, bag, true); break;
      case NID_safeContentsBag: rc = decode_bags(d, PKCS12_SAFEBAG_get0_safes(bag), depth + 1); break;
      default: break;  // CRLs and secrets are no business of ours
    }
    if (rc != ZEK_CMS_OK) return rc;
  }
  return ZEK_CMS_OK;
}

int decode_safe(Decoder &d, PKCS7 *p7) {
  BagStackPtr bags;
  if (PKCS7_type_is_data(p7)) {
    bags.reset(PKCS12_unpack_p7data(p7));
    if (!bags) return ZEK_KEYDB_CORRUPT;
  } else if (PKCS7_type_is_encrypted(p7)) {
    const PKCS7_ENCRYPT *enc = p7->d.encrypted;
    if (!enc || !enc->enc_data || !pbe_within_bounds(d, enc->enc_data->algorithm)) return ZEK_KEYDB_CORRUPT;
    bags.reset(PKCS12_unpack_p7encdata(p7, d.password.pass, d.password.len));
    if (!bags) return ZEK_KEYDB_UNSUPPORTED;
  } else {
    return ZEK_CMS_OK;  // public-key protected safes are not used for key databases
  }
  return decode_bags(d, bags.get(), 0);
}

int decode_container(const WipedBytes &file, const char *password, Decoder &d) {
  // The object made in the container context before decoding carries that
  // context into the MAC and the decryption; d2i frees it on failure.
  PKCS12 *raw = PKCS12_init_ex(NID_pkcs7_data, d.container_ctx, d.container_propq);
  if (!raw) return ZEK_CMS_NO_MEMORY;
  const unsigned char *p = file.data();
  if (!d2i_PKCS12(&raw, &p, static_cast<long>(file.size()))) return ZEK_KEYDB_CORRUPT;
  Pkcs12Ptr p12(raw);
  if (p != file.data() + file.size()) return ZEK_KEYDB_CORRUPT;

  int rc = verify_mac(d, p12.get(), password, &d.password);
  if (rc != ZEK_CMS_OK) return rc;
  P7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return ZEK_KEYDB_CORRUPT;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    rc = decode_safe(d, sk_PKCS7_value(safes.get(), i));
    if (rc != ZEK_CMS_OK) return rc;
  }
  return ZEK_CMS_OK;
}

bool key_fits(X509 *cert, EVP_PKEY *key) { return X509_check_private_key(cert, key) == 1; }

// Each key goes with the certificate of the same local key ID (the MAC
// vouches for the file, as for openssl's own reader) or, for files without
// IDs, with the first unpaired certificate of its public key. A key whose
// certificate is not in the file is of no use and is dropped.
void pair_keys(Contents &c) {
  for (Item &key : c.keys) {
    Item *match = nullptr;
    for (Item &cert : c.certs) {
      if (!cert.paired && !key.key_id.empty() && cert.key_id == key.key_id) {
        match = &cert;
        break;
      }
    }
    for (size_t i = 0; !match && i < c.certs.size(); ++i) {
      if (!c.certs[i].paired && key_fits(c.certs[i].cert.get(), key.key.get())) match = &c.certs[i];
    }
    if (!match) continue;
    match->paired = true;
    match->key = std::move(key.key);
    if (!match->label) match->label = key.label;
  }
}

bool self_issued(X509 *cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

// The certificates between a client certificate and its root, for the
// server: trust anchors in the file that issued it, up to but without the
// self-signed root.
X509StackPtr chain_of(X509 *leaf, const STACK_OF(X509) *anchors) {
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) throw std::bad_alloc();
  X509 *cur = leaf;
  for (int step = 0; step < sk_X509_num(anchors) && !self_issued(cur); ++step) {
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(anchors) && !issuer; ++i) {
      X509 *a = sk_X509_value(anchors, i);
      if (a != cur && X509_check_issued(a, cur) == X509_V_OK) issuer = a;
    }
    if (!issuer || self_issued(issuer)) break;
    if (!X509_up_ref(issuer)) throw std::bad_alloc();
    if (!sk_X509_push(chain.get(), issuer)) {
      X509_free(issuer);
      throw std::bad_alloc();
    }
    cur = issuer;
  }
  return chain;
}

}  // namespace
}  // namespace zek_cms

struct zek_keydb {
  std::vector<zek_cms::Entry> entries;
  zek_cms::X509StackPtr anchors;
};

namespace zek_cms {
namespace {

int build(Contents &c, zek_keydb &db) {
  pair_keys(c);
  db.anchors.reset(sk_X509_new_null());
  if (!db.anchors) return ZEK_CMS_NO_MEMORY;
  for (Item &item : c.certs) {
    if (!item.key) {
      if (!X509_up_ref(item.cert.get())) return ZEK_CMS_NO_MEMORY;
      if (!sk_X509_push(db.anchors.get(), item.cert.get())) {
        X509_free(item.cert.get());
        return ZEK_CMS_NO_MEMORY;
      }
    }
    Entry e;
    e.cert = std::move(item.cert);
    e.key = std::move(item.key);
    e.label = std::move(item.label);
    db.entries.push_back(std::move(e));
  }
  if (sk_X509_num(db.anchors.get()) == 0) return ZEK_KEYDB_NO_TRUST_ANCHOR;
  for (Entry &e : db.entries) {
    if (e.key) e.chain = chain_of(e.cert.get(), db.anchors.get());
  }
  return ZEK_CMS_OK;
}

int decode_in(OSSL_LIB_CTX *container_ctx, const char *container_propq, OSSL_LIB_CTX *libctx, const char *propq,
              const WipedBytes &file, const char *password, zek_keydb &db) {
  Decoder d{container_ctx, container_propq, libctx, propq, {}, {}};
  int rc = decode_container(file, password, d);
  if (rc != ZEK_CMS_OK) return rc;
  return build(d.contents, db);
}

int open_keydb(OSSL_LIB_CTX *libctx, const char *propq, const char *path, const char *password,
               zek_keydb **out) {
  WipedBytes file;
  switch (read_regular_file(path, kMaxKeydbSize, file)) {
    case ReadStatus::ok: break;
    case ReadStatus::not_found: return ZEK_KEYDB_NOT_FOUND;
    case ReadStatus::unreadable: return ZEK_KEYDB_UNREADABLE;
    case ReadStatus::too_large: return ZEK_KEYDB_CORRUPT;
  }
  auto db = std::make_unique<zek_keydb>();
  int rc = decode_in(libctx, propq, libctx, propq, file, password, *db);
  if (rc == ZEK_KEYDB_UNSUPPORTED) {
    OwnContext own;
    if (!own.load()) return ZEK_KEYDB_UNSUPPORTED;
    db = std::make_unique<zek_keydb>();
    // The caller's property query is about its own providers; ours answer
    // to none of it.
    rc = decode_in(own.get(), nullptr, libctx, propq, file, password, *db);
  }
  if (rc != ZEK_CMS_OK) return rc;
  *out = db.release();
  return ZEK_CMS_OK;
}

}  // namespace
}  // namespace zek_cms

extern "C" {

int zek_cms_keydb_open(OSSL_LIB_CTX *libctx, const char *propq, const char *path, const char *password,
                       const char *stash_path, zek_keydb **out) {
  if (!out) return ZEK_CMS_BAD_ARGUMENT;
  *out = nullptr;
  if (!path || !*path) return ZEK_CMS_BAD_ARGUMENT;
  zek_cms::ErrorMark mark;
  try {
    if (password && *password) return zek_cms::open_keydb(libctx, propq, path, password, out);
    if (!stash_path || !*stash_path) return ZEK_KEYDB_NO_PASSWORD;
    char stashed[zek_cms::kStashPasswordCap];
    int rc = zek_cms_stash_read(stash_path, stashed, sizeof stashed);
    if (rc == ZEK_CMS_OK) rc = zek_cms::open_keydb(libctx, propq, path, stashed, out);
    OPENSSL_cleanse(stashed, sizeof stashed);
    return rc;
  } catch (const std::bad_alloc &) {
    return ZEK_CMS_NO_MEMORY;
  }
}

void zek_cms_keydb_close(zek_keydb *db) { delete db; }

STACK_OF(X509) *zek_cms_keydb_trust_anchors(const zek_keydb *db) { return db ? db->anchors.get() : nullptr; }

int zek_cms_keydb_identity(const zek_keydb *db, const char *label, X509 **cert, EVP_PKEY **key,
                           STACK_OF(X509) **chain) {
  if (!db || !label) return ZEK_CMS_BAD_ARGUMENT;
  for (const zek_cms::Entry &e : db->entries) {
    if (e.key && e.label && *e.label == label) {
      if (cert) *cert = e.cert.get();
      if (key) *key = e.key.get();
      if (chain) *chain = e.chain.get();
      return ZEK_CMS_OK;
    }
  }
  return ZEK_KEYDB_LABEL_NOT_FOUND;
}

size_t zek_cms_keydb_count(const zek_keydb *db) { return db ? db->entries.size() : 0; }

int zek_cms_keydb_entry(const zek_keydb *db, size_t index, const char **label, X509 **cert, int *has_key) {
  if (!db || index >= db->entries.size()) return ZEK_CMS_BAD_ARGUMENT;
  const zek_cms::Entry &e = db->entries[index];
  if (label) *label = e.label ? e.label->c_str() : nullptr;
  if (cert) *cert = e.cert.get();
  if (has_key) *has_key = e.key ? 1 : 0;
  return ZEK_CMS_OK;
}

EVP_PKEY *zek_cms_keydb_entry_key(const zek_keydb *db, size_t index) {
  if (!db || index >= db->entries.size()) return nullptr;
  return db->entries[index].key.get();
}

}  // extern "C"
