/* Codeset conversion between a named local code set and UTF-8.
 * Converters come from table files found through NUVDIR (see
 * docs/codepages.md). Conversions never fail: a character without a mapping
 * becomes "?". */
#ifndef DZ_NUV_H
#define DZ_NUV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nuv_converter nuv_converter;

/* Results of nuv_to_utf8 and nuv_from_utf8. */
enum {
  NUV_OK = 0,         /* all input consumed */
  NUV_OUTPUT_FULL = 1, /* input stops before the character that did not fit */
  NUV_INCOMPLETE = 2   /* input ends inside a character, left unconsumed */
};

/* A converter for the code set, or NULL. A name holding '/' or '\' is a
 * table file's path; any other is normalised and looked up in the aliases. */
nuv_converter *nuv_open(const char *codeset);
/* Frees a converter from nuv_open; the built-in, default and
 * operating-system converters stay. Returns 0. */
int nuv_close(nuv_converter *conv);
/* The normalised name of the operating system's code set, cut to size. */
int nuv_current_codeset(char *buffer, size_t size);

/* Convert *inlen bytes at *in, writing at most *outroom bytes at *out; all
 * four move by what was consumed and produced. conv NULL: the default
 * converter. in NULL, *in NULL or *inlen 0 is the flush call: it writes what
 * a pending shift state still needs and clears it. */
int nuv_to_utf8(nuv_converter *conv, const char **in, size_t *inlen,
                char **out, size_t *outroom);
int nuv_from_utf8(nuv_converter *conv, const char **in, size_t *inlen,
                  char **out, size_t *outroom);

#ifdef __cplusplus
}
#endif

#endif
