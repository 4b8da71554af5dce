// Feeds arbitrary bytes to the BER decoder through the formats the library
// reads results, entries, references and controls with, plus a small
// program of single items that the input itself chooses.
//
// Input: one option byte, one program-length byte, that many program
// bytes, then the data to decode. The data sits in a heap block of exactly
// its size, so any read at or past ber_end is seen by AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "didizuvo/lber.h"
#include "libdebug/debug.h"
#include "liblber/ber_int.h"

namespace {

// Bits of the input's first byte. kVersion3 and kUtf8Switch have an effect only together with
// kSessionCopies.
enum Option : uint8_t {
  kSessionCopies = 0x01,  // give the element a protocol version and UTF-8 switch
  kVersion3 = 0x02,
  kUtf8Switch = 0x04,
  kTrace = 0x08,          // trace everything (into /dev/null)
};

// Owns the data block and the element that reads from it. Pass it by reference: a copy's
// destructor would free both pointers a second time.
struct View {
  char *block;
  BerElement *ber;
  size_t size;

  View(const uint8_t *data, size_t n, uint8_t options) : block(nullptr), ber(nullptr), size(n) {
    // malloc(0) may return null, which the test below would take for lack of memory, so empty data
    // gets one byte.
    block = static_cast<char *>(std::malloc(n ? n : 1));
    ber = fber_alloc_sized(0);
    if (block == nullptr || ber == nullptr) std::abort();
    if (n) std::memcpy(block, data, n);
    if (options & kSessionCopies)
      fber_set_session_copies(ber, (options & kUtf8Switch) ? 1 : 0, (options & kVersion3) ? 3 : 2);
    rewind();
  }
  ~View() {
    fber_free(ber);
    std::free(block);
  }
  // Resets just the three buffer pointers, so session settings made in the constructor last
  // through all the checks.
  void rewind() {
    ber->ber_buf = block;
    ber->ber_ptr = block;
    ber->ber_end = block + size;
  }
  bool at_end() const { return ber->ber_ptr >= ber->ber_end; }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void free_strings(char **v) {
  if (v == nullptr) return;
  for (char **p = v; *p; ++p) std::free(*p);
  std::free(v);
}

// The position never leaves the data.
void check_position(const View &v) {
  check(v.ber->ber_ptr >= v.ber->ber_buf && v.ber->ber_ptr <= v.ber->ber_end);
}

// A decoded value must survive encoding and decoding again unchanged.
void reencode(const struct berval *bv) {
  BerElement *out = fber_alloc_sized(0);
  check(out != nullptr);
  check(fber_printf(out, "o", bv->bv_val, bv->bv_len) == 0);
  fber_reset(out, 1);
  struct berval back = {0, nullptr};
  check(fber_scanf(out, "o", &back) == LBER_OCTETSTRING);
  check(back.bv_len == bv->bv_len && std::memcmp(back.bv_val, bv->bv_val, bv->bv_len) == 0);
  std::free(back.bv_val);
  fber_free(out);
}

// Reads the same bytes with three formats in turn. The strings are freed whatever a scan returns,
// since a format that fails partway may already have filled some of them.
void result(View &v) {
  ber_int_t code = 0;
  char *matched = nullptr, *text = nullptr;
  fber_scanf(v.ber, "{iaa}", &code, &matched, &text);
  std::free(matched);
  std::free(text);
  check_position(v);

  v.rewind();
  // Must be cleared again: if the next scan failed before storing anything, the frees below would
  // release the old pointers twice.
  matched = text = nullptr;
  if (fber_scanf(v.ber, "{iaa", &code, &matched, &text) != LBER_ERROR) {
    char **refs = nullptr;
    // Code 10 first tries a list of strings; the scan for creds then goes on from wherever that
    // one stopped.
    if (code == 10) {
      fber_scanf(v.ber, "{v}", &refs);
      free_strings(refs);
    }
    struct berval *creds = nullptr;
    if (fber_scanf(v.ber, "O}", &creds) != LBER_ERROR) reencode(creds);
    ber_free_berval(creds);
  }
  std::free(matched);
  std::free(text);

  v.rewind();
  char *oid = nullptr;
  matched = text = nullptr;
  fber_scanf(v.ber, "{iaaa", &code, &matched, &text, &oid);
  std::free(matched);
  std::free(text);
  std::free(oid);
}

void reference(View &v) {
  char **urls = nullptr;
  fber_scanf(v.ber, "{v}", &urls);
  free_strings(urls);
  check_position(v);
  v.rewind();
  fber_skip_element(v.ber);
  check_position(v);
}

void entry(View &v) {
  char *dn = nullptr;
  fber_scanf(v.ber, "{a", &dn);
  std::free(dn);

  v.rewind();
  char type[401];
  // len goes in as the buffer size and comes back as the string length, so it is set again before
  // each scan into type.
  ber_len_t len = sizeof type;
  ber_tag_t rc = fber_scanf(v.ber, "{x{{s", type, &len);
  // Each round consumes at least one header, so the data bounds the loop.
  for (size_t round = 0; rc != LBER_ERROR && round <= v.size; ++round) {
    check(len < sizeof type && type[len] == '\0');
    // Even rounds skip the values with x and odd rounds decode them, so an entry with two
    // attributes runs both paths. A failed [V] does not end the loop; the scan for the next type
    // decides that.
    if (round % 2) {
      struct berval **vals = nullptr;
      if (fber_scanf(v.ber, "[V]", &vals) != LBER_ERROR && vals)
        for (struct berval **p = vals; *p; ++p) reencode(*p);
      ber_free_berval_array(vals);
      len = sizeof type;
      rc = fber_scanf(v.ber, "}{s", type, &len);
    } else {
      len = sizeof type;
      rc = fber_scanf(v.ber, "x}{s", type, &len);
    }
    check_position(v);
  }
  // Reads the first attribute's values once more, now as plain strings instead of bervals.
  v.rewind();
  len = sizeof type;
  if (fber_scanf(v.ber, "{x{{s", type, &len) != LBER_ERROR) {
    char **vals = nullptr;
    fber_scanf(v.ber, "[v]", &vals);
    free_strings(vals);
  }
}

void controls(View &v) {
  // The controls of a message follow its operation: skip that first.
  for (int pass = 0; pass < 2; ++pass) {
    v.rewind();
    ber_int_t id;
    // Pass 0 takes the data as starting with the controls themselves; pass 1 first steps over the
    // message's opening, its ID and one element.
    if (pass == 1 && fber_scanf(v.ber, "{ix", &id) == LBER_ERROR) return;
    ber_len_t len;
    char *end = nullptr;
    if (fber_peek_tag(v.ber, &len) != 0xA0u) continue;
    if (fber_first_element(v.ber, &len, &end) == LBER_ERROR) continue;
    check(end >= v.ber->ber_ptr && end <= v.ber->ber_end);
    // The count of rounds ends the loop even if a scan succeeds without moving the position.
    for (size_t n = 0; v.ber->ber_ptr < end && n <= v.size; ++n) {
      char *oid = nullptr;
      if (fber_scanf(v.ber, "{a", &oid) == LBER_ERROR) break;
      std::free(oid);
      ber_tag_t tag = fber_peek_tag(v.ber, &len);
      // The boolean and the octet string are both optional, so the tag is peeked again after a
      // boolean. A control with neither goes straight to the next round.
      if (tag == LBER_BOOLEAN) {
        ber_int_t crit;
        if (fber_scanf(v.ber, "b", &crit) == LBER_ERROR) break;
        tag = fber_peek_tag(v.ber, &len);
      }
      if (tag == LBER_OCTETSTRING) {
        struct berval val = {0, nullptr};
        if (fber_scanf(v.ber, "o", &val) == LBER_ERROR) break;
        reencode(&val);
        std::free(val.bv_val);
      }
    }
  }
}

void password_policy(View &v) {
  ber_tag_t tag = 0;
  ber_int_t value = 0;
  if (fber_scanf(v.ber, "{t", &tag) == LBER_ERROR) return;
  // Remembers the position after the first tag, so that the second format for 0x81 can start from
  // the same place as the first.
  char *mark = v.ber->ber_ptr;
  if (tag == 0x80u) {
    fber_scanf(v.ber, "{");
    fber_scanf(v.ber, "t{i", &tag, &value);
  } else if (tag == 0xA0u) {
    fber_scanf(v.ber, "{");
    fber_scanf(v.ber, "ti", &tag, &value);
    fber_scanf(v.ber, "ti", &tag, &value);
  } else if (tag == 0x81u) {
    if (fber_scanf(v.ber, "e}", &value) == LBER_ERROR) {
      v.ber->ber_ptr = mark;
      fber_scanf(v.ber, "{e}}", &value);
    }
  }
  check_position(v);
}

// Single items chosen by the program bytes.
void program(View &v, const uint8_t *prog, size_t n) {
  static const char *const items[] = {"a", "O", "o", "s", "b", "e", "i", "B", "n", "t", "T", "l",
                                      "x", "{", "}", "[", "]", "{v}", "[V]", "v", "V", "q"};
  constexpr size_t kItems = sizeof items / sizeof items[0];
  for (size_t i = 0; i < n; ++i) {
    const char *f = items[prog[i] % kItems];
    ber_tag_t tag;
    ber_len_t len;
    ber_int_t num;
    char *s = nullptr;
    struct berval *bv = nullptr;
    struct berval raw = {0, nullptr};
    char **sv = nullptr;
    struct berval **bvv = nullptr;
    char buf[8];
    // Reduces a format to the letter that decides its argument type: "{v}" gives v and "[V]" gives
    // V, while a lone "{" has no second character and stays itself.
    switch (f[0] == '{' || f[0] == '[' ? (f[1] ? f[1] : f[0]) : f[0]) {
      case 'a': fber_scanf(v.ber, f, &s); std::free(s); break;
      case 'O': fber_scanf(v.ber, f, &bv); ber_free_berval(bv); break;
      case 'o': fber_scanf(v.ber, f, &raw); std::free(raw.bv_val); break;
      case 's':
        // The byte that picked the item also sets the size: 3, 25 and 47 all pick s, with sizes 3,
        // 7 and 2. The largest, 8, is exactly the size of buf.
        len = prog[i] % 9;  // buffer sizes 0 to 8
        if (fber_scanf(v.ber, f, buf, &len) != LBER_ERROR) check(len < sizeof buf && buf[len] == '\0');
        break;
      case 'b': case 'e': case 'i': fber_scanf(v.ber, f, &num); break;
      case 'B': fber_scanf(v.ber, f, &s, &len); std::free(s); break;
      case 't': case 'T': fber_scanf(v.ber, f, &tag); break;
      case 'l': fber_scanf(v.ber, f, &len); break;
      case 'v': fber_scanf(v.ber, f, &sv); free_strings(sv); break;
      case 'V': fber_scanf(v.ber, f, &bvv); ber_free_berval_array(bvv); break;
      default: fber_scanf(v.ber, f); break;  // n x { } [ ] and the unknown q
    }
    check_position(v);
  }
  // Walks the data again from the start as an integer followed by whole elements, with a bound on
  // the rounds in case a skip makes no progress.
  v.rewind();
  ber_uint_t id;
  fber_get_int(v.ber, &id);
  for (size_t k = 0; !v.at_end() && k <= v.size; ++k)
    if (fber_skip_element(v.ber) != 0) break;
  check_position(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The static initializer runs on the first call only, so the trace file is set before an input
  // can turn tracing on.
  static bool once = [] {
    ldap_debug_set_file("/dev/null");
    ldap_debug_set_mask(0);
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  uint8_t options = data[0];
  // Gives 0 to 31 program bytes, so a length byte of 37 means 5. The check below also keeps size -
  // 2 - plen from wrapping around.
  size_t plen = data[1] % 32;
  if (size < 2 + plen) return 0;
  const uint8_t *prog = data + 2;
  View v(data + 2 + plen, size - 2 - plen, options);
  // Set for every input, so that tracing from an earlier one does not carry over.
  ldap_debug_set_mask((options & kTrace) ? 0xFFFFu : 0);

  result(v);
  v.rewind();
  reference(v);
  v.rewind();
  entry(v);
  // No rewind is needed before this call, because controls rewinds at the start of each pass.
  controls(v);
  v.rewind();
  password_policy(v);
  v.rewind();
  program(v, prog, plen);

  // The same bytes through the library's own copy.
  struct berval in = {static_cast<ber_len_t>(v.size), v.block};
  BerElement *copy = fber_init2(&in);
  if (copy != nullptr) {
    struct berval *flat = nullptr;
    // flat is looked at only when the call did not return -1.
    check(fber_flatten(copy, &flat) == -1 || flat->bv_len == 0);  // nothing written yet
    ber_free_berval(flat);
    char *dn = nullptr;
    fber_scanf(copy, "{a", &dn);
    std::free(dn);
    fber_free(copy);
  }
  return 0;
}
