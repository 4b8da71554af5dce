// The command line of dz-keydb.
#ifndef DZ_KEYDB_OPTIONS_H
#define DZ_KEYDB_OPTIONS_H

#include <string>
#include <vector>

namespace dz_keydb {

enum class Command { create, add_ca, list, stash };
enum class PasswordSource { terminal, stdin_line, file, stash };

struct Options {
  Command command = Command::list;
  std::string db;
  std::vector<std::string> ca_files;  // create --ca, add-ca FILE
  std::string cert_file, key_file, label;
  std::string ca_label;  // add-ca --label
  bool write_stash = false;  // create --stash
  bool force = false;        // create --force
  PasswordSource password = PasswordSource::terminal;
  std::string password_file;
};

enum class Parsed { run, help, usage };

Parsed parse_options(int argc, char **argv, Options *out, std::string *error);
const char *usage_text();

// DB without a .p12 or .kdb suffix, with .sth.
std::string stash_path_for(const std::string &db);

}  // namespace dz_keydb

#endif
