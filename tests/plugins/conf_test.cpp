/*
 * Tests the plug-in configuration from the bottom up: one line is split into fields, a whole file
 * becomes a list of entries, the file is located, and entries are looked up in the list kept for
 * the process. The first two parts work on data passed in directly. The later ones depend on
 * environment variables, the working directory and that kept list, which has to be empty when a
 * test starts to read.
 */
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_plugin.h"
#include "plugin_fixture.h"

using namespace dztest;

namespace {

// A null member means that the line has no such field, which is not the same as an empty one.
struct Fields {
  const char *type, *name, *library, *init, *word5, *rest;
};

// Gives null a printable form, so that an absent field can be compared and shown like any other.
std::string text(const char *p) { return p != nullptr ? p : "<none>"; }

}  // namespace

// A line needs at least four words to be kept. What follows the fifth word is taken as one piece
// up to a tab or line ending, with its leading blanks removed: "the rest\tafter tab" gives "the
// rest", while "spaced rest \r" keeps its trailing space.
TEST(ConfLine, SplitsIntoFields) {
  struct Case {
    std::string line;
    bool kept;
    Fields want;
  } cases[] = {
      {"sasl GSSAPI /lib/libgss.so gss_init", true, {"sasl", "GSSAPI", "/lib/libgss.so", "gss_init", nullptr, nullptr}},
      {"sasl\tGSSAPI  /lib/libgss.so\tgss_init\r\n", true,
       {"sasl", "GSSAPI", "/lib/libgss.so", "gss_init", nullptr, nullptr}},
      {"sasl X lib init five", true, {"sasl", "X", "lib", "init", "five", nullptr}},
      {"sasl X lib init five the rest\tafter tab", true, {"sasl", "X", "lib", "init", "five", "the rest"}},
      {"sasl X lib init five   spaced rest \r", true, {"sasl", "X", "lib", "init", "five", "spaced rest "}},
      {"  sasl X lib init", true, {"sasl", "X", "lib", "init", nullptr, nullptr}},
      {"sasl X lib", false, {}},
      {"#sasl X lib init", false, {}},
      {"# sasl X lib init", false, {}},
      {"", false, {}},
      {" \t\r", false, {}},
  };
  for (const Case &c : cases) {
    // A new entry for each line, so no field can be left over from the line before.
    LDAPConfEntry e;
    ASSERT_EQ(ldap_parse_conf_line(c.line.data(), c.line.size(), e), c.kept) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(text(e.ce_type), text(c.want.type)) << c.line;
    EXPECT_EQ(text(e.ce_name), text(c.want.name)) << c.line;
    EXPECT_EQ(text(e.ce_library), text(c.want.library)) << c.line;
    EXPECT_EQ(text(e.ce_init), text(c.want.init)) << c.line;
    EXPECT_EQ(text(e.ce_word5), text(c.want.word5)) << c.line;
    EXPECT_EQ(text(e.ce_rest), text(c.want.rest)) << c.line;
  }
}

TEST(ConfData, KeepsUsefulLinesInOrderAndSkipsOverlongOnesWhole) {
  TempDir dir;
  // "sasl LIMIT lib init " is 20 bytes long, so the padding brings the line to exactly
  // LDAP_CONF_LINE_MAX.
  std::string at_limit = "sasl LIMIT lib init " + std::string(LDAP_CONF_LINE_MAX - 20, 'x');
  ASSERT_EQ(at_limit.size(), static_cast<size_t>(LDAP_CONF_LINE_MAX));
  // The tail of an over-long line must not turn into an entry of its own.
  std::string too_long = "sasl LONG lib init " + std::string(LDAP_CONF_LINE_MAX, 'y') + " sasl TAIL lib init";
  // The NUL line is built with its length, 18, because a plain literal would end at the zero byte.
  // It must give no entry. The line at the limit ends in \r\n and is still kept, so the line
  // ending does not count towards the limit.
  std::string content = "# comment\n"
                        "sasl A liba inita\n"
                        "three words only\n" +
                        too_long + "\n" + at_limit + "\r\n" + std::string("sasl NUL lib\0init\n", 18) +
                        "sasl B libb initb\n"
                        "sasl C libc initc";  // no final newline
  std::string path = dir.write("didizuvo.conf", content);

  FILE *f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  LDAPConfList list;
  EXPECT_EQ(ldap_process_conf_data(f, list), LDAP_SUCCESS);
  std::fclose(f);

  std::vector<std::string> names;
  for (const auto &e : list) names.emplace_back(e->ce_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "LIMIT", "B", "C"}));
  // The fifth word arrives whole, so a line at the limit is not cut short.
  EXPECT_EQ(std::string(list[1]->ce_word5), std::string(LDAP_CONF_LINE_MAX - 20, 'x'));
}

// All three candidate files exist at the start, and each block rules out one more. The order is
// the DIDIZUVO_CONF directory, then the working directory, then etc under the home directory.
TEST_F(PluginConfig, FileIsLocatedInOrder) {
  std::string conf_dir = dir.mkdir("confdir");
  std::string home = dir.mkdir("home");
  dir.write("confdir/didizuvo.conf", "");
  work.write("didizuvo.conf", "");
  dir.write("home/etc/didizuvo.conf", "");

  auto located = [] {
    // The returned string belongs to the caller and is released with free, so it is copied first.
    char *p = ldap_locate_conf_file();
    std::string s = p != nullptr ? p : "<none>";
    std::free(p);
    return s;
  };
  {
    ScopedEnv c("DIDIZUVO_CONF", conf_dir);
    ScopedEnv h("DIDIZUVO_ALTHOME", home);
    EXPECT_EQ(located(), conf_dir + "/didizuvo.conf");
  }
  {
    // A directory named didizuvo.conf is no configuration file.
    ScopedEnv c("DIDIZUVO_CONF", dir.mkdir("decoy"));
    dir.mkdir("decoy/didizuvo.conf");
    ScopedEnv h("DIDIZUVO_ALTHOME", home);
    EXPECT_EQ(located(), "didizuvo.conf");
  }
  // While this file exists it wins over the home directory, so the blocks below would never reach
  // theirs.
  std::filesystem::remove(work.path() / "didizuvo.conf");
  {
    ScopedEnv h("DIDIZUVO_ALTHOME", home);
    EXPECT_EQ(located(), home + "/etc/didizuvo.conf");
  }
  {
    // The home from the registry when the variable is not set.
    std::string reg = dir.write("r.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\n\"LDAPHome\"=\"" +
                                             home + "/\"\n");
    ScopedEnv r("DIDIZUVO_REGISTRY", reg);
    // The registry value ends in a slash, yet the result has only one before etc.
    EXPECT_EQ(located(), home + "/etc/didizuvo.conf");
  }
  // The guards have ended, so nothing names the home directory any more, although its file is
  // still there.
  EXPECT_EQ(located(), "<none>");
  EXPECT_EQ(ldap_open_conf_file(), nullptr);
}

TEST_F(PluginConfig, ReadOncePerProcessAndLookedUpByTypeNameLibrary) {
  use_conf("sasl GSSAPI /lib/libgss.so gss_init krb5\n"
           "sasl DIGEST-MD5 /lib/libdigest.so\tdigest_init\n"
           "sasl GSSAPI /lib/other.so other_init\n");
  ASSERT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);

  // Type and name match regardless of case. A null library accepts any, and the first match in
  // file order wins, so gss_init is found and not other_init.
  const LDAPConfEntry *e = ldap_find_conf_entry("SASL", "gssapi", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ce_init, "gss_init");
  EXPECT_STREQ(e->ce_word5, "krb5");
  e = ldap_find_conf_entry("sasl", "GSSAPI", "/lib/other.so");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->ce_init, "other_init");
  // The library path, unlike type and name, is compared with case.
  EXPECT_EQ(ldap_find_conf_entry("sasl", "GSSAPI", "/LIB/OTHER.SO"), nullptr);
  EXPECT_NE(ldap_find_conf_entry("sasl", "DIGEST-MD5", nullptr), nullptr);
  EXPECT_EQ(ldap_find_conf_entry("sasl", "PLAIN", nullptr), nullptr);

  // Later changes to the file are not seen until the lists are freed.
  use_conf("sasl PLAIN /lib/libplain.so plain_init\n");
  // Success here means only that a list is already loaded; the changed file is not opened.
  EXPECT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
  EXPECT_EQ(ldap_find_conf_entry("sasl", "PLAIN", nullptr), nullptr);
  ldap_plugin_config_free();
  // A lookup does not load the file by itself, so after the free it finds nothing until the next
  // read.
  EXPECT_EQ(ldap_find_conf_entry("sasl", "GSSAPI", nullptr), nullptr);
  EXPECT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
  EXPECT_NE(ldap_find_conf_entry("sasl", "PLAIN", nullptr), nullptr);
}

TEST_F(PluginConfig, MissingFileGives192UntilOneAppears) {
  EXPECT_EQ(ldap_read_conf_file(), LDAP_CONF_FILE_NOT_OPENED);
  // A failed read is not remembered. The second call looks again, which is why the file written
  // next is found without freeing anything.
  EXPECT_EQ(ldap_read_conf_file(), LDAP_CONF_FILE_NOT_OPENED);
  work.write("didizuvo.conf", "sasl CWD lib init\n");
  EXPECT_EQ(ldap_read_conf_file(), LDAP_SUCCESS);
  EXPECT_NE(ldap_find_conf_entry("sasl", "CWD", nullptr), nullptr);
}
