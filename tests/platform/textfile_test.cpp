/*
 * Checks two ways of opening files that accept regular files only: read_small_file returns an
 * error number and fills a string, fopen_regular_file returns a stream or sets errno. One table of
 * bad paths is run through both, so their error codes must agree.
 */
#include "platform/textfile.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_files.h"

using namespace dz::platform;
using dztest::TempDir;

TEST(TextFile, ReadsRegularFilesOnly) {
  TempDir dir;
  // The explicit length keeps the NUL, so the file has four bytes. A limit of 4 accepts it and 3
  // gives EFBIG: the limit is inclusive.
  std::string file = dir.write("f.txt", std::string("a\0b\n", 4));
  std::string fifo = (dir.path() / "fifo").string();
  // Nobody opens the other end of this FIFO, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::string out;
  EXPECT_EQ(read_small_file(file.c_str(), 4, out), 0);
  EXPECT_EQ(out, std::string("a\0b\n", 4));
  EXPECT_EQ(read_small_file(file.c_str(), 3, out), EFBIG);

  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {(dir.path() / "missing").string(), ENOENT},
      {file + "/below-a-file", ENOTDIR},
      {dir.str(), EISDIR},
      {fifo, EINVAL},  // answered at once, never waited on
      {"", ENOENT},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(read_small_file(c.path.c_str(), 1024, out), c.err) << c.path;
    // Cleared so that a code left by an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_EQ(fopen_regular_file(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_EQ(read_small_file(nullptr, 1024, out), ENOENT);

  // The caller owns the stream and has to close it.
  FILE *f = fopen_regular_file(file.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'a');
  std::fclose(f);
}
