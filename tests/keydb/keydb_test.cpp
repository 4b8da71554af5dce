// The key database library: opening PKCS#12 files as openssl pkcs12 and
// dz-keydb write them, with a password or a stash file, and what comes out
// of them (trust anchors, identities by label).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "keydb_test_support.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "test_tempdir.h"
#include "zek_cms.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files the certificate set does not have, made once per test process.
class KeydbFiles {
 public:
  // The function-local static is built on the first call, so a run that needs none of these files
  // never starts openssl. The reference stays valid until the process ends, and the tests share
  // the files, so a test that wants a damaged one must change a copy.
  static const KeydbFiles &get() {
    static KeydbFiles files;
    return files;
  }
  // Members are initialised in the order they are declared: certs must come before password, and
  // dir before the paths below, which are joined to it. Moving dir down would build the paths from
  // an object that does not exist yet.
  const TestCerts &certs = test_certs();
  TempDir dir{"keydb"};
  std::string password = certs.keydb_password();

  fs::path legacy = dir / "legacy.p12";          // openssl -legacy: RC2-40 and 3DES, SHA-1 MAC
  fs::path unencrypted = dir / "plain-bags.p12";  // -keypbe NONE -certpbe NONE: a plain key bag
  fs::path cas_caname = dir / "cas.p12";          // -nokeys, two CAs with -caname
  fs::path client_only = dir / "client-only.p12";
  fs::path no_mac = dir / "no-mac.p12";
  fs::path no_key_id = dir / "no-key-id.p12";  // key and certificate without localKeyID
  fs::path stash = dir / "keydb.sth";
  fs::path slow_mac = dir / "slow-mac.p12";  // a MAC of more rounds than the bound
  fs::path inter_cert = dir / "inter.pem";  // an intermediate CA under the test CA
  fs::path chain = dir / "chain.p12";       // "leaf" (signed by inter) with inter and the CA

 private:
  // The paths are set by now and the files are made here. They share the password of the test
  // certificate set, so that one password or one stash opens whichever file a case picks.
  KeydbFiles() {
    fs::path pw = certs.keydb_password_file();
    std::string passout = "file:" + pw.string();
    openssl({"pkcs12", "-export", "-legacy", "-in", certs.client_cert(), "-inkey", certs.client_key(), "-name",
             "client", "-certfile", certs.ca_cert(), "-caname", "ca", "-passout", passout, "-out", legacy});
    // The bags are left in the clear, but the file still gets a MAC made from the password, so
    // opening it still needs the right one.
    openssl({"pkcs12", "-export", "-keypbe", "NONE", "-certpbe", "NONE", "-in", certs.client_cert(), "-inkey",
             certs.client_key(), "-name", "client", "-certfile", certs.ca_cert(), "-passout", passout, "-out",
             unencrypted});
    fs::path both = dir / "both-cas.pem";
    // The order of the two certificates matters: the -caname options name them in turn, and the
    // tests expect "ca" first and "other-ca" second.
    write_file(both, read_file(certs.ca_cert()) + read_file(certs.other_ca_cert()), 0644);
    openssl({"pkcs12", "-export", "-nokeys", "-in", both, "-caname", "ca", "-caname", "other-ca", "-passout",
             passout, "-out", cas_caname});
    // Without -certfile the client certificate is the only one inside, and it has a key, which
    // leaves nothing to serve as a trust anchor.
    openssl({"pkcs12", "-export", "-in", certs.client_cert(), "-inkey", certs.client_key(), "-name", "client",
             "-passout", passout, "-out", client_only});
    // With no MAC there is nothing to check the password against, which has to be reported as a
    // status of its own and not as a wrong password.
    openssl({"pkcs12", "-export", "-nokeys", "-nomac", "-in", certs.ca_cert(), "-passout", passout, "-out", no_mac});
    // With no key and an unencrypted certificate, the MAC is the only place where the 2000001
    // rounds apply. The refusal of this file therefore comes from the MAC's count alone.
    openssl({"pkcs12", "-export", "-nokeys", "-in", certs.ca_cert(), "-caname", "ca", "-certpbe", "NONE", "-iter",
             "2000001", "-maciter", "-passout", passout, "-out", slow_mac});
    write_without_key_ids();
    write_chain(passout);
    // Written with the same password as the databases, so this is the good stash that a case gets
    // when it names no other.
    EXPECT_EQ(zek_cms_stash_write(stash.c_str(), password.c_str()), ZEK_CMS_OK);
  }

  // Runs one openssl command and throws with its description if it fails. Thrown out of the
  // constructor, this leaves the static in get() unbuilt, so the next test that asks for the files
  // tries again from the start. Arguments are paths so that plain strings and files can be mixed
  // in one list.
  static void openssl(const std::vector<fs::path> &args) {
    std::vector<std::string> argv{find_program("openssl")};
    for (const fs::path &a : args) argv.push_back(a.string());
    CommandResult r = run_command(argv, 60s);
    if (!r.ok()) throw std::runtime_error(r.describe(argv));
  }

  // Builds CA, intermediate and leaf in that order, since each certificate is signed with the key
  // of the one before it. The leaf's key goes into the database with all three certificates, so
  // the file has one identity and two certificates without a key.
  void write_chain(const std::string &passout) {
    fs::path cnf = dir / "req.cnf", ext = dir / "inter.ext";
    // openssl req wants a distinguished name section even when -subj gives the name, and prompt =
    // no keeps it from asking for one. The CN here never reaches a certificate.
    write_file(cnf, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n", 0644);
    // Without CA:TRUE the intermediate would be an ordinary certificate and could not stand as the
    // issuer of the leaf.
    write_file(ext, "basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n", 0644);
    std::vector<fs::path> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Makes a fresh P-256 key and a signing request, as name.key and name.csr in the temporary
    // directory. The key is not encrypted, so the x509 commands below can use it without a
    // password.
    auto req = [&](const std::string &name, const std::string &subj) {
      std::vector<fs::path> a{"req", "-config", cnf, "-new"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-subj", subj, "-keyout", dir / (name + ".key"), "-out", dir / (name + ".csr")});
      openssl(a);
    };
    req("inter", "/CN=Keydb Test Intermediate");
    // The extensions come from the file given here, at signing time; the request itself carries
    // none.
    openssl({"x509", "-req", "-in", dir / "inter.csr", "-CA", certs.ca_cert(), "-CAkey", certs.dir / "ca.key",
             "-set_serial", "4001", "-days", "30", "-extfile", ext, "-out", inter_cert});
    req("leaf", "/CN=Keydb Test Leaf");
    openssl({"x509", "-req", "-in", dir / "leaf.csr", "-CA", inter_cert, "-CAkey", dir / "inter.key", "-set_serial",
             "4002", "-days", "30", "-out", dir / "leaf.pem"});
    // Both CA certificates travel in one -certfile. The root is put in on purpose, so that a test
    // can see it left out of the identity's chain.
    fs::path both = dir / "inter-and-ca.pem";
    write_file(both, read_file(inter_cert) + read_file(certs.ca_cert()), 0644);
    openssl({"pkcs12", "-export", "-in", dir / "leaf.pem", "-inkey", dir / "leaf.key", "-name", "leaf", "-certfile",
             both, "-passout", passout, "-out", chain});
  }

  // Other tools pair key and certificate by public key alone.
  void write_without_key_ids() {
    // Assembled with the library because openssl pkcs12 -export gives the key and its certificate
    // a matching localKeyID. Here neither bag has one, and only the certificate bag has a name, so
    // the public key is the only link between the two.
    X509Ptr client = read_cert(certs.client_cert());
    X509Ptr ca = read_cert(certs.ca_cert());
    PkeyPtr key = read_key(certs.client_key());
    // Starts as null: the first PKCS12_add_cert call allocates the stack and later calls append to
    // it. The CA goes in first, so the client certificate is not simply the first one found.
    STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
    ASSERT_NE(PKCS12_add_cert(&bags, ca.get()), nullptr);
    PKCS12_SAFEBAG *cbag = PKCS12_add_cert(&bags, client.get());
    ASSERT_NE(cbag, nullptr);
    ASSERT_TRUE(PKCS12_add_friendlyname_utf8(cbag, "client", -1));
    // The key bag is encrypted with AES-256-CBC under the password; the usage argument 0 adds no
    // key usage attribute.
    ASSERT_NE(PKCS12_add_key(&bags, key.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password.c_str()), nullptr);
    STACK_OF(PKCS7) *safes = nullptr;
    // The value -1 stores the safe as plain data, so no password or round count is needed for it.
    // The key inside still has the encryption of its own bag.
    ASSERT_TRUE(PKCS12_add_safe(&safes, bags, -1, 0, nullptr));
    // PKCS12_add_safe has encoded the bags into the safe, so the stack is still ours to free. The
    // same holds for the safes after PKCS12_add_safes.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ASSERT_NE(p12, nullptr);
    // The MAC covers the finished contents and so comes after the safes are in. The -1 means the
    // password ends at its NUL, and the null salt asks for a random one.
    ASSERT_TRUE(PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()));
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself and returns its length, which
    // is why the buffer is released with OPENSSL_free and does not depend on p12 any more.
    int len = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    ASSERT_GT(len, 0);
    write_file(no_key_id, std::string(reinterpret_cast<char *>(der), size_t(len)));
    OPENSSL_free(der);
  }
};

const KeydbFiles &files() { return KeydbFiles::get(); }

// --- Opening: the outcome of every kind of file and password ---------------

struct OpenCase {
  const char *name;
  // Called inside the test with that test's own directory, so a case can create its file there or
  // return a shared one and ignore the argument.
  std::function<fs::path(TempDir &)> path;
  // Selects which arguments the open call receives. With none, both the password and the stash
  // path are null.
  enum { password, wrong_password, stash, none } how;
  std::function<fs::path(TempDir &)> stash_path;  // empty: the good stash
  int want;
};

// Reads the whole file, lets mangle edit the bytes in memory and writes the result as a new file,
// so the shared original stays intact. The name is fixed: a second call in the same directory
// would overwrite the first copy, so a case may use it only once.
fs::path corrupt_copy(TempDir &t, const fs::path &from, const std::function<void(std::string &)> &mangle) {
  std::string bytes = read_file(from);
  mangle(bytes);
  fs::path p = t / "mangled";
  write_file(p, bytes);
  return p;
}

// The table is built when the tests are registered. Paths are therefore wrapped in functions:
// calling files() directly here would run all the openssl commands even if no test from this file
// is selected.
std::vector<OpenCase> open_cases() {
  auto db = [](TempDir &) { return files().certs.keydb(); };
  return {
      {"RightPassword", db, OpenCase::password, nullptr, ZEK_CMS_OK},
      {"WrongPassword", db, OpenCase::wrong_password, nullptr, ZEK_KEYDB_BAD_PASSWORD},
      {"StashInsteadOfPassword", db, OpenCase::stash, nullptr, ZEK_CMS_OK},
      {"NoPasswordNoStash", db, OpenCase::none, nullptr, ZEK_KEYDB_NO_PASSWORD},
      {"StashOfAnotherPassword", db, OpenCase::stash,
       [](TempDir &t) {
         // This stash is well formed and can be read; it just holds another password. The failure
         // has to come from the database's MAC, not from the stash.
         fs::path p = t / "other.sth";
         EXPECT_EQ(zek_cms_stash_write(p.c_str(), "not the password"), ZEK_CMS_OK);
         return p;
       },
       ZEK_KEYDB_BAD_PASSWORD},
      {"CorruptStash", db, OpenCase::stash,
       [](TempDir &t) { return corrupt_copy(t, files().stash, [](std::string &b) { b[40] ^= 0x01; }); },
       ZEK_STASH_CORRUPT},
      {"TruncatedStash", db, OpenCase::stash,
       [](TempDir &t) { return corrupt_copy(t, files().stash, [](std::string &b) { b.resize(b.size() - 1); }); },
       ZEK_STASH_CORRUPT},
      {"StashWithWrongMagic", db, OpenCase::stash,
       [](TempDir &t) { return corrupt_copy(t, files().stash, [](std::string &b) { b[7] = '2'; }); },
       ZEK_STASH_CORRUPT},
      {"MissingStash", db, OpenCase::stash, [](TempDir &t) { return t / "nothing.sth"; }, ZEK_STASH_NOT_FOUND},
      {"StashIsADirectory", db, OpenCase::stash, [](TempDir &t) { return t.path(); }, ZEK_STASH_NOT_FOUND},
      {"Truncated",
       [](TempDir &t) {
         // The outer DER length still announces the full size while half of the bytes are gone, so
         // this is a broken file and not a password problem.
         return corrupt_copy(t, files().certs.keydb(), [](std::string &b) { b.resize(b.size() / 2); });
       },
       OpenCase::password, nullptr, ZEK_KEYDB_CORRUPT},
      {"TrailingGarbage",
       [](TempDir &t) { return corrupt_copy(t, files().certs.keydb(), [](std::string &b) { b += "xx"; }); },
       OpenCase::password, nullptr, ZEK_KEYDB_CORRUPT},
      // Damage inside a well-formed file is caught by the MAC, which cannot
      // tell it from a wrong password.
      {"DamagedContent",
       [](TempDir &t) {
         return corrupt_copy(t, files().certs.keydb(), [](std::string &b) { b[b.size() / 2] ^= 0x40; });
       },
       OpenCase::password, nullptr, ZEK_KEYDB_BAD_PASSWORD},
      {"Empty", [](TempDir &t) { return corrupt_copy(t, files().certs.keydb(), [](std::string &b) { b.clear(); }); },
       OpenCase::password, nullptr, ZEK_KEYDB_CORRUPT},
      {"PemNotPkcs12", [](TempDir &) { return files().certs.ca_cert(); }, OpenCase::password, nullptr,
       ZEK_KEYDB_CORRUPT},
      {"NoTrustAnchor", [](TempDir &) { return files().client_only; }, OpenCase::password, nullptr,
       ZEK_KEYDB_NO_TRUST_ANCHOR},
      {"NoMac", [](TempDir &) { return files().no_mac; }, OpenCase::password, nullptr, ZEK_KEYDB_NO_MAC},
      {"TooManyRounds", [](TempDir &) { return files().slow_mac; }, OpenCase::password, nullptr, ZEK_KEYDB_CORRUPT},
      {"Directory", [](TempDir &t) { return t.path(); }, OpenCase::password, nullptr, ZEK_KEYDB_NOT_FOUND},
      {"Missing", [](TempDir &t) { return t / "missing.p12"; }, OpenCase::password, nullptr, ZEK_KEYDB_NOT_FOUND},
      {"Fifo",
       [](TempDir &t) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
         // library has to turn it down without blocking, or the test would hang.
         fs::path p = t / "fifo.p12";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       OpenCase::password, nullptr, ZEK_KEYDB_NOT_FOUND},
      {"Legacy", [](TempDir &) { return files().legacy; }, OpenCase::password, nullptr, ZEK_CMS_OK},
      {"UnencryptedBags", [](TempDir &) { return files().unencrypted; }, OpenCase::password, nullptr, ZEK_CMS_OK},
  };
}

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class KeydbOpen : public ::testing::TestWithParam<OpenCase> {};

// Turns a case into the arguments of one open call, then checks the status, the handle and the
// state of OpenSSL's error queue.
TEST_P(KeydbOpen, GivesTheExpectedStatus) {
  const OpenCase &c = GetParam();
  TempDir t("keydb-open");
  fs::path path = c.path(t);
  // An empty stash_path falls back to the good stash. The path is worked out for each case but is
  // passed on only when the case asks for a stash.
  fs::path stash = c.stash_path ? c.stash_path(t) : files().stash;
  std::string pw = c.how == OpenCase::wrong_password ? "wrong" : files().password;
  // At most one of password and stash_arg is non-null. WrongPassword, for example, passes "wrong"
  // and a null stash, so no good stash can hide the failure.
  const char *password = (c.how == OpenCase::password || c.how == OpenCase::wrong_password) ? pw.c_str() : nullptr;
  const char *stash_arg = c.how == OpenCase::stash ? stash.c_str() : nullptr;
  // A non-null marker, so the check below shows that a failed open sets the handle to null and
  // does not merely leave it alone. Starting from null would prove nothing.
  zek_keydb *db = reinterpret_cast<zek_keydb *>(1);
  // Entries left by earlier OpenSSL calls in this thread would otherwise be blamed on the open
  // call by the last check.
  ERR_clear_error();
  int rc = zek_cms_keydb_open(nullptr, nullptr, path.c_str(), password, stash_arg, &db);
  EXPECT_EQ(rc, c.want) << zek_cms_strerror(rc);
  // Holds in both directions: success gives a handle, failure gives null.
  EXPECT_EQ(db == nullptr, rc != ZEK_CMS_OK);
  if (db) {
    EXPECT_GT(sk_X509_num(zek_cms_keydb_trust_anchors(db)), 0);
  }
  // Reached with null after a failed open as well, and closing before the queue is checked means
  // that entries left by the close would also be noticed.
  zek_cms_keydb_close(db);
  EXPECT_EQ(ERR_peek_error(), 0u) << "left entries in the caller's error queue";
}

// The case name becomes the end of the test name, so names must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KeydbOpen, ::testing::ValuesIn(open_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// --- What an open database holds --------------------------------------------

class Keydb {
 public:
  // The result is kept in rc and not asserted, because a constructor cannot end the test. Each
  // user checks rc before going on to what the database holds.
  explicit Keydb(const fs::path &path, OSSL_LIB_CTX *ctx = nullptr) {
    rc = zek_cms_keydb_open(ctx, nullptr, path.c_str(), files().password.c_str(), nullptr, &db);
  }
  // Certificates, keys and chains handed out by the library are lent: the tests never free them
  // and use them only while this object is alive.
  ~Keydb() { zek_cms_keydb_close(db); }
  // A copy would hold the same handle and close it a second time.
  Keydb(const Keydb &) = delete;
  Keydb &operator=(const Keydb &) = delete;
  zek_keydb *db = nullptr;
  int rc = -1;
};

// Copies the pointers, not the certificates, so the result may be used only while the database is
// open. For a null stack sk_X509_num gives -1, the loop does not run and the result is empty.
std::vector<X509 *> anchors_of(const zek_keydb *db) {
  std::vector<X509 *> out;
  STACK_OF(X509) *sk = zek_cms_keydb_trust_anchors(db);
  for (int i = 0; i < sk_X509_num(sk); ++i) out.push_back(sk_X509_value(sk, i));
  return out;
}

struct ContentCase {
  const char *name;
  std::function<fs::path()> path;
  // Compared position by position with what the library returns, so the order must be that of the
  // certificates in the file, as in {ca, other}.
  std::vector<std::function<fs::path()>> anchors;  // the PEM files of the trusted certificates
  // Whether the label "client" must be found, with its key, or must be reported as missing.
  bool has_client;
};

std::vector<ContentCase> content_cases() {
  // The functions put off the lookup until a test runs, for the same reason as in open_cases().
  auto ca = [] { return files().certs.ca_cert(); };
  auto other = [] { return files().certs.other_ca_cert(); };
  return {
      {"ClientAndCa", [] { return files().certs.keydb(); }, {ca}, true},
      {"NokeysCaOnly", [] { return files().certs.keydb_ca_only(); }, {ca}, false},
      {"NokeysTwoCas", [] { return files().cas_caname; }, {ca, other}, false},
      {"Legacy", [] { return files().legacy; }, {ca}, true},
      {"UnencryptedBags", [] { return files().unencrypted; }, {ca}, true},
      {"PairedByPublicKey", [] { return files().no_key_id; }, {ca}, true},
  };
}

void PrintTo(const ContentCase &c, std::ostream *os) { *os << c.name; }

class KeydbContents : public ::testing::TestWithParam<ContentCase> {};

// The trust anchors are exactly the certificates without a key; the one
// with a key is the identity "client" and never trusted.
TEST_P(KeydbContents, AnchorsAreTheKeylessCertificates) {
  const ContentCase &c = GetParam();
  Keydb k(c.path());
  ASSERT_EQ(k.rc, ZEK_CMS_OK) << zek_cms_strerror(k.rc);
  std::vector<X509 *> anchors = anchors_of(k.db);
  // Must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(anchors.size(), c.anchors.size());
  for (size_t i = 0; i < anchors.size(); ++i) {
    X509Ptr want = read_cert(c.anchors[i]());
    EXPECT_EQ(X509_cmp(anchors[i], want.get()), 0) << i;
  }
  X509Ptr client = read_cert(files().certs.client_cert());
  for (X509 *a : anchors) EXPECT_NE(X509_cmp(a, client.get()), 0);

  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  STACK_OF(X509) *chain = nullptr;
  int rc = zek_cms_keydb_identity(k.db, "client", &cert, &key, &chain);
  // A database of CAs alone ends here: the checks below count exactly one entry with a key, which
  // such a file does not have.
  if (!c.has_client) {
    EXPECT_EQ(rc, ZEK_KEYDB_LABEL_NOT_FOUND);
    return;
  }
  ASSERT_EQ(rc, ZEK_CMS_OK);
  EXPECT_EQ(X509_cmp(cert, client.get()), 0);
  // Shows that the key belongs to this certificate. It matters most for PairedByPublicKey, where
  // the file itself does not say which certificate the key goes with.
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  ASSERT_NE(chain, nullptr);
  // An empty chain is still a stack and not null, so callers can tell "nothing to add" from "not
  // filled in".
  EXPECT_EQ(sk_X509_num(chain), 0) << "the self-signed root is not sent";

  size_t with_key = 0;
  for (size_t i = 0; i < zek_cms_keydb_count(k.db); ++i) {
    // Neither 0 nor 1, so an entry whose flag was never written would not pass as one without a
    // key.
    int has_key = -1;
    ASSERT_EQ(zek_cms_keydb_entry(k.db, i, nullptr, nullptr, &has_key), ZEK_CMS_OK);
    with_key += has_key == 1;
    // The two ways of asking must agree: an entry gives out a key exactly when its flag is 1.
    EXPECT_EQ(zek_cms_keydb_entry_key(k.db, i) != nullptr, has_key == 1);
  }
  EXPECT_EQ(with_key, 1u);
  // Each entry is either an anchor or the one identity. For ClientAndCa that is 1 + 1 = 2, so the
  // key does not count as an entry of its own.
  EXPECT_EQ(zek_cms_keydb_count(k.db), anchors.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Files, KeydbContents, ::testing::ValuesIn(content_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(KeydbIdentity, OnlyACertificateWithAKeyIsAnIdentity) {
  Keydb k(files().certs.keydb());
  ASSERT_EQ(k.rc, ZEK_CMS_OK);
  X509 *cert = nullptr;
  EXPECT_EQ(zek_cms_keydb_identity(k.db, "nobody", &cert, nullptr, nullptr), ZEK_KEYDB_LABEL_NOT_FOUND);
  // A label that could only belong to a CA gets the same answer as an unknown one.
  EXPECT_EQ(zek_cms_keydb_identity(k.db, "ca", &cert, nullptr, nullptr), ZEK_KEYDB_LABEL_NOT_FOUND);
  // Labels are compared with regard to case: "client" exists, "Client" does not.
  EXPECT_EQ(zek_cms_keydb_identity(k.db, "Client", &cert, nullptr, nullptr), ZEK_KEYDB_LABEL_NOT_FOUND);
  EXPECT_EQ(zek_cms_keydb_identity(k.db, nullptr, &cert, nullptr, nullptr), ZEK_CMS_BAD_ARGUMENT);
  // None of the failed lookups above may write to the output.
  EXPECT_EQ(cert, nullptr);
}

// The chain lent with an identity is what the server needs to reach a root
// it trusts: the intermediate, not the self-signed root.
TEST(KeydbIdentity, ChainHoldsTheIntermediatesOfTheFile) {
  Keydb k(files().chain);
  ASSERT_EQ(k.rc, ZEK_CMS_OK) << zek_cms_strerror(k.rc);
  // The intermediate counts as an anchor too, because it has no key. Being an anchor does not keep
  // it out of the chain checked below.
  EXPECT_EQ(anchors_of(k.db).size(), 2u);
  STACK_OF(X509) *chain = nullptr;
  // Outputs that are not wanted may be null, so the chain can be asked for alone.
  ASSERT_EQ(zek_cms_keydb_identity(k.db, "leaf", nullptr, nullptr, &chain), ZEK_CMS_OK);
  ASSERT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), read_cert(files().inter_cert).get()), 0);
}

TEST(KeydbIdentity, LabelsAreTheFriendlyNames) {
  Keydb k(files().cas_caname);
  ASSERT_EQ(k.rc, ZEK_CMS_OK);
  std::vector<std::string> labels;
  for (size_t i = 0; i < zek_cms_keydb_count(k.db); ++i) {
    const char *label = nullptr;
    ASSERT_EQ(zek_cms_keydb_entry(k.db, i, &label, nullptr, nullptr), ZEK_CMS_OK);
    // Turns a missing label into a visible mismatch; building a string from null would be
    // undefined.
    labels.push_back(label ? label : "(none)");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"ca", "other-ca"}));
  // Two entries have the indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(zek_cms_keydb_entry(k.db, 2, nullptr, nullptr, nullptr), ZEK_CMS_BAD_ARGUMENT);
}

// --- Library contexts ---------------------------------------------------------

TEST(KeydbContext, DecodesInTheCallersContextAndLeavesTheDefaultAlone) {
  // If the legacy provider were already loaded in the default context, the same check after the
  // open could not show whether the library had loaded it there.
  ASSERT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // Loaded explicitly so that the test controls what ctx offers: the default algorithms, without
  // legacy.
  OSSL_PROVIDER *def = OSSL_PROVIDER_load(ctx, "default");
  ASSERT_NE(def, nullptr);
  {
    // RC2 needs the legacy provider, which neither context has.
    Keydb k(files().legacy, ctx);
    ASSERT_EQ(k.rc, ZEK_CMS_OK) << zek_cms_strerror(k.rc);
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(zek_cms_keydb_identity(k.db, "client", &cert, &key, nullptr), ZEK_CMS_OK);
    // The anchor verifies the client certificate with the caller's context.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(anchors_of(k.db).at(0))), 1);
    // The key signs in the caller's context.
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(ctx, key, nullptr);
    ASSERT_NE(pctx, nullptr);
    // Only the start of a signature is needed: it fails if ctx has no signature implementation
    // that can use this key.
    EXPECT_EQ(EVP_PKEY_sign_init(pctx), 1);
    EVP_PKEY_CTX_free(pctx);
  }
  // Checked once the database is closed, for both contexts, so whatever the library used to read
  // RC2 must not have stayed behind in either.
  EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
  EXPECT_FALSE(OSSL_PROVIDER_available(ctx, "legacy"));
  // The inner block has already closed the database, so nothing made in ctx is still in use when
  // its provider and the context itself go away.
  OSSL_PROVIDER_unload(def);
  OSSL_LIB_CTX_free(ctx);
}

// A context without the PKCS#12 algorithms (as with only a FIPS provider):
// the container is still read, and its certificates and keys come out.
TEST(KeydbContext, ContextWithoutPkcs12Algorithms) {
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // The base provider brings encoders and decoders but no ciphers or digests, so the MAC and the
  // bags cannot be handled with ctx alone.
  OSSL_PROVIDER *base = OSSL_PROVIDER_load(ctx, "base");
  ASSERT_NE(base, nullptr);
  {
    Keydb anchors_only(files().certs.keydb_ca_only(), ctx);
    EXPECT_EQ(anchors_only.rc, ZEK_CMS_OK) << zek_cms_strerror(anchors_only.rc);
    Keydb with_key(files().certs.keydb(), ctx);
    ASSERT_EQ(with_key.rc, ZEK_CMS_OK) << zek_cms_strerror(with_key.rc);
    // Only the lookup is tested. Signing with the key is not tried, as this context has no
    // signature algorithms.
    EXPECT_EQ(zek_cms_keydb_identity(with_key.db, "client", nullptr, nullptr, nullptr), ZEK_CMS_OK);
  }
  OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(ctx);
}

// --- Stash files ----------------------------------------------------------------

TEST(Stash, IsPrivateObfuscatedAndRoundTrips) {
  TempDir t("stash");
  fs::path p = t / "db.sth";
  const std::string pw = "correct horse battery staple";
  ASSERT_EQ(zek_cms_stash_write(p.c_str(), pw.c_str()), ZEK_CMS_OK);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string bytes = read_file(p);
  // The eight-byte mark at the start of the file. StashWithWrongMagic above changes its last
  // character, at index 7, from 1 to 2.
  EXPECT_EQ(bytes.compare(0, 8, "DZSTASH1"), 0);
  EXPECT_EQ(bytes.find(pw), std::string::npos);
  // Searching for one word as well catches an encoding that changes only part of the password.
  EXPECT_EQ(bytes.find("horse"), std::string::npos);

  char buf[1100];
  ASSERT_EQ(zek_cms_stash_read(p.c_str(), buf, sizeof buf), ZEK_CMS_OK);
  EXPECT_EQ(std::string(buf), pw);

  // Written again: a new salt, so other bytes; the same password.
  ASSERT_EQ(zek_cms_stash_write(p.c_str(), pw.c_str()), ZEK_CMS_OK);
  // Equal bytes would mean that the same password always gives the same stash, so that two files
  // could be matched without being decoded.
  EXPECT_NE(read_file(p), bytes);
  ASSERT_EQ(zek_cms_stash_read(p.c_str(), buf, sizeof buf), ZEK_CMS_OK);
  EXPECT_EQ(std::string(buf), pw);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

TEST(Stash, ReplacesAFileOfLooserModeWithAPrivateOne) {
  TempDir t("stash");
  fs::path p = t / "db.sth";
  // A mode given when a file is opened applies only if the file is created, so writing over this
  // one in place would leave it at 0644.
  write_file(p, "old", 0644);
  ASSERT_EQ(zek_cms_stash_write(p.c_str(), "pw"), ZEK_CMS_OK);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Stash, BoundsAndErrors) {
  TempDir t("stash");
  fs::path p = t / "db.sth";
  // 1024 characters is the longest password accepted. Reading it back takes 1025 bytes with the
  // NUL, which is the size of big below.
  std::string longest(1024, 'x');
  ASSERT_EQ(zek_cms_stash_write(p.c_str(), longest.c_str()), ZEK_CMS_OK);
  char small[16];
  EXPECT_EQ(zek_cms_stash_read(p.c_str(), small, sizeof small), ZEK_CMS_BAD_ARGUMENT);
  // A buffer that is too small gets an empty string, not the first 15 characters, so a cut
  // password cannot be used by mistake.
  EXPECT_EQ(small[0], '\0');
  std::vector<char> big(1025);
  ASSERT_EQ(zek_cms_stash_read(p.c_str(), big.data(), big.size()), ZEK_CMS_OK);
  EXPECT_EQ(std::string(big.data()), longest);
  // One character over the limit is refused and not shortened.
  EXPECT_EQ(zek_cms_stash_write(p.c_str(), std::string(1025, 'x').c_str()), ZEK_CMS_BAD_ARGUMENT);
  EXPECT_EQ(zek_cms_stash_write((t / "no-such-dir" / "db.sth").c_str(), "pw"), ZEK_STASH_WRITE_FAILED);
  EXPECT_EQ(zek_cms_stash_write(t.path().c_str(), "pw"), ZEK_STASH_WRITE_FAILED);
  // An empty password is a password: a stash may hold it.
  ASSERT_EQ(zek_cms_stash_write(p.c_str(), ""), ZEK_CMS_OK);
  ASSERT_EQ(zek_cms_stash_read(p.c_str(), big.data(), big.size()), ZEK_CMS_OK);
  EXPECT_EQ(big[0], '\0');
  // One mebibyte of a single letter: far longer than a stash can be, and without the mark at its
  // start.
  write_file(p, std::string(1 << 20, 'D'));
  EXPECT_EQ(zek_cms_stash_read(p.c_str(), big.data(), big.size()), ZEK_STASH_CORRUPT);
}

TEST(Status, EveryStatusHasAText) {
  // The loop counts through consecutive status values, so a new one placed after
  // ZEK_STASH_UNREADABLE is tested only if the end of the loop moves with it.
  for (int s = ZEK_KEYDB_NOT_FOUND; s <= ZEK_STASH_UNREADABLE; ++s) EXPECT_NE(zek_cms_strerror(s), nullptr) << s;
  EXPECT_NE(zek_cms_strerror(ZEK_CMS_OK), nullptr);
  // Numbers that are not a status give null, so callers that print the text must be ready for
  // that.
  EXPECT_EQ(zek_cms_strerror(99), nullptr);
  EXPECT_EQ(zek_cms_strerror(150), nullptr);
}

// The path and the output pointer are required. The other calls accept a null database and treat
// it as an empty one, which lets callers clean up without first checking whether the open
// succeeded.
TEST(KeydbOpenArguments, AreChecked) {
  zek_keydb *db = nullptr;
  EXPECT_EQ(zek_cms_keydb_open(nullptr, nullptr, nullptr, "pw", nullptr, &db), ZEK_CMS_BAD_ARGUMENT);
  EXPECT_EQ(zek_cms_keydb_open(nullptr, nullptr, "x", "pw", nullptr, nullptr), ZEK_CMS_BAD_ARGUMENT);
  EXPECT_EQ(zek_cms_keydb_count(nullptr), 0u);
  EXPECT_EQ(zek_cms_keydb_trust_anchors(nullptr), nullptr);
  zek_cms_keydb_close(nullptr);
}

}  // namespace
}  // namespace dz::test
