// The command line of dz-keydb.
#include "options.h"

#include <cstring>

namespace dz_keydb {
namespace {

// The suffix must follow at least one other character: a file named just ".p12" does not match.
bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Options that take a value; the value is the next argument, or follows "=".
bool take_value(const std::string &arg, const char *name, int argc, char **argv, int *i, std::string *value,
                std::string *error) {
  size_t n = std::strlen(name);
  // Only a prefix is compared here, so "--cafile" gets past this test for "--ca". It is turned
  // down at the end, being neither the exact name nor followed by "=".
  if (arg.compare(0, n, name) != 0) return false;
  // The next argument is taken whatever it looks like: "--label --force" sets the label to
  // "--force". Advancing *i keeps the caller's loop from reading it a second time.
  if (arg.size() == n) {
    if (*i + 1 >= argc) {
      *error = std::string(name) + " needs a value";
      // True means that the option was recognised, not that it was good; the caller learns of the
      // failure from the error text.
      return true;
    }
    *value = argv[++*i];
    return true;
  }
  // arg is longer than the name here, so index n exists. For "--ca=root.pem", n is 4 and the value
  // starts at index 5.
  if (arg[n] == '=') {
    *value = arg.substr(n + 1);
    return true;
  }
  return false;
}

// The word must match exactly, in lower case; out is left alone when it does not.
bool parse_command(const std::string &word, Command *out) {
  if (word == "create") *out = Command::create;
  else if (word == "add-ca") *out = Command::add_ca;
  else if (word == "list") *out = Command::list;
  else if (word == "stash") *out = Command::stash;
  else return false;
  return true;
}

// Holds the rules that span several options. It runs after the whole command line was read, since
// options and operands may come in any order.
bool check(Options *o, const std::vector<std::string> &operands, std::string *error) {
  size_t want = o->command == Command::add_ca ? 2 : 1;
  if (operands.size() != want) {
    *error = o->command == Command::add_ca ? "add-ca needs the key database and one PEM file"
                                           : "needs the key database file and nothing more";
    return false;
  }
  o->db = operands[0];
  if (o->command == Command::add_ca) o->ca_files.push_back(operands[1]);
  // One of the three is enough to count as an identity, so a lone --key is refused both outside
  // create and, as incomplete, within it. An empty value, as in "--label=", looks the same as an
  // option not given.
  bool identity = !o->cert_file.empty() || !o->key_file.empty() || !o->label.empty();
  bool create_only = identity || o->write_stash || o->force || (o->command != Command::add_ca && !o->ca_files.empty());
  if (o->command != Command::create && create_only) {
    *error = "--ca, --cert, --key, --label, --stash and --force belong to create";
    return false;
  }
  if (o->command != Command::add_ca && !o->ca_label.empty()) {
    *error = "--ca-label belongs to add-ca";
    return false;
  }
  if (o->command == Command::create) {
    if (o->ca_files.empty()) {
      *error = "create needs at least one --ca file: the certificates the database will trust";
      return false;
    }
    if (identity && (o->cert_file.empty() || o->key_file.empty() || o->label.empty())) {
      *error = "a client identity needs all of --cert, --key and --label";
      return false;
    }
    // A new database has no stash file yet to take the password from.
    if (o->password == PasswordSource::stash) {
      *error = "--from-stash opens an existing database; create needs a new password";
      return false;
    }
  }
  if (o->command == Command::stash && o->password == PasswordSource::stash) {
    *error = "stash needs the password itself, not the stash file";
    return false;
  }
  return true;
}

}  // namespace

// "keys/app.p12" gives "keys/app.sth", while "app.db" keeps its ending and gives "app.db.sth".
// "app.p12" and "app.kdb" share one stash file. Both suffixes are four characters long, which the
// resize depends on.
std::string stash_path_for(const std::string &db) {
  std::string base = db;
  if (ends_with(base, ".p12") || ends_with(base, ".kdb")) base.resize(base.size() - 4);
  return base + ".sth";
}

// out is filled while the arguments are read, so it is complete and consistent only when the
// result is Parsed::run. Otherwise error holds the reason, except after a request for help.
Parsed parse_options(int argc, char **argv, Options *out, std::string *error) {
  if (argc < 2) {
    *error = "no command given";
    return Parsed::usage;
  }
  std::string first = argv[1];
  if (first == "-h" || first == "--help") return Parsed::help;
  if (!parse_command(first, &out->command)) {
    *error = "unknown command: " + first;
    return Parsed::usage;
  }
  std::vector<std::string> operands;
  // Counts how often a password option appears, not how many kinds, so --from-stash given twice is
  // refused too.
  int password_options = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    // Emptied for each argument, because the test at the end of the loop takes a non-empty text as
    // a failure in take_value.
    error->clear();
    if (arg == "-h" || arg == "--help") return Parsed::help;
    if (arg == "--password-stdin") {
      ++password_options;
      out->password = PasswordSource::stdin_line;
    } else if (arg == "--from-stash") {
      ++password_options;
      out->password = PasswordSource::stash;
    } else if (arg == "--stash") {
      out->write_stash = true;
    } else if (arg == "--force") {
      out->force = true;
    } else if (take_value(arg, "--password-file", argc, argv, &i, &value, error)) {
      ++password_options;
      out->password = PasswordSource::file;
      out->password_file = value;
    } else if (take_value(arg, "--ca-label", argc, argv, &i, &value, error)) {
      out->ca_label = value;
    } else if (take_value(arg, "--ca", argc, argv, &i, &value, error)) {
      // --ca collects its values, while the other options that take a value keep the last one
      // given.
      out->ca_files.push_back(value);
    } else if (take_value(arg, "--cert", argc, argv, &i, &value, error)) {
      out->cert_file = value;
    } else if (take_value(arg, "--key", argc, argv, &i, &value, error)) {
      out->key_file = value;
    } else if (take_value(arg, "--label", argc, argv, &i, &value, error)) {
      out->label = value;
    } else if (arg == "--password" || arg.compare(0, 11, "--password=") == 0 || arg == "-p") {
      *error = "passwords are not taken from the command line (other users can read it there): "
               "use --password-stdin or --password-file FILE, or type it when asked";
      // The 11 characters compared include the "=", so --password-file is not caught by this
      // branch. Without it, "--password=..." would reach the unknown-option message below, which
      // prints the argument back.
      return Parsed::usage;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option: " + arg;
      return Parsed::usage;
    } else {
      // A lone "-" also lands here and is taken as a file name.
      operands.push_back(arg);
    }
    // The single place where a missing value, noted by take_value in one of the branches above,
    // ends the parse.
    if (!error->empty()) return Parsed::usage;
  }
  if (password_options > 1) {
    *error = "give at most one of --password-stdin, --password-file and --from-stash";
    return Parsed::usage;
  }
  if (!check(out, operands, error)) return Parsed::usage;
  return Parsed::run;
}

// The exit statuses and the naming of the stash file are plain text here, so a change to the
// constants in commands.h or to stash_path_for has to be repeated in it.
const char *usage_text() {
  return "usage: dz-keydb create DB --ca FILE [--ca FILE]... [--cert FILE --key FILE --label NAME]\n"
         "                         [--stash] [--force] [PASSWORD]\n"
         "       dz-keydb add-ca DB FILE [--ca-label NAME] [PASSWORD]\n"
         "       dz-keydb list DB [PASSWORD]\n"
         "       dz-keydb stash DB [PASSWORD]\n"
         "PASSWORD: --password-stdin (first line of standard input), --password-file FILE\n"
         "  (its first line) or, for add-ca and list, --from-stash (DB's stash file);\n"
         "  without one the password is asked for on the terminal, without echo.\n"
         "The stash file of DB is DB without .p12 or .kdb, with .sth.\n"
         "Exit status: 0 done, 1 the key database could not be opened, 2 usage,\n"
         "  3 a PEM file could not be used, 4 an output file could not be written,\n"
         "  5 no password could be read.\n";
}

}  // namespace dz_keydb
