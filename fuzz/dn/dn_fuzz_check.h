// One fuzz input through every DN entry point, with the properties that
// must hold for any text. Shared by the fuzzer and by the test that replays
// the corpus and the regression inputs.
#ifndef DZ_FUZZ_DN_DN_FUZZ_CHECK_H
#define DZ_FUZZ_DN_DN_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "didizuvo/ldap_dn.h"
#include "libldap/ldap_dn.h"

namespace dz::fuzz {

inline void free_string_array(char **array) {
  if (array == nullptr) return;
  for (char **p = array; *p != nullptr; ++p) std::free(*p);
  std::free(array);
}

inline bool same_pairs(const ldap::dn::Dn &a, const ldap::dn::Dn &b) {
  if (a.rdns.size() != b.rdns.size()) return false;
  for (size_t i = 0; i < a.rdns.size(); ++i) {
    const auto &x = a.rdns[i].pairs;
    const auto &y = b.rdns[i].pairs;
    if (x.size() != y.size()) return false;
    for (size_t j = 0; j < x.size(); ++j)
      if (x[j].type != y[j].type || x[j].value != y[j].value) return false;
  }
  return true;
}

// ldap_explode_dn output, joined again, must parse to the pairs it came from.
inline std::string check_round_trip(const char *text) {
  namespace dn = ldap::dn;
  if (dn::is_simple_name(text)) return "";
  dn::Dn parsed;
  if (dn::parse(text, parsed) != dn::kOk || parsed.rdns.empty()) return "";
  char **rdns = ldap_explode_dn(text, 0);
  if (rdns == nullptr) return "explode_dn failed on a DN that parses";
  std::string joined;
  for (char **p = rdns; *p != nullptr; ++p) {
    if (p != rdns) joined += ',';
    joined += *p;
  }
  free_string_array(rdns);
  dn::Dn again;
  int rc = dn::parse(joined.c_str(), again);
  if (rc != dn::kOk) return "exploded DN does not parse (code " + std::to_string(rc) + "): " + joined;
  if (!same_pairs(parsed, again)) return "exploded DN parses to other pairs: " + joined;
  return "";
}

// Returns "" or what went wrong.
inline std::string check_dn_input(const uint8_t *data, size_t size) {
  // The API takes C strings: a heap copy of exactly the input and its NUL,
  // so that any read past it is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';

  for (int notypes = 0; notypes < 2; ++notypes) {
    free_string_array(ldap_explode_dn(text.get(), notypes));
    free_string_array(ldap_explode_rdn(text.get(), notypes));
  }
  std::free(ldap_dn2ufn(text.get()));
  return check_round_trip(text.get());
}

}  // namespace dz::fuzz

#endif
