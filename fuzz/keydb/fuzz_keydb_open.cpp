// Arbitrary bytes as a key database and as a stash file: every open must
// end in a status of the library (and a database that opened must hold a
// trust anchor), never a crash, a leak or an overrun.
//
// Each input is also opened with its MAC made good for the fuzzer's
// password, so that mutations get past the MAC into the safes and bags.
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/pkcs12.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zek_cms.h"

namespace {

constexpr const char *kPassword = "fuzz";

struct MemFile {
  MemFile() {
    fd = memfd_create("fuzz-keydb", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void set(const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
  int fd;
  std::string path;
};

MemFile &keydb_file() {
  static MemFile f;
  return f;
}

void check_open(const char *password, const char *stash) {
  zek_keydb *db = nullptr;
  int rc = zek_cms_keydb_open(nullptr, nullptr, keydb_file().path.c_str(), password, stash, &db);
  if (zek_cms_strerror(rc) == nullptr) std::abort();
  if ((rc == ZEK_CMS_OK) != (db != nullptr)) std::abort();
  if (!db) return;
  if (sk_X509_num(zek_cms_keydb_trust_anchors(db)) <= 0) std::abort();
  for (size_t i = 0; i < zek_cms_keydb_count(db); ++i) {
    const char *label = nullptr;
    X509 *cert = nullptr;
    int has_key = 0;
    if (zek_cms_keydb_entry(db, i, &label, &cert, &has_key) != ZEK_CMS_OK || !cert) std::abort();
    if (has_key && label) {
      X509 *c = nullptr;
      EVP_PKEY *k = nullptr;
      STACK_OF(X509) *chain = nullptr;
      if (zek_cms_keydb_identity(db, label, &c, &k, &chain) != ZEK_CMS_OK || !c || !k || !chain) std::abort();
    }
  }
  zek_cms_keydb_close(db);
}

// The input with a MAC computed for kPassword, or empty when it is no
// PKCS#12 structure at all.
std::string remac(const uint8_t *data, size_t size) {
  const unsigned char *p = data;
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(size));
  if (!p12) return {};
  std::string out;
  // One iteration keeps the fuzzer fast; the iteration count is read from
  // the file like any other.
  if (PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, 1, EVP_sha256())) {
    unsigned char *der = nullptr;
    int len = i2d_PKCS12(p12, &der);
    if (len > 0) out.assign(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  keydb_file().set(data, size);
  check_open(kPassword, nullptr);
  // The same bytes as a stash file (of a database that is the same file).
  check_open(nullptr, keydb_file().path.c_str());
  char buf[1100];
  int rc = zek_cms_stash_read(keydb_file().path.c_str(), buf, sizeof buf);
  if (zek_cms_strerror(rc) == nullptr) std::abort();

  std::string fixed = remac(data, size);
  if (!fixed.empty()) {
    keydb_file().set(reinterpret_cast<const uint8_t *>(fixed.data()), fixed.size());
    check_open(kPassword, nullptr);
  }
  return 0;
}
