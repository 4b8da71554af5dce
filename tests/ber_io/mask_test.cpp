// Password values and bind credentials never reach the trace: the masking
// rule on hand-built PDUs, and the dumps that use it.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "io_fixture.h"
#include "ldap_pdu.h"

namespace pdu = dz::test::pdu;
using dz::ber_io_test::bits;
using dz::ber_io_test::dumped_ascii;
using dz::ber_io_test::SocketPair;
using dz::ber_io_test::TraceCapture;

namespace {

// Taking the bytes by value leaves the caller's string as it was, so a test can compare the result
// with it. The masking itself overwrites the copy in place.
std::string masked(std::string bytes) {
  fber_mask_secrets(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
  return bytes;
}

// Drops the outer tag and length, leaving a buffer that begins at the message id, so the masking
// is also tried on input without its enclosing SEQUENCE. The parse is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string strip_outer_header(const std::string &whole) {
  pdu::Header h;
  EXPECT_EQ(pdu::parse_header(whole, 1 << 20, h), pdu::Parse::ok);
  return whole.substr(h.header_length);
}

// A bind request (0x60) whose authentication choice is the constructed tag 0xA3: first the
// mechanism name, which has to stay readable, then the credentials, which do not.
std::string sasl_bind(const std::string &mech, const std::string &cred) {
  std::string auth = pdu::tlv(0xA3, pdu::octets(mech) + pdu::octets(cred));
  return pdu::message(2, pdu::tlv(0x60, pdu::integer(3) + pdu::octets("cn=sasl") + auth));
}

// A modify request (0x66) with one change. Operation 2 is replace, and the values sit in a SET
// (0x31) after the attribute name, the same name-then-SET shape that a search entry has.
std::string modify_password(const std::string &attr, const std::string &value) {
  std::string change = pdu::sequence(pdu::enumerated(2) + pdu::sequence(pdu::octets(attr) + pdu::tlv(0x31, pdu::octets(value))));
  return pdu::message(3, pdu::tlv(0x66, pdu::octets("uid=a,dc=x") + pdu::sequence(change)));
}

// The filter must arrive fully encoded, because it is spliced in as it is. It stands between the
// fixed fields and the list of requested attributes, so a mask that runs past the filter's value
// would damage the list.
std::string search_with(const std::string &filter, const std::vector<std::string> &attrs) {
  std::string list;
  for (const auto &a : attrs) list += pdu::octets(a);
  // Scope 2 is the whole subtree, alias dereferencing 0 is never, and the two zero integers are
  // the size and time limits. The BOOLEAN (0x01) asks for values as well as types.
  std::string body = pdu::octets("dc=x") + pdu::enumerated(2) + pdu::enumerated(0) + pdu::integer(0) +
                     pdu::integer(0) + pdu::tlv(0x01, std::string(1, '\0')) + filter + pdu::sequence(list);
  return pdu::message(4, pdu::tlv(0x63, body));
}

// A TLV whose length is written in the given form: 0 one octet (or the
// shortest long form for 128 bytes and more), 1 to 4 that many octets after
// 0x81 to 0x84 (peers may use any of them).
std::string tlv_form(uint8_t tag, const std::string &content, int form) {
  std::string out(1, static_cast<char>(tag));
  // One octet can state at most 127, because its top bit marks the long form.
  if (form == 0 && content.size() < 0x80) return out + static_cast<char>(content.size()) + content;
  // The shortest long form is picked by size. A content of 308 bytes, for example, is below
  // 0x10000 and takes two octets, written 82 01 34.
  if (form == 0) form = content.size() < 0x100 ? 1 : content.size() < 0x10000 ? 2 : 3;
  out += static_cast<char>(0x80 | form);
  // The octets go out highest first, with leading zeros where the form is wider than the length
  // needs. An 11-byte content in form 3 gets the header 83 00 00 0B.
  for (int k = form - 1; k >= 0; k--) out += static_cast<char>((content.size() >> (8 * k)) & 0xFF);
  return out + content;
}

// The chosen form applies to each element inside the message, from the entry (0x64) down to the
// single value. The outer message header and the message id come from the message helper instead.
std::string search_entry_forms(const std::string &attr, const std::string &value, int form) {
  std::string attrs = tlv_form(0x30, tlv_form(0x04, attr, form) + tlv_form(0x31, tlv_form(0x04, value, form), form), form);
  return pdu::message(7, tlv_form(0x64, tlv_form(0x04, "uid=f,dc=x", form) + tlv_form(0x30, attrs, form), form));
}

// Equality, greater-or-equal, less-or-equal and approximate filters share one layout, attribute
// then value, so the tag alone selects the kind.
std::string assertion_forms(uint8_t tag, const std::string &attr, const std::string &value, int form) {
  return search_with(tlv_form(tag, tlv_form(0x04, attr, form) + tlv_form(0x04, value, form), form), {"cn"});
}

// Sends an initial piece (0x80) and a middle piece (0x81). The second is the first with "-2"
// added, so one search for the piece finds a leak of either.
std::string substrings_forms(const std::string &attr, const std::string &piece, int form) {
  std::string pieces = tlv_form(0x80, piece, form) + tlv_form(0x81, piece + "-2", form);
  return search_with(tlv_form(0xA4, tlv_form(0x04, attr, form) + tlv_form(0x30, pieces, form), form), {"cn"});
}

// Rule (0x81) and attribute (0x82) are left out when empty, so the value (0x83) may follow a rule,
// an attribute or both. A scanner therefore cannot rely on the value being the second element.
std::string extensible(const std::string &rule, const std::string &attr, const std::string &value, int form) {
  std::string body;
  if (!rule.empty()) body += tlv_form(0x81, rule, form);
  if (!attr.empty()) body += tlv_form(0x82, attr, form);
  body += tlv_form(0x83, value, form) + tlv_form(0x84, std::string(1, '\0'), 0);
  return search_with(tlv_form(0xA9, body, form), {"cn"});
}

// The label doubles as the test name, so two cases of one suite must still differ after their
// punctuation and spaces have become underscores.
struct MaskCase {
  std::string what;
  std::string bytes;
  std::vector<std::string> hidden;  // must not survive
  std::vector<std::string> kept;    // must survive
};

// Every byte of SASL credentials is secret, not only the password part.
const std::string kSaslCred("\0user\0sasl-pw-5", 15);

// GoogleTest finds this function through the argument's type and prints the label on a failure
// instead of the raw bytes of the struct.
void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.what; }

// Cases with an empty hidden list guard against masking too much: a longer attribute name, a
// requested attribute list and a bind response must come through with no byte changed.
std::vector<MaskCase> mask_cases() {
  auto entry = pdu::search_entry(1, "uid=alice,dc=x",
                                 {{"cn", {"Alice"}}, {"userPassword", {"s3cret-one", "s3cret-two"}}, {"sn", {"A"}}});
  return {
      {"entry values", entry, {"s3cret-one", "s3cret-two"}, {"Alice", "userPassword", "uid=alice,dc=x"}},
      {"entry contents only", strip_outer_header(entry), {"s3cret-one", "s3cret-two"}, {"Alice"}},
      {"upper-case name",
       pdu::search_entry(1, "uid=b", {{"USERPASSWORD", {"hidden-1"}}}),
       {"hidden-1"},
       {"USERPASSWORD"}},
      {"name with option",
       pdu::search_entry(1, "uid=b", {{"userPassword;binary", {"hidden-2"}}}),
       {"hidden-2"},
       {"userPassword;binary"}},
      {"longer name is another attribute",
       pdu::search_entry(1, "uid=b", {{"userPasswordHint", {"a-hint"}}}),
       {},
       {"a-hint"}},
      {"simple bind", pdu::simple_bind_request(1, "cn=search,dc=x", "bind-pw-9"), {"bind-pw-9"}, {"cn=search,dc=x"}},
      {"simple bind contents only",
       strip_outer_header(pdu::simple_bind_request(1, "cn=search,dc=x", "bind-pw-9")),
       {"bind-pw-9"},
       {"cn=search,dc=x"}},
      {"sasl bind", sasl_bind("PLAIN", kSaslCred), {kSaslCred, "sasl-pw-5"}, {"PLAIN", "cn=sasl"}},
      {"modify", modify_password("userPassword", "new-pw-3"), {"new-pw-3"}, {"uid=a,dc=x"}},
      {"filter assertion",
       search_with(pdu::tlv(0xA3, pdu::octets("userPassword") + pdu::octets("guess-4")), {"cn"}),
       {"guess-4"},
       {"cn"}},
      {"attribute list keeps its neighbours",
       search_with(pdu::tlv(0x87, "objectClass"), {"userPassword", "cn", "mail"}),
       {},
       {"cn", "mail", "objectClass"}},
      {"bind response untouched", pdu::bind_response(1, 49, "invalid credentials"), {}, {"invalid credentials"}},
      {"extended request value",
       pdu::message(5, pdu::tlv(0x77, pdu::octets("1.3.6.1.4.1.4203.1.11.1", 0x80) + pdu::octets("exop-pw-6", 0x81))),
       {"exop-pw-6"},
       {"1.3.6.1.4.1.4203.1.11.1"}},
      {"extended response value", pdu::extended_response(5, 0, "1.2.3", "gen-pw-8", "done"), {"gen-pw-8"},
       {"1.2.3", "done"}},
  };
}

// Every length form of name, value and enclosing element, every kind of
// item and each attribute of the list, in any case and with options.
std::vector<MaskCase> form_cases() {
  std::vector<MaskCase> out;
  // With its 300 filler letters the value is 308 bytes, more than one length octet can state. The
  // cases using it look for the marker at its start.
  const std::string long_value = "Secret1-" + std::string(300, 'L');
  for (int form = 0; form <= 4; form++) {
    std::string f = " form " + std::to_string(form);
    // Adding the form number to the label keeps the test names distinct across the five passes of
    // the loop.
    auto add = [&](std::string what, std::string bytes, std::vector<std::string> hidden, std::vector<std::string> kept) {
      out.push_back({what + f, std::move(bytes), std::move(hidden), std::move(kept)});
    };
    add("entry", search_entry_forms("userPassword", "form-secret", form), {"form-secret"}, {"uid=f,dc=x"});
    add("entry long value", search_entry_forms("userPassword;binary", long_value, form), {"Secret1"}, {"uid=f,dc=x"});
    // In the filter cases "cn" is the requested attribute that follows the filter, so finding it
    // shows that the text behind the value was left alone.
    add("equality", assertion_forms(0xA3, "userPassword", "eq-secret", form), {"eq-secret"}, {"cn"});
    add("equality long", assertion_forms(0xA3, "USERPASSWORD", long_value, form), {"Secret1"}, {"cn"});
    add("greater or equal", assertion_forms(0xA5, "authPassword", "ge-secret", form), {"ge-secret"}, {"cn"});
    add("less or equal", assertion_forms(0xA6, "sambaNTPassword", "le-secret", form), {"le-secret"}, {"cn"});
    // This is the numeric OID of userPassword, which a peer may send in place of the name.
    add("approximate", assertion_forms(0xA8, "2.5.4.35", "ap-secret", form), {"ap-secret"}, {"cn"});
    add("substrings", substrings_forms("userPassword;x-opt", "sub-secret", form), {"sub-secret"}, {"cn"});
    add("extensible with rule", extensible("caseExactMatch", "authPassword", "ext-secret", form), {"ext-secret"},
        {"caseExactMatch"});
    add("extensible without rule", extensible("", "UnicodePwd", "ext-secret2", form), {"ext-secret2"}, {"cn"});
    // The name only begins with that of a password attribute. A plain prefix comparison would mask
    // this value and fail the case.
    add("other attribute kept", assertion_forms(0xA3, "userPasswordHint", "a-hint", form), {}, {"a-hint"});
    // With a rule but no attribute, nothing in the filter names a password, so the value has to
    // stay readable.
    add("extensible rule only kept", extensible("2.5.13.5", "", "plain-value", form), {}, {"plain-value"});
  }
  return out;
}

class MaskForms : public ::testing::TestWithParam<MaskCase> {};

// Checks less than the suite below: hidden texts gone, kept texts present and the outer header
// still parsing. It sets no limit on how many bytes changed.
TEST_P(MaskForms, HidesValuesInEveryForm) {
  const MaskCase &c = GetParam();
  std::string out = masked(c.bytes);
  ASSERT_EQ(out.size(), c.bytes.size());
  for (const auto &h : c.hidden) EXPECT_EQ(out.find(h), std::string::npos) << h;
  for (const auto &k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k;
  pdu::Header h;
  EXPECT_EQ(pdu::parse_header(out, 1 << 20, h), pdu::Parse::ok);
}

INSTANTIATE_TEST_SUITE_P(Pdus, MaskForms, ::testing::ValuesIn(form_cases()), [](const auto &p) {
  std::string name;
  // Test names may hold only letters, digits and underscores, so "entry form 0" becomes
  // entry_form_0. The cast is needed because isalnum is undefined for negative char values.
  for (char ch : std::string(p.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, HidesValuesOnly) {
  const MaskCase &c = GetParam();
  std::string out = masked(c.bytes);
  ASSERT_EQ(out.size(), c.bytes.size());
  for (const auto &h : c.hidden) {
    EXPECT_EQ(out.find(h), std::string::npos) << h;
    // The value is overwritten with the letter x at its full length: the ten bytes of "s3cret-one"
    // must turn into a run of ten.
    EXPECT_NE(out.find(std::string(h.size(), 'x')), std::string::npos) << h;
  }
  for (const auto &k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k;
  // Only value bytes change: tags and lengths stay, so the masked PDU still parses.
  pdu::Header h;
  // The cases without their outer header start with the message id rather than 0x30, so there is
  // no enclosing element to parse.
  if (static_cast<unsigned char>(c.bytes[0]) == 0x30) {
    EXPECT_EQ(pdu::parse_header(out, 1 << 20, h), pdu::Parse::ok);
  }
  size_t changed = 0;
  for (size_t i = 0; i < out.size(); i++) changed += out[i] != c.bytes[i];
  // The allowance is the longest hidden text times their number. Two values of 10 bytes permit 20
  // changed bytes, and an empty list permits none. For the SASL case it is 30, though only 15
  // bytes are secret, because the password part is listed a second time.
  size_t expected = 0;
  for (const auto &hidden : c.hidden) expected = std::max(expected, hidden.size());
  EXPECT_LE(changed, expected * c.hidden.size());
}

INSTANTIATE_TEST_SUITE_P(Pdus, MaskSecrets, ::testing::ValuesIn(mask_cases()), [](const auto &p) {
  std::string name;
  for (char ch : std::string(p.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Truncated or nonsense input is scanned without reading past its end.
TEST(MaskSecretsBounds, CutPdusAndNoise) {
  std::string entry = pdu::search_entry(1, "uid=a", {{"userPassword", {"abcdefgh"}}});
  // Runs from the empty string to the complete PDU, so the cut falls once inside each tag, length,
  // name and value.
  for (size_t len = 0; len <= entry.size(); len++) {
    std::string cut = entry.substr(0, len);
    std::string out = masked(cut);
    EXPECT_EQ(out.size(), len);
  }
  // After the attribute name comes a SET tag with a four-octet length of 0xFFFFFFFF, far more than
  // the buffer holds. The scan has to stop at the real end, not at the stated one.
  std::string noise = "userpassword\x31\x84\xff\xff\xff\xff userpassword";
  EXPECT_EQ(masked(noise).size(), noise.size());
  // A null buffer must be tolerated even when the length passed with it is not zero.
  fber_mask_secrets(nullptr, 10);
}

TEST(FberDump, ReadPduShowsNoPassword) {
  // Declared first and so destroyed last, which keeps the trace level and file in force while the
  // socket pair and the element are used and released.
  TraceCapture trace(bits({LDAP_DBG_BER}));
  SocketPair io;
  io.send(pdu::search_entry(5, "uid=dana,dc=x", {{"userPassword", {"dump-secret-1"}}, {"cn", {"Dana"}}}));
  BerElement *ber = fber_alloc_sized(0);
  ber_uint_t counter = 0;
  ASSERT_EQ(fber_get_next_nb(&io.sb, ber, &counter), 0x30);  // dumps what it read
  fber_dump(ber, 1);
  fber_free(ber);
  std::string text = trace.text();
  EXPECT_NE(text.find("fber_get_next_nb: tag 0x30"), std::string::npos);
  EXPECT_NE(text.find("fber_dump: buf="), std::string::npos);
  EXPECT_NE(text.find("current len="), std::string::npos);
  std::string ascii = dumped_ascii(text);
  EXPECT_NE(ascii.find("uid=dana,dc=x"), std::string::npos);
  EXPECT_EQ(ascii.find("dump-secret"), std::string::npos);
  // The run of x shows that the value was dumped in masked form and not merely left out of the
  // trace.
  EXPECT_NE(ascii.find("xxxxxxxxxxxxx"), std::string::npos);
}

TEST(FberDump, FlushedBindShowsNoPassword) {
  TraceCapture trace(bits({LDAP_DBG_BER}));
  SocketPair io;
  std::string bind = pdu::simple_bind_request(1, "cn=search,dc=x", "flush-secret-2");
  BerElement *ber = fber_alloc();
  // The finished PDU is copied in as raw bytes, so what the flush has to send is known exactly.
  fber_write(ber, bind.data(), static_cast<ber_len_t>(bind.size()));
  ASSERT_EQ(fber_flush_nb(&io.sb, ber), 0);
  fber_dump_with_fd(ber, 0, io.sb.sb_sd);
  fber_free(ber);
  std::string text = trace.text();
  EXPECT_NE(text.find("fber_flush_nb: "), std::string::npos);
  EXPECT_NE(text.find("fber_dump_with_fd: "), std::string::npos);
  std::string ascii = dumped_ascii(text);
  EXPECT_NE(ascii.find("cn=search,dc=x"), std::string::npos);
  EXPECT_EQ(ascii.find("flush-secret"), std::string::npos);
  // What went out on the wire is unchanged.
  char buf[256];
  // Reads what the peer received. If the dump masked the outgoing buffer itself and not a copy,
  // the server would get x letters as the password, and this comparison would catch it.
  ssize_t n = recv(io.peer, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), bind);
}

}  // namespace
