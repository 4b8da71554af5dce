// Conversion throughput of our tables against glibc's iconv on the same
// text in the same run: Latin-1 and Shift_JIS, both directions.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "libiconv/codeset/nuv.h"

namespace {

// About 64 KiB of prose-like text in the local code set.
std::string local_text(const char *glibc_name) {
  std::string utf8;
  // Any name other than ISO-8859-1 gets the Japanese text, so a further code set needs a branch of
  // its own. The literal is split before the "e" because a hex escape swallows every hex digit
  // after it.
  if (std::string(glibc_name) == "ISO-8859-1")
    utf8 = "Le coeur a ses raisons: caf\xC3\xA9, na\xC3\xAFve, \xC3\xA9t\xC3\xA9, "
           "Stra\xC3\x9F" "e, \xC3\x85ngstr\xC3\xB6m, se\xC3\xB1or. ";
  else
    utf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7"
           "\xE3\x81\x99\xE3\x80\x82 ASCII text, \xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 "
           "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE5\x8D\x83\xE4\xBB\xA3\xE7\x94\xB0\xE5\x8C\xBA\xE3\x80\x82 ";
  std::string text;
  while (text.size() < 65536) text += utf8;
  iconv_t cd = iconv_open(glibc_name, "UTF-8");
  // Twice the input is ample: neither code set needs more bytes for a character than UTF-8 does.
  std::string out(text.size() * 2, '\0');
  char *ip = text.data(), *op = out.data();
  size_t il = text.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by what it writes, so the size less ol is the length of the output.
  out.resize(out.size() - ol);
  return out;
}

std::string utf8_text(const char *glibc_name) {
  std::string local = local_text(glibc_name);
  iconv_t cd = iconv_open("UTF-8", glibc_name);
  // The worst case is half-width katakana, one byte in Shift_JIS and three in UTF-8.
  std::string out(local.size() * 3, '\0');
  char *ip = local.data(), *op = out.data();
  size_t il = local.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

// The two libraries may spell a code set differently, so each gets its own name; the benchmark
// argument is the index into kCases.
struct Case {
  const char *ours, *glibc;
};
const Case kCases[] = {{"ISO-8859-1", "ISO-8859-1"}, {"Shift_JIS", "SHIFT_JIS"}};

void use_build_tables() {
  // A NUVDIR already in the environment wins over the build directory.
  if (!getenv("NUVDIR")) setenv("NUVDIR", DZ_NUV_BUILD_DIR, 1);
}

void Ours(benchmark::State &state, bool to_utf8) {
  use_build_tables();
  const Case &c = kCases[state.range(0)];
  nuv_converter *conv = nuv_open(c.ours);
  if (!conv) {
    state.SkipWithError("no table: set NUVDIR");
    return;
  }
  std::string in = to_utf8 ? local_text(c.glibc) : utf8_text(c.glibc);
  std::vector<char> out(in.size() * 3);
  for (auto _ : state) {
    // The call takes the pointers and lengths by address, so they are set afresh for each pass
    // over the text.
    const char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    int rc = to_utf8 ? nuv_to_utf8(conv, &ip, &il, &op, &ol) : nuv_from_utf8(conv, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in input bytes: local bytes in one direction, UTF-8 bytes in the other.
  // Compare ours with glibc within one direction only.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(c.ours);
  nuv_close(conv);
}

void Glibc(benchmark::State &state, bool to_utf8) {
  const Case &c = kCases[state.range(0)];
  // iconv_open takes the target code set first and the source second.
  iconv_t cd = to_utf8 ? iconv_open("UTF-8", c.glibc) : iconv_open(c.glibc, "UTF-8");
  std::string in = to_utf8 ? local_text(c.glibc) : utf8_text(c.glibc);
  std::vector<char> out(in.size() * 3);
  for (auto _ : state) {
    // Null arguments put the descriptor back in its initial shift state, so no iteration depends
    // on the one before.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(c.glibc);
  iconv_close(cd);
}

void BM_OursToUtf8(benchmark::State &s) { Ours(s, true); }
void BM_GlibcToUtf8(benchmark::State &s) { Glibc(s, true); }
void BM_OursFromUtf8(benchmark::State &s) { Ours(s, false); }
void BM_GlibcFromUtf8(benchmark::State &s) { Glibc(s, false); }

// Arg 0 is Latin-1 and Arg 1 Shift_JIS; a new row in kCases runs only once its index is added to
// these four lines.
BENCHMARK(BM_OursToUtf8)->Arg(0)->Arg(1);
BENCHMARK(BM_GlibcToUtf8)->Arg(0)->Arg(1);
BENCHMARK(BM_OursFromUtf8)->Arg(0)->Arg(1);
BENCHMARK(BM_GlibcFromUtf8)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
