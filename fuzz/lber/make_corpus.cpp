// Writes the seed corpus of fuzz_ber_decode: realistic results, entries,
// references, controls and password-policy values, each with a few option
// bytes and a short item program. Not part of the build; run it by hand
// when the seeds need to change:
//   c++ -std=c++20 -I include -I src/libraries fuzz/lber/make_corpus.cpp \
//     <the dz_lber, dz_debug, dz_pthread and dz_platform objects> -o /tmp/mk
//   /tmp/mk fuzz/lber/corpus/fuzz_ber_decode
#include <cstdio>
#include <string>
#include <vector>

#include "didizuvo/lber.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes flatten(BerElement *ber) {
  struct berval *bv = nullptr;
  Bytes out;
  if (fber_flatten(ber, &bv) == 0) out.assign(bv->bv_val, bv->bv_val + bv->bv_len);
  ber_free_berval(bv);
  fber_free(ber);
  return out;
}

void write(const std::string &dir, const std::string &name, unsigned char options, const Bytes &prog,
           const Bytes &data) {
  std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fputc(options, f);
  std::fputc(static_cast<int>(prog.size()), f);
  std::fwrite(prog.data(), 1, prog.size(), f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  const char *urls[] = {"ldap://a.example.com/dc=example,dc=com??sub", "ldaps://b.example.com/", nullptr};
  const char *vals[] = {"Ann", "Ann Example", nullptr};
  std::string big(300, 'x');
  const char *mail[] = {"ann@example.com", big.c_str(), nullptr};

  BerElement *b = fber_alloc();
  fber_printf(b, "t{ess}", 0x65u, 0, "", "");
  write(dir, "result_ok", 0x00, {6, 1, 1}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "t{esst{v}}", 0x65u, 10, "dc=example,dc=com", "referral", 0xA3u, urls);
  write(dir, "result_referral", 0x03, {}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "t{essto}", 0x61u, 14, "", "", 0x87u, "\x01\x02", 2u);
  write(dir, "bind_sasl_creds", 0x01, {}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "t{esss}", 0x78u, 2, "", "bye", "1.3.6.1.4.1.1466.20036");
  write(dir, "notice", 0x0B, {}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "t{v}", 0x73u, urls);
  write(dir, "reference", 0x00, {17}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "t{s{{s[v]}{s[v]}}}", 0x64u, "cn=Ann,dc=example,dc=com", "cn", vals, "mail", mail);
  write(dir, "entry", 0x03, {13, 0, 18}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "{it{s{{s[v]}}}t{{sbo}{s}}}", 5, 0x64u, "o=x", "cn", vals, 0xA0u, "1.2.840.113556.1.4.319",
              1, "\x30\x05\x02\x01\x05\x04\x00", 7u, "2.16.840.1.113730.3.4.2");
  write(dir, "message_with_controls", 0x07, {6, 12}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "{t{ti}}", 0xA0u, 0x80u, 3600);
  write(dir, "pwdpolicy_warning", 0x00, {}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "{te}", 0x81u, 2);
  write(dir, "pwdpolicy_error", 0x00, {}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "{it{ists}}", 1, 0x60u, 3, "cn=x", 0x80u, "pw");
  write(dir, "bind_request", 0x08, {6, 9, 6, 0, 1}, flatten(b));

  b = fber_alloc();
  fber_printf(b, "{bineB}", 1, -129, 70000, "\xAB\xC0", 12u);
  write(dir, "mixed_items", 0x00, {13, 4, 6, 8, 5, 7, 14}, flatten(b));
  return 0;
}
