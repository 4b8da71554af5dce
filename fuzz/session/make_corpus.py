#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_server_stream into corpus/fuzz_server_stream/.

Seeds of faults mended since (entries lost after a close, a reset or a bad
PDU; a message of type 0 or an unknown protocol op that never ended a wait)
go to regressions/fuzz_server_stream/ instead, which run-fuzzers.sh replays
before fuzzing; a negative result code goes to both.

Each seed is: operation byte, flags byte, split byte, then the server's
bytes (see fuzz_server_stream.cpp). Run it again after changing the seeds;
the files are committed."""
import os
import re
import sys

OPS = ["simple_bind_s", "sasl_bind_s", "bind_async", "search_s", "search_st", "search_ext_s",
       "search_one", "search_all", "bind_then_search", "two_searches_any"]
HOLD, RESET, NAMED_ATTRS, ATTRSONLY, FREE_BY_PARSE, UNBIND_S = 0xE1, 0x01, 0x02, 0x04, 0x08, 0x10


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def integer(v, tag=0x02):
    n = max(1, (v.bit_length() + 8) // 8)
    return tlv(tag, v.to_bytes(n, "big", signed=True))


def enum(v):
    return integer(v, 0x0A)


def octets(s, tag=0x04):
    return tlv(tag, s.encode() if isinstance(s, str) else s)


def seq(*items, tag=0x30):
    return tlv(tag, b"".join(items))


def control(oid, value=None, critical=False):
    parts = [octets(oid)]
    if critical:
        parts.append(tlv(0x01, b"\xff"))
    if value is not None:
        parts.append(octets(value))
    return seq(*parts)


def message(msgid, op, controls=None):
    parts = [integer(msgid), op]
    if controls:
        parts.append(seq(*controls, tag=0xA0))
    return seq(*parts)


def result_parts(rc, matched="", text="", referrals=None):
    parts = [enum(rc), octets(matched), octets(text)]
    if referrals:
        parts.append(seq(*[octets(u) for u in referrals], tag=0xA3))
    return parts


def bind_response(msgid, rc=0, creds=None, controls=None, **kw):
    parts = result_parts(rc, **kw)
    if creds is not None:
        parts.append(octets(creds, 0x87))
    return message(msgid, seq(*parts, tag=0x61), controls)


def entry(msgid, dn, attrs, controls=None):
    alist = [seq(octets(t), seq(*[octets(v) for v in vals], tag=0x31)) for t, vals in attrs]
    return message(msgid, seq(octets(dn), seq(*alist), tag=0x64), controls)


def reference(msgid, urls):
    return message(msgid, seq(*[octets(u) for u in urls], tag=0x73))


def done(msgid, rc=0, controls=None, **kw):
    return message(msgid, seq(*result_parts(rc, **kw), tag=0x65), controls)


def extended(msgid, rc=0, name=None, value=None, **kw):
    parts = result_parts(rc, **kw)
    if name is not None:
        parts.append(octets(name, 0x8A))
    if value is not None:
        parts.append(octets(value, 0x8B))
    return message(msgid, seq(*parts, tag=0x78))


def notice(rc=52, text="going down"):
    return extended(0, rc, name="1.3.6.1.4.1.1466.20036", text=text)


def pwdpolicy(warn=None, err=None):
    parts = []
    if warn is not None:
        kind, v = warn
        parts.append(seq(integer(v, 0x80 + kind), tag=0xA0))
    if err is not None:
        parts.append(integer(err, 0x81))
    return control("1.3.6.1.4.1.42.2.27.8.5.1", seq(*parts))


def raw_op(msgid, tag, content=b""):
    return message(msgid, tlv(tag, content))


ALICE = entry(1, "uid=alice,ou=people,dc=example,dc=com",
              [("objectClass", ["top", "person"]), ("cn", ["Alice", "A. Lice"]), ("mail", [])])
BIN = entry(1, "cn=bin,dc=example,dc=com", [("jpegPhoto", [bytes(range(256))]), ("cn;lang-de", ["b\x00n"])])


def seeds():
    op = {name: i for i, name in enumerate(OPS)}
    s = {}
    for name in ("simple_bind_s", "sasl_bind_s", "bind_async"):
        o = op[name]
        s[f"{name}_ok"] = [o, 0, 0, bind_response(1)]
        s[f"{name}_invalid_credentials"] = [o, UNBIND_S, 0, bind_response(1, 49, text="bad password")]
        s[f"{name}_pwdpolicy_expiring"] = [o, 0, 0, bind_response(1, controls=[pwdpolicy(warn=(0, 3600))])]
        s[f"{name}_pwdpolicy_locked"] = [o, FREE_BY_PARSE, 0, bind_response(1, 49, controls=[pwdpolicy(err=4)])]
        s[f"{name}_sasl_creds"] = [o, 0, 0, bind_response(1, 14, creds=b"challenge\x00")]
        s[f"{name}_referral"] = [o, 0, 0, bind_response(1, 10, referrals=["ldap://127.0.0.1:1/"])]
        s[f"{name}_notice"] = [o, 0, 0, notice()]
        s[f"{name}_other_first"] = [o, 0, 0, entry(1, "cn=x", [("cn", ["x"])]) + bind_response(1)]
        s[f"{name}_wrong_id"] = [o, 0, 0, bind_response(7) + bind_response(1)]
        s[f"{name}_close"] = [o, 0, 0, b""]
        s[f"{name}_reset"] = [o, RESET, 0, b""]
        s[f"{name}_other_then_reset"] = [o, RESET, 0, entry(1, "cn=x", [("cn", ["x"])])]
    s["bind_async_hold"] = [op["bind_async"], HOLD, 0, b""]
    s["bind_async_half_pdu"] = [op["bind_async"], HOLD, 0, bind_response(1)[:5]]

    search_ops = ("search_s", "search_st", "search_ext_s", "search_one", "search_all")
    for name in search_ops:
        o = op[name]
        s[f"{name}_two_entries"] = [o, 0, 0, ALICE + BIN + done(1)]
        s[f"{name}_attrsonly"] = [o, ATTRSONLY, 0, entry(1, "cn=a", [("cn", [])]) + done(1)]
        s[f"{name}_reference"] = [o, NAMED_ATTRS, 0,
                                  reference(1, ["ldap://127.0.0.1:1/ou=x??sub", "ldap:///dc=y"]) + ALICE + done(1)]
        s[f"{name}_entries_then_close"] = [o, 0, 0, ALICE + ALICE]
        s[f"{name}_entries_then_reset"] = [o, RESET, 0, ALICE + BIN]
        s[f"{name}_entries_then_bad_pdu"] = [o, 0, 0, ALICE + b"\x30\x05\x02\x01\x01\x64\x7f"]
        s[f"{name}_entries_then_notice"] = [o, 0, 0, ALICE + notice()]
        s[f"{name}_negative_code"] = [o, 0, 0, message(1, tlv(0x65, tlv(0x0A, b"\x80\x00\x00\x00") + octets("") + octets("")))]
        s[f"{name}_unknown_op"] = [o, 0, 0, raw_op(1, 0x5E, b"\x00")]
        s[f"{name}_size_limit"] = [o, FREE_BY_PARSE, 0x20, ALICE + done(1, 4, text="size limit")]
        s[f"{name}_referral_result"] = [o, NAMED_ATTRS, 0, done(1, 10, referrals=["ldap://127.0.0.1:1/dc=z"])]
        s[f"{name}_controls"] = [o, 0, 0, entry(1, "cn=c", [("cn", ["c"])], controls=[control("1.2.3", b"\x01", True)])
                                 + done(1, controls=[control("1.2.840.113556.1.4.319", seq(integer(0), octets("")))])]
        s[f"{name}_extended_on_search"] = [o, 0, 0, extended(1, 0, name="1.2.3.4", value=b"v")]
        s[f"{name}_long_length"] = [o, 0, 0, b"\x30\x84\x7f\xff\xff\xff\x02\x01\x01"]
        s[f"{name}_indefinite"] = [o, 0, 0, b"\x30\x80" + ALICE[2:] + b"\x00\x00"]
        s[f"{name}_big_entry"] = [o, 0, 0, entry(1, "cn=big", [("description", ["x" * 3000])]) + done(1)]
    for name in ("search_st", "search_ext_s", "search_one", "search_all"):
        s[f"{name}_entry_then_silence"] = [op[name], HOLD, 0, ALICE]
    s["bind_then_search_ok"] = [op["bind_then_search"], 0, len(bind_response(1)),
                                bind_response(1) + entry(2, "", [("namingContexts", ["dc=example,dc=com"])]) + done(2)]
    s["bind_then_search_fail"] = [op["bind_then_search"], 0, len(bind_response(1, 49)),
                                  bind_response(1, 49) + done(2, 1)]
    # A protocol-op tag of 0 reads as a time-out of ldap_result.
    s["search_one_tag_zero"] = [op["search_one"], 0, 0, raw_op(1, 0x00)]
    s["two_searches_interleaved"] = [op["two_searches_any"], 0, 0,
                                     ALICE + entry(2, "cn=two", [("cn", ["two"])]) + done(2) + done(1)]
    s["two_searches_one_lost"] = [op["two_searches_any"], HOLD, 0, entry(2, "cn=two", [("cn", ["two"])]) + done(2)]
    return s


REGRESSION = re.compile(r"^search_(s|st|ext_s|all)_(entries_then_(close|reset|bad_pdu|notice)|unknown_op)$"
                        r"|_other_then_reset$|_tag_zero$")
BOTH = re.compile(r"^search_s_negative_code$")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus", "fuzz_server_stream")
    regress = os.path.join(here, "regressions", "fuzz_server_stream")
    for d in (corpus, regress):
        os.makedirs(d, exist_ok=True)
    for name, (o, flags, split, data) in sorted(seeds().items()):
        dirs = [regress] if REGRESSION.search(name) else [corpus, regress] if BOTH.search(name) else [corpus]
        for out in dirs:
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([o, flags, split & 0xFF]) + data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
