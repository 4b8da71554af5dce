// The texts of the toolkit's status codes (zek_cms_strerror).
#include "zek_cms.h"

// Maps a status to a string literal, which stays valid for the life of the library and must not be
// freed. A status added to the header needs a case here as well, or it is treated as unknown.
extern "C" const char *zek_cms_strerror(int status) {
  switch (status) {
    case ZEK_CMS_OK: return "success";
    case ZEK_KEYDB_NOT_FOUND: return "key database file not found or not a regular file";
    case ZEK_KEYDB_UNREADABLE: return "key database file could not be read";
    case ZEK_KEYDB_CORRUPT: return "key database file is not a valid PKCS#12 file";
    case ZEK_KEYDB_BAD_PASSWORD: return "key database password is wrong";
    case ZEK_KEYDB_NO_PASSWORD: return "no key database password and no stash file";
    case ZEK_KEYDB_NO_TRUST_ANCHOR: return "key database holds no trusted certificate";
    case ZEK_KEYDB_LABEL_NOT_FOUND: return "no client certificate with that label in the key database";
    case ZEK_STASH_NOT_FOUND: return "stash file not found or not a regular file";
    case ZEK_STASH_CORRUPT: return "stash file is corrupt";
    case ZEK_STASH_WRITE_FAILED: return "stash file could not be written";
    case ZEK_CMS_NO_MEMORY: return "out of memory";
    case ZEK_CMS_BAD_ARGUMENT: return "bad argument";
    case ZEK_KEYDB_NO_MAC: return "key database has no integrity MAC";
    case ZEK_KEYDB_UNSUPPORTED: return "key database uses an algorithm that is not available";
    case ZEK_STASH_UNREADABLE: return "stash file could not be read";
    // Null means the number is not one of these statuses, and success has a text of its own, so a
    // caller must test the result before printing it.
    default: return nullptr;
  }
}
