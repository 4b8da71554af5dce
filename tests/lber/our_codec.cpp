// The model messages through our codec, with the formats the library uses.
#include <cstdlib>
#include <memory>

#include "ber_test_util.h"
#include "ldap_model.h"

namespace ldapmodel {

namespace {

using bertest::BerPtr;

// An empty list writes nothing, and get_controls accepts that because it returns true when the
// next tag is not 0xA0. Must run after put_op, while the message sequence is still open.
bool put_controls(BerElement *ber, const std::vector<Control> &controls) {
  if (controls.empty()) return true;
  if (fber_printf(ber, "t{", 0xA0u) != 0) return false;
  for (const Control &c : controls) {
    if (fber_printf(ber, "{sb", c.oid.c_str(), c.critical ? 1 : 0) != 0) return false;
    // Presence is judged by has_value, not by size, so an empty value stays distinct from a
    // missing one after decoding.
    if (c.has_value && fber_printf(ber, "o", c.value.data(), ber_len_t(c.value.size())) != 0) return false;
    if (fber_printf(ber, "}") != 0) return false;
  }
  return fber_printf(ber, "}") == 0;
}

// The enumerator's own value is the tag written on the wire, so it must match the case labels in
// get_op. A value outside these cases reaches the final false, and our_encode then returns no
// bytes.
bool put_op(BerElement *ber, const Message &m) {
  const unsigned op = static_cast<unsigned>(m.op);
  switch (m.op) {
    case Op::bind:
      return fber_printf(ber, "t{ists}", op, m.version, m.dn.c_str(), 0x80u, m.password.c_str()) == 0;
    case Op::search: {
      // Leaves two constructs open, the operation and the 0xA0 filter. The last format closes the
      // filter with its first brace, writes the attribute list and closes the operation with its
      // final brace.
      if (fber_printf(ber, "t{seeiib", op, m.dn.c_str(), m.scope, m.deref, m.size_limit, m.time_limit,
                      m.attrs_only ? 1 : 0) != 0 ||
          fber_printf(ber, "t{", 0xA0u) != 0)
        return false;
      for (const Assertion &a : m.filter)
        if (fber_printf(ber, "t{so}", 0xA3u, a.type.c_str(), a.value.data(), ber_len_t(a.value.size())) != 0)
          return false;
      std::vector<const char *> attrs;
      for (const auto &a : m.attrs) attrs.push_back(a.c_str());
      // 'v' reads pointers until a null one, so even an empty list needs this entry.
      attrs.push_back(nullptr);
      return fber_printf(ber, "}{v}}", attrs.data()) == 0;
    }
    case Op::entry: {
      if (fber_printf(ber, "t{s{", op, m.dn.c_str()) != 0) return false;
      for (const Attribute &a : m.attributes) {
        std::vector<struct berval> vals;
        std::vector<struct berval *> ptrs;
        for (const auto &v : a.values) vals.push_back({ber_len_t(v.size()), const_cast<char *>(v.data())});
        // Pointers are taken in a second pass because growing vals can move its elements and leave
        // earlier pointers dangling.
        for (auto &v : vals) ptrs.push_back(&v);
        ptrs.push_back(nullptr);
        if (fber_printf(ber, "{s[V]}", a.type.c_str(), ptrs.data()) != 0) return false;
      }
      return fber_printf(ber, "}}") == 0;
    }
    case Op::reference: {
      std::vector<const char *> urls;
      for (const auto &u : m.urls) urls.push_back(u.c_str());
      urls.push_back(nullptr);
      return fber_printf(ber, "t{v}", op, urls.data()) == 0;
    }
    case Op::bind_response:
    case Op::done: {
      if (fber_printf(ber, "t{ess", op, m.code, m.matched.c_str(), m.text.c_str()) != 0) return false;
      if (!m.urls.empty()) {
        std::vector<const char *> urls;
        for (const auto &u : m.urls) urls.push_back(u.c_str());
        urls.push_back(nullptr);
        if (fber_printf(ber, "t{v}", 0xA3u, urls.data()) != 0) return false;
      }
      if (m.has_creds && fber_printf(ber, "to", 0x87u, m.creds.data(), ber_len_t(m.creds.size())) != 0)
        return false;
      return fber_printf(ber, "}") == 0;
    }
  }
  return false;
}

// Content end of the constructed item whose header is at ber_ptr; reads
// the header. The codec clamps what it skips to the data; a caller that
// wants whole messages refuses contents that claim more than is there.
bool enter(BerElement *ber, const char **end) {
  ber_len_t len;
  if (fber_skip_tag(ber, &len) == LBER_ERROR) return false;
  // Compares lengths instead of forming a pointer that could lie past the buffer. With a header
  // claiming 5 bytes and 3 left, 5 > 3 and the item is refused; an exact fit passes.
  if (len > static_cast<size_t>(ber->ber_end - ber->ber_ptr)) return false;
  *end = ber->ber_ptr + len;
  return true;
}

// Takes ownership: copies up to the NUL, then frees. Null gives an empty string.
std::string take(char *s) {
  std::string out(s ? s : "");
  free(s);
  return out;
}

// Copies by length, so embedded NULs survive. Only the bytes are freed, not the berval itself,
// which callers keep on the stack.
std::string take(struct berval &bv) {
  std::string out(bv.bv_val ? bv.bv_val : "", bv.bv_len);
  free(bv.bv_val);
  return out;
}

// Frees each string as it is copied, then the array, so a partly filled array from a failed 'v'
// can be passed in just to release it.
std::vector<std::string> take(char **v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (char **p = v; *p; ++p) out.push_back(take(*p));
  free(v);
  return out;
}

bool get_controls(BerElement *ber, std::vector<Control> *out) {
  if (fber_peek_tag(ber, nullptr) != 0xA0u) return true;
  const char *end;
  if (!enter(ber, &end)) return false;
  while (ber->ber_ptr < end) {
    Control c;
    const char *cend;
    char *oid = nullptr;
    if (!enter(ber, &cend) || fber_scanf(ber, "a", &oid) == LBER_ERROR) return false;
    c.oid = take(oid);
    // Both optional parts are looked for only before cend, so a tag that belongs to whatever
    // follows this control is not taken for one of its own.
    if (ber->ber_ptr < cend && fber_peek_tag(ber, nullptr) == LBER_BOOLEAN) {
      ber_int_t crit = 0;
      if (fber_scanf(ber, "b", &crit) == LBER_ERROR) return false;
      c.critical = crit != 0;
    }
    if (ber->ber_ptr < cend && fber_peek_tag(ber, nullptr) == LBER_OCTETSTRING) {
      struct berval v;
      if (fber_scanf(ber, "o", &v) == LBER_ERROR) return false;
      c.has_value = true;
      c.value = take(v);
    }
    // Refuses leftovers and wrong order: if the value precedes the boolean, the first test is
    // skipped, the value is read and the boolean remains, so ber_ptr stops short of cend.
    if (ber->ber_ptr != cend) return false;
    out->push_back(c);
  }
  return true;
}

bool get_op(BerElement *ber, Message &m) {
  ber_tag_t op = fber_peek_tag(ber, nullptr);
  m.op = static_cast<Op>(op);
  const char *op_end;
  switch (op) {
    case 0x60: {
      char *dn = nullptr;
      ber_tag_t tag = 0;
      struct berval pw = {0, nullptr};
      // 't' stores the tag of the next item without consuming it, so the 'o' below still reads the
      // whole password item. dn starts null because it is freed even when the scan fails before
      // reaching it.
      if (fber_scanf(ber, "{iat", &m.version, &dn, &tag) == LBER_ERROR) return free(dn), false;
      m.dn = take(dn);
      if (tag != 0x80u || fber_scanf(ber, "o}", &pw) == LBER_ERROR) return false;
      m.password = take(pw);
      return true;
    }
    case 0x63: {
      char *base = nullptr;
      ber_int_t attrs_only = 0;
      if (fber_scanf(ber, "{aeeiib", &base, &m.scope, &m.deref, &m.size_limit, &m.time_limit, &attrs_only) ==
          LBER_ERROR)
        return free(base), false;
      m.dn = take(base);
      m.attrs_only = attrs_only != 0;
      const char *fend;
      if (fber_peek_tag(ber, nullptr) != 0xA0u || !enter(ber, &fend)) return false;
      while (ber->ber_ptr < fend) {
        ber_tag_t tag = 0;
        char *type = nullptr;
        struct berval v = {0, nullptr};
        // The tag is tested after the scan, so an item with the wrong tag may already have filled
        // type and v; both are freed on either failure.
        if (fber_scanf(ber, "t{ao}", &tag, &type, &v) == LBER_ERROR || tag != 0xA3u) {
          free(type);
          free(v.bv_val);
          return false;
        }
        m.filter.push_back({take(type), take(v)});
      }
      // A missing list reads as an empty one; only its header tells them apart.
      char **attrs = nullptr;
      if (fber_peek_tag(ber, nullptr) != LBER_SEQUENCE) return false;
      if (fber_scanf(ber, "{v}}", &attrs) == LBER_ERROR) return take(attrs), false;
      m.attrs = take(attrs);
      return true;
    }
    case 0x64: {
      char *dn = nullptr;
      if (!enter(ber, &op_end) || fber_scanf(ber, "a", &dn) == LBER_ERROR) return false;
      m.dn = take(dn);
      const char *list_end;
      if (!enter(ber, &list_end)) return false;
      while (ber->ber_ptr < list_end) {
        char *type = nullptr;
        struct berval **vals = nullptr;
        if (fber_scanf(ber, "{a[V]}", &type, &vals) == LBER_ERROR) {
          free(type);
          ber_free_berval_array(vals);
          return false;
        }
        Attribute a{take(type), {}};
        for (struct berval **p = vals; p && *p; ++p) a.values.emplace_back((*p)->bv_val, (*p)->bv_len);
        ber_free_berval_array(vals);
        m.attributes.push_back(a);
      }
      return ber->ber_ptr == op_end;
    }
    case 0x73: {
      char **urls = nullptr;
      if (fber_scanf(ber, "{v}", &urls) == LBER_ERROR) return take(urls), false;
      m.urls = take(urls);
      return true;
    }
    case 0x61:
    case 0x65: {
      char *matched = nullptr, *text = nullptr;
      if (!enter(ber, &op_end) || fber_scanf(ber, "eaa", &m.code, &matched, &text) == LBER_ERROR) {
        free(matched);
        free(text);
        return false;
      }
      m.matched = take(matched);
      m.text = take(text);
      // Takes the two optional parts in either order. A repeated part replaces the earlier one,
      // and another tag fails the message.
      while (ber->ber_ptr < op_end) {
        ber_tag_t tag = fber_peek_tag(ber, nullptr);
        if (tag == 0xA3u) {
          char **urls = nullptr;
          if (fber_scanf(ber, "{v}", &urls) == LBER_ERROR) return take(urls), false;
          m.urls = take(urls);
        } else if (tag == 0x87u) {
          struct berval v = {0, nullptr};
          if (fber_scanf(ber, "o", &v) == LBER_ERROR) return false;
          m.has_creds = true;
          m.creds = take(v);
        } else {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Bytes our_encode(const Message &m) {
  BerPtr ber(fber_alloc());
  if (!ber || fber_printf(ber.get(), "{i", m.msgid) != 0 || !put_op(ber.get(), m) ||
      !put_controls(ber.get(), m.controls) || fber_printf(ber.get(), "}") != 0)
    return {};
  return bertest::written(ber.get());
}

std::optional<Message> our_decode(const Bytes &pdu) {
  bertest::ExactView view(pdu);
  BerElement *ber = view.get();
  Message m;
  const char *end;
  // Two end checks: the contents must stop exactly where the outer length says, and nothing may
  // follow the message. A header claiming 5 bytes with 7 behind it is refused even if the 5 parse.
  if (!enter(ber, &end) || fber_get_long(ber, &m.msgid) == LBER_ERROR || !get_op(ber, m) ||
      !get_controls(ber, &m.controls) || ber->ber_ptr != end || view.left() != 0)
    return std::nullopt;
  return m;
}

}  // namespace ldapmodel
