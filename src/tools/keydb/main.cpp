// dz-keydb: makes and inspects the toolkit's key databases (PKCS#12 files)
// and writes their stash files. Exit statuses are in commands.h.
#include <cstdio>
#include <string>

#include "commands.h"
#include "options.h"

int main(int argc, char **argv) {
  dz_keydb::Options options;
  std::string error;
  switch (dz_keydb::parse_options(argc, argv, &options, &error)) {
    case dz_keydb::Parsed::help: std::fputs(dz_keydb::usage_text(), stdout); return dz_keydb::kExitOk;
    case dz_keydb::Parsed::usage:
      std::fprintf(stderr, "dz-keydb: %s\n%s", error.c_str(), dz_keydb::usage_text());
      return dz_keydb::kExitUsage;
    case dz_keydb::Parsed::run: break;
  }
  switch (options.command) {
    case dz_keydb::Command::create: return dz_keydb::run_create(options);
    case dz_keydb::Command::add_ca: return dz_keydb::run_add_ca(options);
    case dz_keydb::Command::list: return dz_keydb::run_list(options);
    case dz_keydb::Command::stash: return dz_keydb::run_stash(options);
  }
  return dz_keydb::kExitUsage;
}
