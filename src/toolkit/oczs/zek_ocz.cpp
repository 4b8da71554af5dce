// Library contexts and providers of the toolkit.
#include "oczs/zek_ocz.h"

#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "sys/zek_sys.h"

// Sets up a private OpenSSL library context with the providers it needs and hands it out behind an
// opaque handle. zek_ocz_open fills the struct step by step, and a failure after the allocation
// goes through release, which copes with a half-filled struct because the pointers start out null.
// The caller then takes the context and the property query from the accessors and fetches with
// both, until zek_ocz_close ends it. The fips flag turns true only after the whole FIPS set-up has
// succeeded.
struct zek_ocz {
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* main = nullptr;  // default or fips
  OSSL_PROVIDER* base = nullptr;  // encoders and decoders beside fips
  bool fips = false;
};

namespace {

// Unloads the providers before freeing the context they were loaded into; the other order would
// leave the unloads working on a dead context.
void release(zek_ocz* o) {
  if (o->base) OSSL_PROVIDER_unload(o->base);
  if (o->main) OSSL_PROVIDER_unload(o->main);
  if (o->libctx) OSSL_LIB_CTX_free(o->libctx);
  delete o;
}

// A failed load leaves its reasons on this thread's error queue; they are
// the toolkit's and must not surprise the host's next ERR_get_error.
void trace_and_clear(const char* what) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    zek_sys_trace("%s: %s", what, text);
  }
}

int load_fips(zek_ocz* o) {
  o->main = OSSL_PROVIDER_load(o->libctx, "fips");
  if (!o->main) {
    trace_and_clear("FIPS provider not available");
    return ZEK_OCZ_FIPS_UNAVAILABLE;
  }
  o->base = OSSL_PROVIDER_load(o->libctx, "base");
  // The default property makes even fetches without a property string ask for fips=yes.
  if (!o->base || !EVP_default_properties_enable_fips(o->libctx, 1)) {
    trace_and_clear("FIPS set-up failed");
    return ZEK_OCZ_FIPS_UNAVAILABLE;
  }
  o->fips = true;
  return ZEK_OCZ_OK;
}

}  // namespace

extern "C" {

int zek_ocz_open(int fips, zek_ocz** out) {
  if (!out) return ZEK_OCZ_PROVIDER_FAILED;
  *out = nullptr;
  auto* o = new (std::nothrow) zek_ocz;
  if (!o) return ZEK_OCZ_NO_MEMORY;
  o->libctx = OSSL_LIB_CTX_new();
  if (!o->libctx) {
    release(o);
    return ZEK_OCZ_NO_MEMORY;
  }
  int rc = ZEK_OCZ_OK;
  if (fips) {
    rc = load_fips(o);
  } else {
    o->main = OSSL_PROVIDER_load(o->libctx, "default");
    if (!o->main) {
      trace_and_clear("default provider failed to load");
      rc = ZEK_OCZ_PROVIDER_FAILED;
    }
  }
  if (rc != ZEK_OCZ_OK) {
    release(o);
    return rc;
  }
  zek_sys_trace("library context ready, %s provider", o->fips ? "FIPS" : "default");
  *out = o;
  return ZEK_OCZ_OK;
}

void zek_ocz_close(zek_ocz* ocz) {
  if (ocz) release(ocz);
}

OSSL_LIB_CTX* zek_ocz_libctx(const zek_ocz* ocz) { return ocz ? ocz->libctx : nullptr; }

const char* zek_ocz_propq(const zek_ocz* ocz) { return ocz && ocz->fips ? "fips=yes" : nullptr; }

int zek_ocz_is_fips(const zek_ocz* ocz) { return ocz && ocz->fips ? 1 : 0; }

int zek_ocz_fips_available(void) {
  // Runs a full open and close, so the answer also covers base and the property set-up, and each
  // call pays for the loading again.
  zek_ocz* o = nullptr;
  if (zek_ocz_open(1, &o) != ZEK_OCZ_OK) return 0;
  zek_ocz_close(o);
  return 1;
}

}  // extern "C"
