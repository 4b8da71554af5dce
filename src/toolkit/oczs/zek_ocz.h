/* The toolkit's crypto provider set-up (libzek8oczs_64.so): every
 * environment gets an OpenSSL library context of its own, with either the
 * default provider or the FIPS provider (plus base for encoders), so that
 * nothing the toolkit does touches OpenSSL's default context. */
#ifndef DZ_TOOLKIT_ZEK_OCZ_H
#define DZ_TOOLKIT_ZEK_OCZ_H

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEK_OCZ_API __attribute__((visibility("default")))

typedef struct zek_ocz zek_ocz;

#define ZEK_OCZ_OK 0
#define ZEK_OCZ_FIPS_UNAVAILABLE 1 /* no FIPS provider can be loaded */
#define ZEK_OCZ_PROVIDER_FAILED 2  /* the default provider failed to load */
#define ZEK_OCZ_NO_MEMORY 3

/* A new library context; fips non-zero asks for the FIPS provider and
 * "fips=yes" as the default property query. */
ZEK_OCZ_API int zek_ocz_open(int fips, zek_ocz **out);
ZEK_OCZ_API void zek_ocz_close(zek_ocz *ocz);
ZEK_OCZ_API OSSL_LIB_CTX *zek_ocz_libctx(const zek_ocz *ocz);
/* The property query to fetch with (NULL or "fips=yes"). */
ZEK_OCZ_API const char *zek_ocz_propq(const zek_ocz *ocz);
ZEK_OCZ_API int zek_ocz_is_fips(const zek_ocz *ocz);
/* 1 when a FIPS provider could be loaded into a fresh context. */
ZEK_OCZ_API int zek_ocz_fips_available(void);

#ifdef __cplusplus
}
#endif

#endif
