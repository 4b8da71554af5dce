// libFuzzer target: the search-filter encoder and the plug-in's filters.
//
// Byte 0 picks the check, the rest (up to a NUL) is the text:
//   0  a filter text. When the encoder accepts it, its output must decode
//      as one RFC 4511 Filter (filter_decoder.h) with no bytes left over,
//      be the same with and without the UTF-8 switch, and read back from
//      the decoded tree's canonical text into the same bytes.
//   1  a user ID, put into the filter the plug-in searches with. The
//      encoder must accept the filter and it must decode as
//      (&(objectClass=C)(A=V)) with V the user ID's bytes exactly, for
//      every user ID: no user ID changes the filter's structure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "filter_decoder.h"
#include "liblber/ber_int.h"
#include "libldap/ldap_filter.h"
#include "plugin/filter.h"

namespace {

using dz::fuzz::FilterNode;

constexpr const char *kObjectClass = "inetOrgPerson";
constexpr const char *kUserIdAttribute = "uid";

[[noreturn]] void fail(const std::string &what, const std::string &text, const std::string &bytes) {
  std::fprintf(stderr, "fuzz_filter: %s\n  text: %s\n  BER:  %s\n", what.c_str(), dz::fuzz::hex(text).c_str(),
               dz::fuzz::hex(bytes).c_str());
  __builtin_trap();
}

// The encoder's output for text, or false when it refuses the text.
bool encode(const std::string &text, bool utf8_switch, std::string *out) {
  BerElement *ber = fber_alloc();
  if (ber == nullptr) std::abort();
  if (utf8_switch && fber_set_session_copies(ber, 1, 3) != 0) std::abort();
  bool ok = put_filter(ber, text.c_str(), 0) == 0;
  if (ok) {
    struct berval *bv = nullptr;
    if (fber_flatten(ber, &bv) != 0 || bv == nullptr) std::abort();
    out->assign(bv->bv_val, bv->bv_len);
    ber_free_berval(bv);
  }
  fber_free(ber);
  return ok;
}

void check_filter_text(const std::string &text) {
  std::string bytes;
  if (!encode(text, true, &bytes)) return;
  FilterNode tree;
  std::string why;
  if (!dz::fuzz::decode_filter(bytes, &tree, &why)) fail("not one Filter: " + why, text, bytes);

  // Without the switch the text only changes where a code page's overline
  // stands for '~'.
  if (text.find("\xE2\x80\xBE") == std::string::npos) {
    std::string converted;
    if (!encode(text, false, &converted) || converted != bytes)
      fail("encoding differs without the UTF-8 switch", text, bytes);
  }

  std::string canonical = dz::fuzz::canonical_text(tree);
  if (canonical.empty()) return;
  std::string again;
  if (!encode(canonical, true, &again)) fail("canonical text refused: " + canonical, text, bytes);
  if (again != bytes) fail("canonical text encodes differently: " + canonical, text, again);
}

// The filter the plug-in searches with for a user ID (src/plugin/lookup.cpp:
// the class and the item, the value written as an assertion value), or
// nothing when the plug-in does not search by filter for it.
bool plugin_filter(std::string_view userid, std::string *attr, std::string *filter) {
  std::string_view value = userid;
  switch (kvoldapClassifyUserId(userid)) {
    case KvoldapUserIdForm::dn:
      return false;  // a base search at the DN; the filter holds only the class
    case KvoldapUserIdForm::filter: {
      size_t equals = userid.find('=');
      if (!kvoldapIsAttributeDescription(userid.substr(0, equals))) return false;
      attr->assign(userid.substr(0, equals));
      value = userid.substr(equals + 1);
      break;
    }
    case KvoldapUserIdForm::plain:
      attr->assign(kUserIdAttribute);
      break;
  }
  *filter = std::string("(&(objectClass=") + kObjectClass + ")(" + *attr + "=" + kvoldapAssertionValue(value) + "))";
  return true;
}

void check_userid(const std::string &userid) {
  std::string attr, filter;
  if (!plugin_filter(userid, &attr, &filter)) return;
  std::string expected_value = kvoldapClassifyUserId(userid) == KvoldapUserIdForm::filter
                                   ? userid.substr(userid.find('=') + 1)
                                   : userid;
  for (bool utf8_switch : {true, false}) {
    std::string bytes;
    if (!encode(filter, utf8_switch, &bytes)) fail("plug-in filter refused: " + filter, userid, {});
    FilterNode tree;
    std::string why;
    if (!dz::fuzz::decode_filter(bytes, &tree, &why))
      fail("plug-in filter is not one Filter: " + why, userid, bytes);
    bool shape = tree.tag == 0xA0 && tree.children.size() == 2 && tree.children[0].tag == 0xA3 &&
                 tree.children[0].attr == "objectClass" && tree.children[0].value == kObjectClass &&
                 tree.children[1].tag == 0xA3 && tree.children[1].attr == attr &&
                 tree.children[1].value == expected_value;
    if (!shape) fail("plug-in filter lost its shape: " + filter, userid, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));  // the interfaces take C strings
  if (data[0] & 1)
    check_userid(text);
  else
    check_filter_text(text);
  return 0;
}
