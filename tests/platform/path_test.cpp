/*
 * Checks the string helpers for paths and separator-delimited lists. They are tested on literal
 * text alone, with tables of inputs and expected results, and no files are created.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

using namespace dz::platform;

// A slash at the end of the directory and one at the start of the name collapse into one, so
// "/opt/dz/" and "/etc" give "/opt/dz/etc". An empty directory adds no slash, which keeps the name
// relative.
TEST(PathJoin, JoinsWithOneSlash) {
  struct Case {
    const char *dir, *name, *want;
  } cases[] = {
      {"/opt/dz", "didizuvo.conf", "/opt/dz/didizuvo.conf"},
      {"/opt/dz/", "didizuvo.conf", "/opt/dz/didizuvo.conf"},
      {"/opt/dz/", "/etc", "/opt/dz/etc"},
      {"/opt/dz", "/etc", "/opt/dz/etc"},
      {"", "didizuvo.conf", "didizuvo.conf"},
      {"/", "etc", "/etc"},
      {"rel", "x", "rel/x"},
  };
  for (const Case &c : cases) EXPECT_EQ(path_join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// Just the last ending is replaced, so "libsasl.so.2" becomes "libsasl.so.dll". A dot in a
// directory name must not be taken for an ending: "/opt/my.dir/libsasl" gets ".dll" appended.
TEST(PathReplaceEnding, OnlyTheFinalComponentCounts) {
  struct Case {
    const char *path, *want;
  } cases[] = {
      {"libsasl.so", "libsasl.dll"},
      {"libsasl.xyz", "libsasl.dll"},
      {"libsasl", "libsasl.dll"},
      {"libsasl.so.2", "libsasl.so.dll"},
      {"/opt/my.dir/libsasl", "/opt/my.dir/libsasl.dll"},
      {"/opt/my.dir/libsasl.so", "/opt/my.dir/libsasl.dll"},
      {"key.kdb", "key.dll"},
  };
  for (const Case &c : cases) EXPECT_EQ(path_replace_ending(c.path, ".dll"), c.want) << c.path;
  EXPECT_EQ(path_replace_ending("/home/x.y/ldapkey.kdb", ".sth"), "/home/x.y/ldapkey.sth");
}

TEST(PathList, SplitKeepsEmptyElements) {
  EXPECT_EQ(path_list_split("/a::/b", ':'), (std::vector<std::string>{"/a", "", "/b"}));
  // An empty list still splits into one empty element, not into none.
  EXPECT_EQ(path_list_split("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(path_list_split("/a", ':'), (std::vector<std::string>{"/a"}));
}

// Longer or shorter neighbours such as "/opt/dz/lib64" do not match "/opt/dz/lib". The empty
// element is found in "/a::/b" because of the doubled colon.
TEST(PathList, ContainsMatchesWholeElementsOnly) {
  struct Case {
    const char *list, *element;
    bool want;
  } cases[] = {
      {"/usr/bin:/opt/dz/lib:/bin", "/opt/dz/lib", true},
      {"/opt/dz/lib", "/opt/dz/lib", true},
      {"/opt/dz/lib:/bin", "/opt/dz/lib", true},
      {"/bin:/opt/dz/lib", "/opt/dz/lib", true},
      {"/opt/dz/lib64:/bin", "/opt/dz/lib", false},
      {"/x/opt/dz/lib", "/opt/dz/lib", false},
      {"", "/opt/dz/lib", false},
      {"/a::/b", "", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(path_list_contains(c.list, ':', c.element), c.want) << c.list << " ? " << c.element;
}

TEST(PathBasename, FinalComponent) {
  EXPECT_EQ(path_basename("/a/b/c.so"), "c.so");
  EXPECT_EQ(path_basename("c.so"), "c.so");
  // Nothing follows the final slash, so the base name is empty.
  EXPECT_EQ(path_basename("/a/"), "");
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
}
