// The four commands of dz-keydb. Each returns the exit status.
#ifndef DZ_KEYDB_COMMANDS_H
#define DZ_KEYDB_COMMANDS_H

#include "options.h"

namespace dz_keydb {

// Exit statuses, as the usage text and docs/toolkit.md give them.
constexpr int kExitOk = 0;
constexpr int kExitKeydb = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInput = 3;
constexpr int kExitOutput = 4;
constexpr int kExitPassword = 5;

int run_create(const Options &o);
int run_add_ca(const Options &o);
int run_list(const Options &o);
int run_stash(const Options &o);

}  // namespace dz_keydb

#endif
