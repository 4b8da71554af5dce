// The model messages through OpenLDAP's liblber: the independent codec the
// tests and benchmarks compare against. This file sees only <lber.h>.
#include <lber.h>

#include <cstdlib>
#include <cstring>

#include "../ldap_model.h"

namespace ldapmodel {

namespace {

// Owns the element: the destructor frees it together with its buffer on each return path. It may
// hold null when allocation failed, so users test ber first.
struct RefBer {
  BerElement *ber;
  explicit RefBer(BerElement *b) : ber(b) {}
  ~RefBer() {
    if (ber) ber_free(ber, 1);
  }
  // A copy would free the same element twice.
  RefBer(const RefBer &) = delete;
  RefBer &operator=(const RefBer &) = delete;
};

// Strings handed out by liblber come from its own allocator and go back through ber_memfree, not
// free.
std::string take(char *s) {
  std::string out(s ? s : "");
  ber_memfree(s);
  return out;
}

std::string take(struct berval &bv) {
  std::string out(bv.bv_val ? bv.bv_val : "", bv.bv_len);
  ber_memfree(bv.bv_val);
  return out;
}

// Copies the strings first, since ber_memvfree releases them and the array in one call.
std::vector<std::string> take(char **v) {
  std::vector<std::string> out;
  for (char **p = v; p && *p; ++p) out.push_back(*p);
  ber_memvfree(reinterpret_cast<void **>(v));
  return out;
}

// The pointers borrow from v, which must outlive the result and stay unchanged. The closing null
// is what ends a 'v' list, so an empty input still gives one entry.
std::vector<char *> cstrings(const std::vector<std::string> &v) {
  std::vector<char *> out;
  for (const auto &s : v) out.push_back(const_cast<char *>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool put_controls(BerElement *ber, const std::vector<Control> &controls) {
  if (controls.empty()) return true;
  // Variadic arguments are not converted to what the format reads, so they are cast here; a plain
  // int where a wider ber_tag_t is expected would be misread. Failure is -1, so success is tested
  // as anything else.
  if (ber_printf(ber, "t{", static_cast<ber_tag_t>(0xA0)) == -1) return false;
  for (const Control &c : controls) {
    if (ber_printf(ber, "{sb", c.oid.c_str(), static_cast<ber_int_t>(c.critical)) == -1) return false;
    if (c.has_value && ber_printf(ber, "o", c.value.data(), static_cast<ber_len_t>(c.value.size())) == -1)
      return false;
    if (ber_printf(ber, "}") == -1) return false;
  }
  return ber_printf(ber, "}") != -1;
}

// Uses the same format strings in the same order as put_op in our_codec.cpp, so a change of layout
// has to be made in both for a comparison to mean anything.
bool put_op(BerElement *ber, const Message &m) {
  const auto op = static_cast<ber_tag_t>(m.op);
  switch (m.op) {
    case Op::bind:
      return ber_printf(ber, "t{ists}", op, static_cast<ber_int_t>(m.version), m.dn.c_str(),
                        static_cast<ber_tag_t>(0x80), m.password.c_str()) != -1;
    case Op::search: {
      // Opens the operation and then the filter. Both are still open while the assertions are
      // written, and the "}{v}}" below ends the filter before the attribute list and the operation
      // after it.
      if (ber_printf(ber, "t{seeiib", op, m.dn.c_str(), static_cast<ber_int_t>(m.scope),
                     static_cast<ber_int_t>(m.deref), static_cast<ber_int_t>(m.size_limit),
                     static_cast<ber_int_t>(m.time_limit), static_cast<ber_int_t>(m.attrs_only)) == -1 ||
          ber_printf(ber, "t{", static_cast<ber_tag_t>(0xA0)) == -1)
        return false;
      for (const Assertion &a : m.filter)
        if (ber_printf(ber, "t{so}", static_cast<ber_tag_t>(0xA3), a.type.c_str(), a.value.data(),
                       static_cast<ber_len_t>(a.value.size())) == -1)
          return false;
      auto attrs = cstrings(m.attrs);
      return ber_printf(ber, "}{v}}", attrs.data()) != -1;
    }
    case Op::entry: {
      if (ber_printf(ber, "t{s{", op, m.dn.c_str()) == -1) return false;
      for (const Attribute &a : m.attributes) {
        std::vector<struct berval> vals;
        std::vector<struct berval *> ptrs;
        for (const auto &v : a.values) vals.push_back({v.size(), const_cast<char *>(v.data())});
        for (auto &v : vals) ptrs.push_back(&v);
        ptrs.push_back(nullptr);
        if (ber_printf(ber, "{s[V]}", a.type.c_str(), ptrs.data()) == -1) return false;
      }
      return ber_printf(ber, "}}") != -1;
    }
    case Op::reference: {
      auto urls = cstrings(m.urls);
      return ber_printf(ber, "t{v}", op, urls.data()) != -1;
    }
    case Op::bind_response:
    case Op::done: {
      if (ber_printf(ber, "t{ess", op, static_cast<ber_int_t>(m.code), m.matched.c_str(), m.text.c_str()) == -1)
        return false;
      // The order matters: get_op below looks for 0xA3 first and for 0x87 after it.
      if (!m.urls.empty()) {
        auto urls = cstrings(m.urls);
        if (ber_printf(ber, "t{v}", static_cast<ber_tag_t>(0xA3), urls.data()) == -1) return false;
      }
      if (m.has_creds && ber_printf(ber, "to", static_cast<ber_tag_t>(0x87), m.creds.data(),
                                    static_cast<ber_len_t>(m.creds.size())) == -1)
        return false;
      return ber_printf(ber, "}") != -1;
    }
  }
  return false;
}

bool get_controls(BerElement *ber, std::vector<Control> *out) {
  ber_len_t len;
  if (ber_peek_tag(ber, &len) != 0xA0) return true;
  char *last;
  // ber_first_element steps over the list header and sets last to the end of its contents. Both
  // calls return LBER_DEFAULT when nothing is left, so an empty list runs no pass. Each pass must
  // consume exactly one element, or the next step starts in the wrong place.
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    Control c;
    char *oid = nullptr;
    if (ber_scanf(ber, "{a", &oid) == LBER_ERROR) return false;
    c.oid = take(oid);
    // tag is reused to look ahead inside the control; the loop step assigns it again anyway. It is
    // peeked anew after the boolean, as the value may follow it.
    tag = ber_peek_tag(ber, &len);
    if (tag == LBER_BOOLEAN) {
      ber_int_t crit = 0;
      if (ber_scanf(ber, "b", &crit) == LBER_ERROR) return false;
      c.critical = crit != 0;
      tag = ber_peek_tag(ber, &len);
    }
    if (tag == LBER_OCTETSTRING) {
      struct berval v = {0, nullptr};
      if (ber_scanf(ber, "o", &v) == LBER_ERROR) return false;
      c.has_value = true;
      c.value = take(v);
    }
    if (ber_scanf(ber, "}") == LBER_ERROR) return false;
    out->push_back(c);
  }
  return true;
}

bool get_op(BerElement *ber, Message &m) {
  ber_len_t len;
  ber_tag_t op = ber_peek_tag(ber, &len);
  m.op = static_cast<Op>(op);
  // Scan targets of the type that 'i', 'e' and 'b' store into; fields of m are assigned from them
  // once the scan has succeeded.
  ber_int_t i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0;
  switch (op) {
    case 0x60: {
      char *dn = nullptr;
      struct berval pw = {0, nullptr};
      if (ber_scanf(ber, "{ia", &i1, &dn) == LBER_ERROR) return false;
      m.version = i1;
      m.dn = take(dn);
      // 'o' reads the item whatever its tag, so the tag has to be checked first.
      if (ber_peek_tag(ber, &len) != 0x80 || ber_scanf(ber, "o}", &pw) == LBER_ERROR) return false;
      m.password = take(pw);
      return true;
    }
    case 0x63: {
      char *base = nullptr;
      if (ber_scanf(ber, "{aeeiib", &base, &i1, &i2, &i3, &i4, &i5) == LBER_ERROR) return false;
      m.dn = take(base);
      m.scope = i1, m.deref = i2, m.size_limit = i3, m.time_limit = i4, m.attrs_only = i5 != 0;
      if (ber_peek_tag(ber, &len) != 0xA0) return false;
      char *last;
      for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
           tag = ber_next_element(ber, &len, last)) {
        char *type = nullptr;
        struct berval v = {0, nullptr};
        if (tag != 0xA3 || ber_scanf(ber, "{ao}", &type, &v) == LBER_ERROR) return false;
        m.filter.push_back({take(type), take(v)});
      }
      char **attrs = nullptr;
      if (ber_scanf(ber, "{v}}", &attrs) == LBER_ERROR) return false;
      m.attrs = take(attrs);
      return true;
    }
    case 0x64: {
      char *dn = nullptr;
      if (ber_scanf(ber, "{a", &dn) == LBER_ERROR) return false;
      m.dn = take(dn);
      // ber_first_element would step over a header of any tag, so the sequence tag is checked
      // beforehand.
      if (ber_peek_tag(ber, &len) != LBER_SEQUENCE) return false;
      char *last;
      for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
           tag = ber_next_element(ber, &len, last)) {
        char *type = nullptr;
        struct berval **vals = nullptr;
        if (ber_scanf(ber, "{a[V]}", &type, &vals) == LBER_ERROR) return false;
        Attribute a{take(type), {}};
        for (struct berval **p = vals; p && *p; ++p) a.values.emplace_back((*p)->bv_val, (*p)->bv_len);
        ber_bvecfree(vals);
        m.attributes.push_back(a);
      }
      return ber_scanf(ber, "}") != LBER_ERROR;
    }
    case 0x73: {
      char **urls = nullptr;
      if (ber_scanf(ber, "{v}", &urls) == LBER_ERROR) return false;
      m.urls = take(urls);
      return true;
    }
    case 0x61:
    case 0x65: {
      char *matched = nullptr, *text = nullptr;
      if (ber_scanf(ber, "{eaa", &i1, &matched, &text) == LBER_ERROR) return false;
      m.code = i1;
      m.matched = take(matched);
      m.text = take(text);
      // Each optional part is matched against one look-ahead tag, refreshed after the URL list.
      // With 0xA3 then 0x87 both are read; with only 0x87 the first test is skipped and the same
      // tag satisfies the second.
      ber_tag_t tag = ber_peek_tag(ber, &len);
      if (tag == 0xA3) {
        char **urls = nullptr;
        if (ber_scanf(ber, "{v}", &urls) == LBER_ERROR) return false;
        m.urls = take(urls);
        tag = ber_peek_tag(ber, &len);
      }
      if (tag == 0x87) {
        struct berval v = {0, nullptr};
        if (ber_scanf(ber, "o", &v) == LBER_ERROR) return false;
        m.has_creds = true;
        m.creds = take(v);
      }
      return ber_scanf(ber, "}") != LBER_ERROR;
    }
    default:
      return false;
  }
}

}  // namespace

Bytes ref_encode(const Message &m) {
  RefBer ber(ber_alloc_t(LBER_USE_DER));
  if (!ber.ber || ber_printf(ber.ber, "{i", static_cast<ber_int_t>(m.msgid)) == -1 || !put_op(ber.ber, m) ||
      !put_controls(ber.ber, m.controls) || ber_printf(ber.ber, "}") == -1)
    return {};
  struct berval *bv = nullptr;
  // ber_flatten allocates a separate berval with the encoded bytes, which is copied and freed
  // here, while RefBer frees the element.
  if (ber_flatten(ber.ber, &bv) != 0) return {};
  Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
  ber_bvfree(bv);
  return out;
}

std::optional<Message> ref_decode(const Bytes &pdu) {
  // ber_init only copies from this berval, so the const_cast leads to no write into pdu.
  struct berval in = {pdu.size(), const_cast<char *>(reinterpret_cast<const char *>(pdu.data()))};
  RefBer ber(ber_init(&in));
  if (!ber.ber) return std::nullopt;
  Message m;
  ber_int_t msgid = 0;
  if (ber_scanf(ber.ber, "{i", &msgid) == LBER_ERROR) return std::nullopt;
  m.msgid = msgid;
  // The parts are read in wire order from one cursor, so each call relies on the one before it
  // having consumed its part.
  if (!get_op(ber.ber, m) || !get_controls(ber.ber, &m.controls) || ber_scanf(ber.ber, "}") == LBER_ERROR)
    return std::nullopt;
  return m;
}

}  // namespace ldapmodel
