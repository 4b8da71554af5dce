/*
 * Checks a reader for registry settings kept in a text file in the format of Windows .reg exports.
 * The file is named by DIDIZUVO_REGISTRY or found at a default path; registry_get_string fetches
 * one value and registry_read_key a whole key, while registry_parse_key works on text in memory.
 * The return codes separate a missing key, a missing value and a file that cannot be used. Further
 * tests cover text encodings and malformed input.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedEnv;
using dztest::TempDir;

namespace {

const char *kSample =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; installation paths\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\r\n"
    "\"LDAPHome\"=\"/opt/didizuvo\"\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" to C:\\\\dir\"\r\n"
    "\"Spaced\" = \"v\"   ; trailing comment\r\n"
    "\"Count\"=dword:00000010\r\n"
    "\"Bin\"=hex:01,02,\\\r\n"
    "  03,04\r\n"
    "@=\"the default\"\r\n"
    "\"Broken\"=\"no end\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Velk\\LDAP]\r\n"
    "\"eltrov_domain\"=\"example.test\"\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\r\n"
    "\"LibPath\"=\"/opt/zek/lib\"\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\Empty]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\r\n"
    "\"Later\"=\"merged\"\r\n";

// The order of the members matters: file is written into dir, and env needs the path in file.
// Destruction runs backwards, so the variable is restored before the directory is removed.
class RegistryFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.write("registry.reg", kSample);
  ScopedEnv env{"DIDIZUVO_REGISTRY", file};
};

}  // namespace

TEST_F(RegistryFile, ReadsStringValues) {
  // Keys and value names match without regard to case, a trailing backslash on the key is ignored,
  // and an empty name selects the @ entry. kRegEntryNotFound means that the key exists but holds
  // no such string; kRegFileNotFound means that the key itself is absent.
  struct Case {
    RegistryHive hive;
    const char *key, *name;
    int rc;
    const char *value;
  } cases[] = {
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "LDAPHome", 0, "/opt/didizuvo"},
      {RegistryHive::LocalMachine, "software\\velk\\wexldap\\6.4", "ldaphome", 0, "/opt/didizuvo"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4\\", "LDAPHome", 0, "/opt/didizuvo"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Quoted", 0, "say \"hi\" to C:\\dir"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Spaced", 0, "v"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "", 0, "the default"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Later", 0, "merged"},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\ZEK8\\CurrentVersion", "LibPath", 0, "/opt/zek/lib"},
      {RegistryHive::CurrentUser, "SOFTWARE\\Velk\\LDAP", "eltrov_domain", 0, "example.test"},
      // Not string values, or malformed: absent.
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Count", kRegEntryNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Bin", kRegEntryNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "Broken", kRegEntryNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\Empty", "x", kRegEntryNotFound, ""},
      // The hives are apart, and a key's prefix is not the key.
      {RegistryHive::CurrentUser, "SOFTWARE\\Velk\\WEXLDAP\\6.4", "LDAPHome", kRegFileNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\LDAP", "eltrov_domain", kRegFileNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk", "LDAPHome", kRegFileNotFound, ""},
      {RegistryHive::LocalMachine, "SOFTWARE\\Velk\\ZEK7\\CurrentVersion", "LibPath", kRegFileNotFound, ""},
  };
  for (const Case &c : cases) {
    // The failing rows expect an empty string, so a failed lookup must clear what the caller had
    // in the variable.
    std::string value = "stale";
    EXPECT_EQ(registry_get_string(c.hive, c.key, c.name, value), c.rc) << c.key << " " << c.name;
    EXPECT_EQ(value, c.value) << c.key << " " << c.name;
  }
}

TEST_F(RegistryFile, ReadsWholeKey) {
  RegistryValues values;
  ASSERT_EQ(registry_read_key(RegistryHive::LocalMachine, "SOFTWARE\\Velk\\WEXLDAP\\6.4", values), 0);
  // The two sections name eight entries; Count and Bin are not strings and Broken has no closing
  // quote, which leaves five.
  EXPECT_EQ(values.size(), 5u);  // LDAPHome, Quoted, Spaced, @, Later
  // The map itself ignores case as well. Its operator[] would insert an empty entry on a miss, so
  // the size is checked first.
  EXPECT_EQ(values["LDAPHOME"], "/opt/didizuvo");
}

TEST(Registry, FileLocationAndFailures) {
  TempDir dir;
  {
    ScopedEnv env("DIDIZUVO_REGISTRY", nullptr);
    EXPECT_EQ(registry_file_path(), "/etc/didizuvo/registry.reg");
  }
  {
    // An empty setting counts as none, and the default path applies.
    ScopedEnv env("DIDIZUVO_REGISTRY", "");
    EXPECT_EQ(registry_file_path(), "/etc/didizuvo/registry.reg");
  }
  std::string value;
  {
    // A file that does not exist gives the same code as an absent key, whereas the directory used
    // below is reported as unreadable.
    ScopedEnv env("DIDIZUVO_REGISTRY", (dir.path() / "missing.reg").string());
    EXPECT_EQ(registry_get_string(RegistryHive::LocalMachine, "SOFTWARE", "x", value), kRegFileNotFound);
  }
  {
    ScopedEnv env("DIDIZUVO_REGISTRY", dir.mkdir("a-directory"));
    EXPECT_EQ(registry_get_string(RegistryHive::LocalMachine, "SOFTWARE", "x", value), kRegCannotOpen);
  }
  {
    std::string big = "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=\"y\"\n";
    // The filler alone is as long as the limit, so the two lines before it push the file over.
    // They hold the value asked for, which shows that an oversized file is refused whole and not
    // cut short.
    big.append(kRegistryMaxFileSize, ';');
    ScopedEnv env("DIDIZUVO_REGISTRY", dir.write("big.reg", big));
    EXPECT_EQ(registry_get_string(RegistryHive::LocalMachine, "SOFTWARE", "x", value), kRegCannotOpen);
  }
}

TEST(Registry, ReadsUtf16ExportsAndUtf8ByteOrderMark) {
  std::string utf8 = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"Name\"=\"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n";
  // The same text as Windows writes it: UTF-16LE after a byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // U+1F600 lies outside the 16-bit range and is stored here as the surrogate pair D83D DE00,
  // which must be joined again to give the four UTF-8 bytes F0 9F 98 80.
  std::u16string wide = u"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"Name\"=\"caf\u00e9 \U0001F600\"\r\n";
  for (char16_t u : wide) {
    // The low byte goes first: U+00E9 is written as E9 00.
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  // Plain UTF-8, UTF-8 after a byte-order mark and UTF-16LE must all yield the same value.
  for (const std::string &text : {utf8, "\xEF\xBB\xBF" + utf8, utf16}) {
    RegistryValues values;
    ASSERT_EQ(registry_parse_key(text, RegistryHive::LocalMachine, "SOFTWARE\\T", values), 0);
    EXPECT_EQ(values["Name"], "caf\xC3\xA9 \xF0\x9F\x98\x80");
  }
}

// Text as Windows writes it: UTF-16LE after a byte-order mark.
std::string utf16le(std::u16string_view wide) {
  std::string out = "\xFF\xFE";
  for (char16_t u : wide) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(Registry, MalformedTextIsNeverFatal) {
  using namespace std::literals;
  // Texts with a NUL inside need an explicit length or the s and sv suffixes; built from a plain
  // literal, they would end at the NUL and test something else.
  const std::string texts[] = {
      "",
      "[",
      "[]",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"a\\",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"a\"=",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"a\"=\"b\" junk",
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n@",
      std::string("\xFF\xFE[", 3),         // an odd byte at the end
      std::string("\xFF\xFE\x00\xD8", 4),  // a lone high surrogate
      // A NUL in a name or value: C callers would see another name, or an
      // empty home directory.
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"a\"=\"\0/opt\"\n"s,
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"a\0b\"=\"c\"\n"s,
      utf16le(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"a\"=\"\0x\"\r\n"sv),
  };
  for (const std::string &t : texts) {
    RegistryValues values;
    int rc = registry_parse_key(t, RegistryHive::LocalMachine, "SOFTWARE\\T", values);
    // Both codes are acceptable: some texts contain the complete key header, others break off
    // before it.
    EXPECT_TRUE(rc == 0 || rc == kRegFileNotFound) << t;
    // No half-read value may get through, so even "b" followed by junk is dropped.
    EXPECT_TRUE(values.empty()) << t;
  }
}
