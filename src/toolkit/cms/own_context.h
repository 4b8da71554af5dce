// A library context of this library's own, with the default provider and,
// where installed, the legacy one: for work that must not load anything into
// OpenSSL's default context. Freed with its providers when it goes.
#ifndef DZ_TOOLKIT_CMS_OWN_CONTEXT_H
#define DZ_TOOLKIT_CMS_OWN_CONTEXT_H

#include <openssl/provider.h>

namespace zek_cms {

class OwnContext {
 public:
  OwnContext() = default;
  OwnContext(const OwnContext &) = delete;
  OwnContext &operator=(const OwnContext &) = delete;
  ~OwnContext() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    if (ctx_) OSSL_LIB_CTX_free(ctx_);
  }
  // False when not even the default provider could be had.
  bool load() {
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_) return false;
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    return default_ != nullptr;
  }
  OSSL_LIB_CTX *get() const { return ctx_; }

 private:
  OSSL_LIB_CTX *ctx_ = nullptr;
  OSSL_PROVIDER *default_ = nullptr;
  OSSL_PROVIDER *legacy_ = nullptr;
};

}  // namespace zek_cms

#endif
