#!/usr/bin/env python3
"""Sorts the self cost of a callgrind profile into the buckets of one
password check (or one search) and prints them with the top functions.

  profile_buckets.py callgrind.out.N [checks]

Reads `callgrind_annotate --inclusive=no` output of the file; `checks`
divides the instruction counts into a per-check figure.
"""
import re
import subprocess
import sys

# First match wins: the order puts the specific names before the general.
BUCKETS = [
    ("name resolution", r"ldap_dns|dnsconfig|hostdomain|getaddrinfo|gethostby|"
                        r"_nss_|libnss|libresolv|res_n|__res|inet_pton|inet_aton|"
                        r"ldap_hostlist|ldap_url_hostlist|ldap_url_locate|"
                        r"gaih_|nscd|__nss_|resolv"),
    ("message table set-up and teardown", r"ldap_table\.cpp"),
    ("configuration", r"src/plugin/config|platform/env|platform/registry|platform/textfile|"
                      r"ldap_env|getenv|secure_getenv"),
    ("locks", r"pthread/|ldap_lock|libdebug/lock|pthread_mutex|pthread_cond|__lll_|"
              r"pthread_rwlock|pthread_once|pthread_getspecific|pthread_setspecific|"
              r"pthread_self|dzpt_|pthread_key|pthread_spin|_mutex_|current_id"),
    ("trace tests", r"libdebug/|ldap_debug|dz_debug|trace"),
    ("BER", r"liblber/|liblber-|ber_|fber_"),
    ("allocation", r"malloc|free\b|_int_free|calloc|realloc|operator new|operator delete|"
                   r"tcache|cfree|memalign|sysmalloc|unlink_chunk|arena"),
    ("string and memory copies", r"memcpy|memmove|memset|strlen|strcmp|strcasecmp|strncmp|"
                                 r"strchr|strcpy|strncpy|strdup|memchr|memcmp|__str|__mem|"
                                 r"std::__cxx11::basic_string|char_traits"),
    ("session set-up and teardown", r"ldap_init|ldap_connect|ldap_open|ldap_unbind|ldap_free|"
                                    r"ldap_options|ldap_clientosutils|ldap_conn|socket|"
                                    r"connect|setsockopt|getsockopt|fcntl|close|poll|"
                                    r"ldap_sock|sockbuf|ldap_table|ldap_ssl"),
    ("LDAP operations (requests, results, errors, filters)", r"src/libraries/libldap/|libldap[-.]"),
    ("plug-in logic", r"src/plugin/|DIDIZUVOauthclient"),
    ("thread-local access", r"__tls_get_addr"),
    ("dynamic loader", r"ld-linux|_dl_|dl_"),
    ("other C library (system call stubs, stdio)", r"libc\.so|libc-|libstdc\+\+"),
]

# Inclusive figures of the calls a check is made of; a name missing from
# a profile is left out.
MARKERS = [
    "kvoldapCheckPassword", "ldap_init", "ldap_initialize", "ldap_msg_table_init",
    "ldap_msg_table_free", "ldap_unbind", "ldap_unbind_s", "ldap_unbind_ext", "ldap_unbind_ext_s",
    "ldap_simple_bind_s", "ldap_sasl_bind_s", "ldap_search_ext_s", "ldap_search_s",
    "ldap_result", "getaddrinfo", "calloc", "malloc", "free", "ldap_debug_init",
]

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")


def annotate(path, inclusive="no"):
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=" + inclusive, "--auto=no", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m and "PROGRAM TOTALS" not in line and "=>" not in line:
            rows.append((int(m.group(1).replace(",", "")), m.group(2).strip()))
    return rows


def bucket_of(name):
    for label, pattern in BUCKETS:
        if re.search(pattern, name):
            return label
    return "other"


def main():
    rows = annotate(sys.argv[1])
    checks = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    total = sum(cost for cost, _ in rows) or 1
    sums, tops = {}, {}
    for cost, name in rows:
        b = bucket_of(name)
        sums[b] = sums.get(b, 0) + cost
        tops.setdefault(b, []).append((cost, name))
    print(f"total {total / checks:,.0f} instructions per unit ({total:,} in all)")
    for b, cost in sorted(sums.items(), key=lambda kv: -kv[1]):
        print(f"{100.0 * cost / total:5.1f}%  {cost / checks:>12,.0f}  {b}")
        for c, name in sorted(tops[b], reverse=True)[:4]:
            print(f"        {100.0 * c / total:5.1f}%  {name[:110]}")
    print("inclusive, per unit:")
    seen = set()
    for cost, name in annotate(sys.argv[1], "yes"):
        fn = re.sub(r"\s*\[.*\]$", "", name).split(":")[-1]
        if fn in MARKERS and fn not in seen:
            seen.add(fn)
            print(f"{100.0 * cost / total:5.1f}%  {cost / checks:>12,.0f}  {fn}")


if __name__ == "__main__":
    main()
