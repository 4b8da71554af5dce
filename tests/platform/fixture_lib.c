/* A shared library for the dynamic loading tests; two builds of it with
 * different identities sit in two directories under one file name. */
#ifndef DZ_FIXTURE_ID
#define DZ_FIXTURE_ID 0
#endif

int dz_fixture_id(void) { return DZ_FIXTURE_ID; }
