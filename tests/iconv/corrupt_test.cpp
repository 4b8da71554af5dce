// Corrupt and hostile table files give no converter, and never a read
// outside the file (the sanitizer builds check the latter).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "nuv_test_util.h"

namespace fs = std::filesystem;

namespace {

class Corrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    nuvtest::use_build_tables();
    tables_ = fs::path(getenv("NUVDIR")) / "codeset";
    char tmpl[] = "/tmp/nuvXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string shipped(const char *name) {
    std::ifstream f(tables_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::string write(const std::string &name, const std::string &data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return (dir_ / name).string();
  }
  static void put16(std::string &t, size_t off, uint16_t v) {
    t[off] = char(v);
    t[off + 1] = char(v >> 8);
  }
  static void put32(std::string &t, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[off + i] = char(v >> (8 * i));
  }
  static uint16_t get16(const std::string &t, size_t off) {
    return uint16_t(uint8_t(t[off]) | uint8_t(t[off + 1]) << 8);
  }
  // Opens the data as a table file; a converter that opens must convert
  // all byte values both ways without a fault.
  bool opens(const std::string &data) {
    nuv_converter *c = nuv_open(write("T", data).c_str());
    if (!c) return false;
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    for (int b = 0x80; b < 0x800; b += 7) all += nuvtest::utf8(uint32_t(b));
    nuvtest::convert(c, true, all);
    nuvtest::convert(c, false, all, 4096, true);
    nuv_close(c);
    return true;
  }

  fs::path tables_, dir_;
};

const char *const kSamples[] = {"ISO88591", "CP037", "SJIS", "EUCJP", "CP939", "GB18030"};

TEST_F(Corrupt, ShippedTablesOpenByPath) {
  for (const char *name : kSamples) EXPECT_TRUE(opens(shipped(name))) << name;
}

TEST_F(Corrupt, TruncatedTablesAreRefused) {
  for (const char *name : kSamples) {
    std::string t = shipped(name);
    for (size_t len : {size_t{0}, size_t{3}, size_t{1759}, size_t{1760}, t.size() / 2, t.size() - 1})
      EXPECT_FALSE(opens(t.substr(0, len))) << name << " cut to " << len;
  }
}

TEST_F(Corrupt, OffsetsPastTheEndAreRefused) {
  struct Case {
    const char *table;
    void (*edit)(std::string &);
    const char *what;
  } cases[] = {
      {"ISO88591", [](std::string &t) { put32(t, 4, 0xFFFFFFF0u); }, "mapping area"},
      {"ISO88591", [](std::string &t) { put16(t, 224 + 2 * 0x20, 0xFFFE); }, "reverse page"},
      {"CP037", [](std::string &t) { put16(t, 224, uint16_t(t.size() / 4)); }, "reverse page"},
      {"SJIS", [](std::string &t) { put16(t, 736 + 2 * 0x82, 0xFFFE); }, "forward page"},
      {"SJIS", [](std::string &t) { put16(t, 736, 0xFFFF); }, "single-byte page"},
      {"CP939", [](std::string &t) { put16(t, 736 + 2 * 0xFE, 0xFFF0); }, "lead page"},
      {"EUCJP", [](std::string &t) { put16(t, 736 + 2 * 0xA4, 0xFFFE); }, "first node"},
      {"EUCJP", [](std::string &t) { put16(t, 224 + 2 * 0x30, 0xFFFE); }, "reverse page"},
      {"GB18030", [](std::string &t) { put16(t, 38, 0xFFF0); }, "range area"},
      {"GB18030", [](std::string &t) { put32(t, 1760 + 20, 0x7FFFFFFFu); }, "forward buckets"},
      {"GB18030", [](std::string &t) { put32(t, 1760 + 0, 0x7FFFFFF0u); }, "reverse records"},
  };
  for (const auto &c : cases) {
    std::string t = shipped(c.table);
    c.edit(t);
    EXPECT_FALSE(opens(t)) << c.table << ": " << c.what;
  }
}

TEST_F(Corrupt, NodesThatPointAnywhereAreRefused) {
  std::string t = shipped("EUCJP");
  // The 0x8F lead's first node points to a node whose entries are node
  // numbers past the file.
  uint32_t map = uint32_t(get16(t, 4)) | uint32_t(get16(t, 6)) << 16;
  size_t node = map + 4u * get16(t, 736 + 2 * 0x8F);
  uint16_t count = get16(t, node);
  ASSERT_GT(count, 0);
  put16(t, node + 4, 0xFFF0);
  EXPECT_FALSE(opens(t));
  // A node that names itself is checked once, not walked for ever.
  t = shipped("EUCJP");
  put16(t, node + 4, get16(t, 736 + 2 * 0x8F));
  EXPECT_TRUE(opens(t));
}

TEST_F(Corrupt, Links) {
  std::string real = shipped("ISO88591");
  write("ISO88591", real);
  auto to_utf8 = [](nuv_converter *c) { return nuvtest::convert(c, true, "\xE9").out; };
  // A link is a short text naming a file beside it; blanks and control
  // characters are not part of the name.
  std::string link = write("L1", " ISO8859\t1\r\n");
  nuv_converter *c = nuv_open(link.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(to_utf8(c), "\xC3\xA9");
  nuv_close(c);
  // Five links are followed, a sixth is not.
  for (int i = 2; i <= 6; ++i) write("L" + std::to_string(i), "L" + std::to_string(i - 1));
  c = nuv_open((dir_ / "L5").c_str());
  EXPECT_NE(c, nullptr);
  nuv_close(c);
  EXPECT_EQ(nuv_open((dir_ / "L6").c_str()), nullptr);
  // Loops end.
  write("A", "B");
  write("B", "A");
  EXPECT_EQ(nuv_open((dir_ / "A").c_str()), nullptr);
  write("S", "S");
  EXPECT_EQ(nuv_open((dir_ / "S").c_str()), nullptr);
  // A link names a file in its own directory only.
  fs::create_directory(dir_ / "sub");
  write("sub/ISO88591", real);
  write("up", "sub/ISO88591");
  EXPECT_EQ(nuv_open((dir_ / "up").c_str()), nullptr);
  write("dots", "..");
  EXPECT_EQ(nuv_open((dir_ / "dots").c_str()), nullptr);
  write("empty", "");
  EXPECT_EQ(nuv_open((dir_ / "empty").c_str()), nullptr);
  // A link text is cut to 32 bytes.
  write("long", std::string(40, 'X'));
  write(std::string(32, 'X'), real);
  c = nuv_open((dir_ / "long").c_str());
  EXPECT_NE(c, nullptr);
  nuv_close(c);
}

// Kinds that need no pages: a header alone is a whole table.
TEST_F(Corrupt, HeaderOnlyKinds) {
  auto header = [](uint16_t kind) {
    std::string t(1760, '\0');
    t[0] = 1;
    t.replace(1, 3, "ucv");
    put32(t, 4, 1760);
    t.replace(16, 4, "TEST");
    put16(t, 48, kind);
    return t;
  };
  std::string in = "a\xC3\xA9\xF0\x9F\x98\x80\x80\xF8z";
  struct Case {
    uint16_t kind;
    const char *to_utf8;
  } cases[] = {
      {6, "a\xC3\xA9\xF0\x9F\x98\x80??z"},  // UTF-8 read and written again
      {0, nullptr},                             // bytes copied
      {7, nullptr},                             // a kind not known: copied too
  };
  for (const auto &c : cases) {
    nuv_converter *conv = nuv_open(write("H", header(c.kind)).c_str());
    ASSERT_NE(conv, nullptr) << c.kind;
    std::string want = c.to_utf8 ? c.to_utf8 : in;
    EXPECT_EQ(nuvtest::convert(conv, true, in).out, want) << c.kind;
    EXPECT_EQ(nuvtest::convert(conv, false, in).out, want) << c.kind;
    nuv_close(conv);
  }
}

// Random bytes written over each sample's header and first pages: the
// table is refused or it converts without a fault.
TEST_F(Corrupt, RandomDamageNeverFaults) {
  std::mt19937 rng(1234);
  for (const char *name : kSamples) {
    std::string base = shipped(name);
    for (int round = 0; round < 150; ++round) {
      std::string t = base;
      int edits = 1 + int(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        size_t limit = round % 2 ? t.size() : std::min<size_t>(t.size(), 4096);
        t[rng() % limit] = char(rng());
      }
      opens(t);
    }
  }
}

}  // namespace
