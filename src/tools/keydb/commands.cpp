// The commands of dz-keydb.
#include "commands.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "keydb_writer.h"
#include "password.h"
#include "pem_input.h"
#include "zek_cms.h"

namespace dz_keydb {
namespace {

// Closes the database on each way out of a command, so the early error returns need no close call
// of their own.
struct KeydbClose {
  void operator()(zek_keydb *db) const { zek_cms_keydb_close(db); }
};
using KeydbRef = std::unique_ptr<zek_keydb, KeydbClose>;

// Hands status back after printing, so a caller can report and leave in a single return statement.
int fail(int status, const std::string &message) {
  std::fprintf(stderr, "dz-keydb: %s\n", message.c_str());
  return status;
}

// On failure, error starts with the path and out keeps what it had. On success, out owns the
// handle.
bool open_db(const std::string &path, const Password &pw, KeydbRef *out, std::string *error) {
  zek_keydb *db = nullptr;
  int rc = zek_cms_keydb_open(nullptr, nullptr, path.c_str(), pw.get(), nullptr, &db);
  if (rc != ZEK_CMS_OK) {
    *error = path + ": " + zek_cms_strerror(rc);
    return false;
  }
  out->reset(db);
  return true;
}

bool has_label(const std::vector<KeydbEntry> &entries, const std::string &label) {
  for (const KeydbEntry &e : entries) {
    if (e.label == label) return true;
  }
  return false;
}

// label, or "label 2", "label 3"... when taken.
std::string unique_label(const std::vector<KeydbEntry> &entries, const std::string &label) {
  if (!has_label(entries, label)) return label;
  // Counting starts at 2: with "Root" and "Root 2" present, the first candidate is taken and "Root
  // 3" is returned. The list is finite, so a free number turns up.
  for (int n = 2;; ++n) {
    std::string candidate = label + " " + std::to_string(n);
    if (!has_label(entries, candidate)) return candidate;
  }
}

// Compares the certificates themselves and ignores labels, so one stored under another name, or as
// the client identity, counts as present.
bool holds(const std::vector<KeydbEntry> &entries, X509 *cert) {
  for (const KeydbEntry &e : entries) {
    if (X509_cmp(e.cert.get(), cert) == 0) return true;
  }
  return false;
}

// Adds the certificates of a CA file as trusted; how many were new.
int add_trusted(std::vector<KeydbEntry> *entries, std::vector<X509Ref> certs, const std::string &label) {
  int added = 0;
  for (X509Ref &cert : certs) {
    // Entries pushed by earlier rounds are compared too, so a certificate that appears twice in
    // one file is added once.
    if (holds(*entries, cert.get())) continue;
    // The name is made before cert is moved from below. One label given for several new
    // certificates gets numbered: "Corp" for three gives "Corp", "Corp 2" and "Corp 3".
    std::string name = unique_label(*entries, label.empty() ? default_label(cert.get()) : label);
    entries->push_back(KeydbEntry{std::move(cert), nullptr, name});
    ++added;
  }
  return added;
}

// Returns an exit status. The entries grow only after both files were read and found to belong
// together, so a failure leaves them unchanged.
int read_identity(const Options &o, std::vector<KeydbEntry> *entries) {
  X509Ref cert;
  PkeyRef key;
  std::string error;
  if (!read_one_certificate(o.cert_file, &cert, &error) || !read_private_key(o.key_file, &key, &error))
    return fail(kExitInput, error);
  // Compares the public key in the certificate with the private key. A mismatched pair could not
  // prove the client's identity, so it is refused before anything is written.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail(kExitInput, o.key_file + ": not the key of " + o.cert_file);
  entries->push_back(KeydbEntry{std::move(cert), std::move(key), o.label});
  return kExitOk;
}

// The key database as dz-keydb rewrites it: its certificates and keys.
std::vector<KeydbEntry> copy_entries(const zek_keydb *db) {
  std::vector<KeydbEntry> entries;
  for (size_t i = 0; i < zek_cms_keydb_count(db); ++i) {
    const char *label = nullptr;
    X509 *cert = nullptr;
    int has_key = 0;
    zek_cms_keydb_entry(db, i, &label, &cert, &has_key);
    EVP_PKEY *key = zek_cms_keydb_entry_key(db, i);
    // X509Ref and PkeyRef each release one reference, so one is taken for them first. This lets
    // the entries outlive db, which run_add_ca closes before it writes.
    X509_up_ref(cert);
    if (key) EVP_PKEY_up_ref(key);
    KeydbEntry e{X509Ref(cert), PkeyRef(key), label ? label : ""};
    // An entry without a label gets one made from its certificate, numbered when an entry copied
    // earlier already has that name.
    if (e.label.empty()) e.label = unique_label(entries, default_label(cert));
    entries.push_back(std::move(e));
  }
  return entries;
}

// The path is derived from the database's own, so a later --from-stash with the same DB argument
// finds this file.
int write_stash(const std::string &db, const Password &pw) {
  std::string stash = stash_path_for(db);
  int rc = zek_cms_stash_write(stash.c_str(), pw.get());
  if (rc != ZEK_CMS_OK) return fail(kExitOutput, stash + ": " + zek_cms_strerror(rc));
  std::printf("wrote the stash file %s\n", stash.c_str());
  return kExitOk;
}

std::string time_text(const ASN1_TIME *t) {
  struct tm tm;
  if (!ASN1_TIME_to_tm(t, &tm)) return "?";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  std::string text = buf;
  // The comparison is negative for a time in the past and 0 on an error, so a time that cannot be
  // compared is not marked as expired.
  if (X509_cmp_current_time(t) < 0) text += " (expired)";
  return text;
}

}  // namespace

// The PEM files are read before the password, so a bad file ends the command before anyone has to
// type. The identity goes in first, and the CA labels are then made unique against its label.
int run_create(const Options &o) {
  std::vector<KeydbEntry> entries;
  if (!o.cert_file.empty()) {
    int rc = read_identity(o, &entries);
    if (rc != kExitOk) return rc;
  }
  for (const std::string &file : o.ca_files) {
    std::vector<X509Ref> certs;
    std::string error;
    if (!read_certificates(file, &certs, &error)) return fail(kExitInput, error);
    // The empty label makes add_trusted name each certificate after its own subject.
    add_trusted(&entries, std::move(certs), "");
  }
  Password pw;
  std::string error;
  if (!read_password(o, true, &pw, &error)) return fail(kExitPassword, error);
  if (!write_keydb(o.db, entries, pw.get(), o.force, &error)) return fail(kExitOutput, error);
  // Opens the written file again with the same password, so a database the toolkit cannot read is
  // reported at once. In that case the file stays where it is and no stash is written.
  KeydbRef check;
  if (!open_db(o.db, pw, &check, &error)) return fail(kExitKeydb, "the new database does not open: " + error);
  std::printf("created %s with %zu certificates\n", o.db.c_str(), entries.size());
  // A stash that cannot be written turns the exit status into kExitOutput, although the new
  // database is already in place.
  return o.write_stash ? write_stash(o.db, pw) : kExitOk;
}

// Nothing is appended in place: the entries are copied out, the new certificates added, and a
// complete file is written over the old one under the same password.
int run_add_ca(const Options &o) {
  std::vector<X509Ref> certs;
  std::string error;
  if (!read_certificates(o.ca_files.at(0), &certs, &error)) return fail(kExitInput, error);
  Password pw;
  if (!read_password(o, false, &pw, &error)) return fail(kExitPassword, error);
  KeydbRef db;
  if (!open_db(o.db, pw, &db, &error)) return fail(kExitKeydb, error);
  std::vector<KeydbEntry> entries = copy_entries(db.get());
  db.reset();
  int added = add_trusted(&entries, std::move(certs), o.ca_label);
  // When the file brings nothing new, the database is not rewritten and the status is still 0, so
  // repeating the command is not an error.
  if (added == 0) {
    std::printf("%s: already trusted, nothing added\n", o.ca_files[0].c_str());
    return kExitOk;
  }
  if (!write_keydb(o.db, entries, pw.get(), true, &error)) return fail(kExitOutput, error);
  std::printf("added %d trusted certificate%s to %s\n", added, added == 1 ? "" : "s", o.db.c_str());
  return kExitOk;
}

int run_list(const Options &o) {
  Password pw;
  std::string error;
  if (!read_password(o, false, &pw, &error)) return fail(kExitPassword, error);
  KeydbRef db;
  if (!open_db(o.db, pw, &db, &error)) return fail(kExitKeydb, error);
  for (size_t i = 0; i < zek_cms_keydb_count(db.get()); ++i) {
    const char *label = nullptr;
    X509 *cert = nullptr;
    int has_key = 0;
    // cert is not freed in this loop because it stays the database's, the same reason copy_entries
    // takes a reference of its own.
    zek_cms_keydb_entry(db.get(), i, &label, &cert, &has_key);
    std::printf("%s (%s)\n", label ? label : "(no label)", has_key ? "client certificate with key" : "trusted");
    std::printf("  subject: %s\n", name_text(X509_get_subject_name(cert)).c_str());
    std::printf("  issuer:  %s\n", name_text(X509_get_issuer_name(cert)).c_str());
    std::printf("  expires: %s\n", time_text(X509_get0_notAfter(cert)).c_str());
  }
  return kExitOk;
}

// parse_options refuses --from-stash for this command, so the password comes from the terminal,
// standard input or a file.
int run_stash(const Options &o) {
  Password pw;
  std::string error;
  if (!read_password(o, false, &pw, &error)) return fail(kExitPassword, error);
  // Only a password that opens the database is worth stashing.
  KeydbRef db;
  if (!open_db(o.db, pw, &db, &error)) return fail(kExitKeydb, error);
  return write_stash(o.db, pw);
}

}  // namespace dz_keydb
