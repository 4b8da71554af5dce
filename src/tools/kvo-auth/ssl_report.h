// What check-config shows of the SSL set-up: the key database and its
// password source as the library will use them, and whether the SSL
// toolkit's libraries can be loaded from where the library looks.
#ifndef KVO_AUTH_SSL_REPORT_H
#define KVO_AUTH_SSL_REPORT_H

#include <string>
#include <vector>

#include "plugin/config.h"

namespace kvo_auth {

struct SslReport {
  std::vector<std::string> lines;     // "name: value", for standard output
  std::vector<std::string> warnings;  // for standard error
};

// Nothing is opened but the toolkit's libraries (and closed again); the
// key database password is never part of the report.
SslReport ssl_report(const kvoldapConfig &config);

// The stash file of a key database: its name without the extension of its
// last component, with ".sth".
std::string stash_file_of(const std::string &keydb);

}  // namespace kvo_auth

#endif
