// A real ISO 8859-1 <-> UTF-8 converter, registered with the codec in place
// of the byte-copying pair, so that the codec's conversion decisions show in
// the bytes. Same contract as the hook: a new malloc'd text with a NUL after
// it, the input freed on success when asked, client codes on failure. C1
// controls (0x80-0x9F) are refused on the way out, characters beyond U+00FF
// on the way in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ber_test_util.h"
#include "latin1_xlate.h"
#include "liblber/ber_xlate.h"
#include "platform/env.h"

namespace {

constexpr int kUnusableInput = 0xA2;
constexpr int kNoCodePoint = 0xA3;

int finish(std::string &out, char **text, uint32_t *len, int free_input) {
  char *copy = static_cast<char *>(std::malloc(out.size() + 1));
  if (copy == nullptr) return 0x5A;
  out.copy(copy, out.size());
  copy[out.size()] = '\0';
  if (free_input) std::free(*text);
  *text = copy;
  *len = static_cast<uint32_t>(out.size());
  return 0;
}

int latin1_to_utf8(char **text, uint32_t *len, int free_input) {
  std::string out;
  for (uint32_t i = 0; i < *len; ++i) {
    auto c = static_cast<unsigned char>((*text)[i]);
    if (c >= 0x80 && c <= 0x9F) return kUnusableInput;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return finish(out, text, len, free_input);
}

int utf8_to_latin1(char **text, uint32_t *len, int free_input) {
  std::string out;
  for (uint32_t i = 0; i < *len; ++i) {
    auto c = static_cast<unsigned char>((*text)[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < *len) {
      auto next = static_cast<unsigned char>((*text)[++i]);
      if ((next & 0xC0) != 0x80) return kUnusableInput;
      out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
    } else {
      return c >= 0xC4 ? kNoCodePoint : kUnusableInput;
    }
  }
  return finish(out, text, len, free_input);
}

constexpr FBerXlateHooks kLatin1 = {latin1_to_utf8, utf8_to_latin1};

}  // namespace

namespace bertest {

void register_latin1_converter() { fber_set_xlate_hooks(&kLatin1); }

bool in_legacy_child() { return std::getenv("DZ_XLATE_LEGACY_CHILD") != nullptr; }

namespace {

std::string g_first_trace;

class ConversionProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    register_latin1_converter();
    // Set but empty counts as not set; any other value is legacy mode.
    dz::platform::env_set("LDAP_LEGACY_UTF8_XLATE_MODE", in_legacy_child() ? "0" : "");
    TraceCapture trace;
    BerPtr ber(fber_alloc());
    fber_printf(ber.get(), "n");
    fber_reset(ber.get(), 1);
    fber_scanf(ber.get(), "n");
    g_first_trace = trace.text();
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ConversionProcess);

}  // namespace

const std::string &first_trace() { return g_first_trace; }

}  // namespace bertest
