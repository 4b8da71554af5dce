// Two targets in one, chosen by the first byte: an even byte takes the rest
// as a table file (which must be refused or convert without a fault); an odd
// byte converts what follows the second byte (the shipped table's number)
// towards UTF-8 when bit 1 is set, with 4096 bytes of output room when bit 2
// is set and 1 to 8 bytes otherwise.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libiconv/codeset/nuv.h"
#include "libiconv/codeset/nuv_table.h"

namespace {

const char *const kPages[] = {"ISO-8859-1", "CP1252", "Shift_JIS", "EUC-JP",
                              "GBK",        "GB18030", "IBM939",   "IBM037", "UTF-8"};
constexpr size_t kPageCount = sizeof kPages / sizeof kPages[0];
nuv_converter *g_convs[kPageCount];

void drain(nuv_converter *c, bool to_utf8, const uint8_t *data, size_t size, size_t room) {
  std::vector<char> buf(room ? room : 1);
  const char *in = reinterpret_cast<const char *>(data);
  size_t left = size;
  // Small output buffers make the full and incomplete paths run too.
  for (int guard = 0; guard < 100000 && left; ++guard) {
    char *out = buf.data();
    size_t outroom = room;
    int rc = to_utf8 ? nuv_to_utf8(c, &in, &left, &out, &outroom)
                     : nuv_from_utf8(c, &in, &left, &out, &outroom);
    if (rc == NUV_INCOMPLETE) break;
    if (rc == NUV_OUTPUT_FULL && outroom == room) {
      if (room >= 8) abort();  // no character needs more than 8 bytes
      break;
    }
  }
  char *out = buf.data();
  size_t outroom = room;
  nuv_from_utf8(c, nullptr, nullptr, &out, &outroom);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!getenv("NUVDIR")) setenv("NUVDIR", DZ_NUV_BUILD_DIR, 1);
  for (size_t i = 0; i < kPageCount; ++i) {
    g_convs[i] = nuv_open(kPages[i]);
    if (!g_convs[i]) abort();  // the tables must be found: see NUVDIR
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  if (!(mode & 1)) {
    auto table = std::make_shared<dz::nuv::Table>();
    if (dz::nuv::parse_table(std::vector<uint8_t>(data, data + size), *table) !=
        dz::nuv::Load::kTable)
      return 0;
    dz::nuv::Converter c;
    c.kind = table->kind;
    c.table = table;
    std::string sample;
    for (int b = 0; b < 256; ++b) sample += char(b);
    for (uint32_t v = 0x80; v < 0x10000; v += 131)
      sample += {char(0xE0 | v >> 12), char(0x80 | ((v >> 6) & 0x3F)), char(0x80 | (v & 0x3F))};
    sample += "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    for (int dir = 0; dir < 2; ++dir) {
      const auto *in = reinterpret_cast<const uint8_t *>(sample.data());
      std::vector<uint8_t> out(sample.size() * 4 + 8);
      uint8_t *op = out.data();
      if (dir == 0)
        dz::nuv::to_utf8(c, in, in + sample.size(), op, op + out.size());
      else
        dz::nuv::from_utf8(c, in, in + sample.size(), op, op + out.size());
    }
    return 0;
  }
  if (size < 1) return 0;
  nuv_converter *c = g_convs[data[0] % kPageCount];
  bool to_utf8 = mode & 2;
  size_t room = (mode & 4) ? 4096 : 1 + (mode >> 3 & 7);
  drain(c, to_utf8, data + 1, size - 1, room);
  return 0;
}
