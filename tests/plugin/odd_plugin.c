/* A Kvo library whose password check answers a code the interface does
 * not define, to see how the harness reports it. */
#include <stddef.h>

#include "didizuvo/kvo_auth_plugin.h"

/* In C a file-scope const has external linkage, so this marker stays visible to whatever loads the
   module; declaring it static would hide it. */
const int32_t vazaThisIsAKvoLibrary = 0;

static int32_t odd_whoami(char *a, int32_t *al, char *u, int32_t *ul, int32_t t, char *d,
                          int32_t *dl, int32_t *dt, const char *n, int32_t nl, void *r,
                          char **m, int32_t *ml) {
  (void)a; (void)al; (void)u; (void)ul; (void)t; (void)d; (void)dl; (void)dt;
  (void)n; (void)nl; (void)r;
  *m = NULL;
  *ml = 0;
  /* The message is cleared first, so the caller has only the number 7 to report. */
  return 7;
}

static int32_t odd_check(const char *u, int32_t ul, int32_t t, const char *g, int32_t gl,
                         const char *p, int32_t pl, const char *np, int32_t npl,
                         const char *db, int32_t dbl, uint32_t f, void **tok, char **m,
                         int32_t *ml) {
  (void)u; (void)ul; (void)t; (void)g; (void)gl; (void)p; (void)pl; (void)np; (void)npl;
  (void)db; (void)dbl; (void)f; (void)tok;
  *m = NULL;
  *ml = 0;
  /* Same answer as odd_whoami; tok is left untouched, so the caller still finds there whatever it
     stored before the call. */
  return 7;
}

static int32_t odd_free_token(void *t, char **m, int32_t *ml) {
  (void)t;
  /* Either out-parameter may be null here, and each is cleared on its own. */
  if (m) *m = NULL;
  if (ml) *ml = 0;
  return 0;
}

static int32_t odd_free_message(char *m) {
  (void)m;
  return 0;
}

static int32_t odd_terminate(char **m, int32_t *ml) {
  if (m) *m = NULL;
  if (ml) *ml = 0;
  return 0;
}

/* Answers 0 itself, so the odd code first appears when whoami or check_password is called through
   the table filled in here. */
int32_t kvosecClientAuthPluginInit(int32_t v, kvo_auth_functions *t, kvo_auth_log_fn log,
                                   char **m, int32_t *ml) {
  (void)v;
  (void)log;
  *m = NULL;
  *ml = 0;
  t->version = 1;
  t->plugin_type = 0;
  t->reserved = NULL;
  t->whoami = odd_whoami;
  t->check_password = odd_check;
  t->free_token = odd_free_token;
  t->free_error_message = odd_free_message;
  t->terminate = odd_terminate;
  return 0;
}
