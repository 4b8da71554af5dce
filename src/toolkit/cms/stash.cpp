// The stash file: the key database password, obfuscated, in a file that
// only its owner can read. The format is in docs/toolkit.md ("Stash file").
//
// The keystream comes from a salt kept in the file itself, so this hides
// the password from a casual look (and from grep), nothing more; what keeps
// it secret is the file's mode 0600.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "file_read.h"
#include "ossl_ptr.h"
#include "own_context.h"
#include "zek_cms.h"

namespace zek_cms {
namespace {

// Writes and reads a fixed-size password file: magic at 0, salt at 8, masked body at 24, check
// value at 1050, 1082 bytes in all. Writing goes through encode, which fills a StashImage, and
// then write_file_0600; reading takes the file's bytes to decode, which undoes the mask and
// verifies the check value before it uses the length. Both directions share apply_keystream and
// check_value, and the check covers the clear body, so it is computed before masking and after
// unmasking.
constexpr char kMagic[8] = {'D', 'Z', 'S', 'T', 'A', 'S', 'H', '1'};
constexpr size_t kSaltSize = 16;
constexpr size_t kMaxPassword = 1024;
constexpr size_t kBodySize = 2 + kMaxPassword;  // length, password, random fill
constexpr size_t kCheckSize = 32;
constexpr size_t kSaltAt = sizeof kMagic;
constexpr size_t kBodyAt = kSaltAt + kSaltSize;
constexpr size_t kCheckAt = kBodyAt + kBodySize;
constexpr size_t kStashSize = kCheckAt + kCheckSize;

using Digest = std::array<unsigned char, 32>;

// One digest context reused for several hashes: each runs begin, add, end. The constructor cannot
// report failure, so ok() must be tested before begin().
class Sha256 {
 public:
  explicit Sha256(OSSL_LIB_CTX *ctx) : md_(EVP_MD_fetch(ctx, "SHA2-256", nullptr)), mdctx_(EVP_MD_CTX_new()) {}
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  ~Sha256() {
    EVP_MD_CTX_free(mdctx_);
    EVP_MD_free(md_);
  }
  bool ok() const { return md_ && mdctx_; }
  bool begin() { return EVP_DigestInit_ex(mdctx_, md_, nullptr) == 1; }
  bool add(const void *p, size_t n) { return EVP_DigestUpdate(mdctx_, p, n) == 1; }
  bool end(Digest &out) { return EVP_DigestFinal_ex(mdctx_, out.data(), nullptr) == 1; }

 private:
  EVP_MD *md_;
  EVP_MD_CTX *mdctx_;
};

// body ^= SHA-256(salt || counter) for counter 0, 1, ... (big-endian).
bool apply_keystream(Sha256 &sha, const unsigned char *salt, unsigned char *body) {
  Digest block;
  // The body's 1026 bytes take 33 blocks: counters 0 to 31 cover 1024 bytes, and counter 32
  // supplies only the last two, which is why the inner loop also stops at kBodySize. XOR makes a
  // second run with the same salt restore the body.
  for (uint32_t counter = 0; counter * block.size() < kBodySize; ++counter) {
    unsigned char c[4] = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                          static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    if (!sha.begin() || !sha.add(salt, kSaltSize) || !sha.add(c, sizeof c) || !sha.end(block)) return false;
    size_t at = counter * block.size();
    for (size_t i = 0; i < block.size() && at + i < kBodySize; ++i) body[at + i] ^= block[i];
  }
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

// SHA-256(magic || salt || clear body).
bool check_value(Sha256 &sha, const unsigned char *salt, const unsigned char *body, Digest &out) {
  return sha.begin() && sha.add(kMagic, sizeof kMagic) && sha.add(salt, kSaltSize) && sha.add(body, kBodySize) &&
         sha.end(out);
}

bool random_bytes(unsigned char *p, size_t n) {
  while (n > 0) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // where it stopped.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Holds the clear password for a time on both paths, so it is wiped on destruction and cannot be
// copied.
class StashImage {
 public:
  StashImage() = default;
  StashImage(const StashImage &) = delete;
  StashImage &operator=(const StashImage &) = delete;
  ~StashImage() { OPENSSL_cleanse(bytes, sizeof bytes); }
  unsigned char bytes[kStashSize] = {};
};

// Needs len to be at most kMaxPassword, which zek_cms_stash_write checks; a longer one would
// overrun the body.
int encode(const char *password, size_t len, StashImage &img) {
  unsigned char *salt = img.bytes + kSaltAt;
  unsigned char *body = img.bytes + kBodyAt;
  std::memcpy(img.bytes, kMagic, sizeof kMagic);
  // The whole body is randomised first and the password laid over it, so the fill after it is
  // random and the file's size does not tell the length.
  if (!random_bytes(salt, kSaltSize) || !random_bytes(body, kBodySize)) return ZEK_STASH_WRITE_FAILED;
  // Big-endian length: 300 is stored as 1, 44, and decode rebuilds it as 1 * 256 + 44.
  body[0] = static_cast<unsigned char>(len >> 8);
  body[1] = static_cast<unsigned char>(len);
  std::memcpy(body + 2, password, len);
  OwnContext own;
  if (!own.load()) return ZEK_STASH_WRITE_FAILED;
  Sha256 sha(own.get());
  Digest check;
  if (!sha.ok() || !check_value(sha, salt, body, check) || !apply_keystream(sha, salt, body))
    return ZEK_STASH_WRITE_FAILED;
  std::memcpy(img.bytes + kCheckAt, check.data(), check.size());
  return ZEK_CMS_OK;
}

bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A new file beside the target, made private before anything is in it,
// then renamed over the target: a reader sees the old file or the new one.
int write_file_0600(const char *path, const unsigned char *data, size_t n) {
  // Being in the target's directory keeps the rename within one file system. mkostemp replaces the
  // X's in this string, so tmp then holds the real name.
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ZEK_STASH_WRITE_FAILED;
  // fsync comes before the rename so that the target's name does not come to point at data not yet
  // written out.
  bool ok = fchmod(fd, 0600) == 0 && write_all(fd, data, n) && fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return ZEK_STASH_WRITE_FAILED;
  }
  return ZEK_CMS_OK;
}

int decode(const WipedBytes &file, char *buf, size_t cap) {
  // The size is tested first, so the compare and the copy below never read past a short file.
  if (file.size() != kStashSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return ZEK_STASH_CORRUPT;
  StashImage img;
  std::memcpy(img.bytes, file.data(), kStashSize);
  const unsigned char *salt = img.bytes + kSaltAt;
  unsigned char *body = img.bytes + kBodyAt;
  OwnContext own;
  if (!own.load()) return ZEK_CMS_NO_MEMORY;
  Sha256 sha(own.get());
  Digest check;
  if (!sha.ok() || !apply_keystream(sha, salt, body) || !check_value(sha, salt, body, check))
    return ZEK_CMS_NO_MEMORY;
  if (CRYPTO_memcmp(check.data(), img.bytes + kCheckAt, check.size()) != 0) return ZEK_STASH_CORRUPT;
  size_t len = (static_cast<size_t>(body[0]) << 8) | body[1];
  // The length is bounded before it is used to copy out of the body.
  if (len > kMaxPassword) return ZEK_STASH_CORRUPT;
  // The terminating NUL needs a byte too: an 8-character password needs a cap of at least 9.
  if (len >= cap) return ZEK_CMS_BAD_ARGUMENT;
  std::memcpy(buf, body + 2, len);
  buf[len] = '\0';
  return ZEK_CMS_OK;
}

}  // namespace
}  // namespace zek_cms

extern "C" {

int zek_cms_stash_write(const char *stash_path, const char *password) {
  if (!stash_path || !*stash_path || !password) return ZEK_CMS_BAD_ARGUMENT;
  size_t len = std::strlen(password);
  if (len > zek_cms::kMaxPassword) return ZEK_CMS_BAD_ARGUMENT;
  // Declared outside the try block, so it outlives the OpenSSL objects made inside and also drops
  // errors raised while they are freed.
  zek_cms::ErrorMark mark;
  try {
    zek_cms::StashImage img;
    int rc = zek_cms::encode(password, len, img);
    if (rc != ZEK_CMS_OK) return rc;
    return zek_cms::write_file_0600(stash_path, img.bytes, sizeof img.bytes);
  } catch (const std::bad_alloc &) {
    return ZEK_CMS_NO_MEMORY;
  }
}

int zek_cms_stash_read(const char *stash_path, char *buf, size_t cap) {
  if (!stash_path || !*stash_path || !buf || cap == 0) return ZEK_CMS_BAD_ARGUMENT;
  // From here on a failure leaves the caller an empty string, as decode writes to buf only after
  // its last check.
  buf[0] = '\0';
  zek_cms::ErrorMark mark;
  try {
    zek_cms::WipedBytes file;
    // kStashSize is the read limit, so an oversized file is reported as corrupt here, while a
    // short one is left for decode to refuse.
    switch (zek_cms::read_regular_file(stash_path, zek_cms::kStashSize, file)) {
      case zek_cms::ReadStatus::ok: break;
      case zek_cms::ReadStatus::not_found: return ZEK_STASH_NOT_FOUND;
      case zek_cms::ReadStatus::unreadable: return ZEK_STASH_UNREADABLE;
      case zek_cms::ReadStatus::too_large: return ZEK_STASH_CORRUPT;
    }
    return zek_cms::decode(file, buf, cap);
  } catch (const std::bad_alloc &) {
    return ZEK_CMS_NO_MEMORY;
  }
}

}  // extern "C"
