#!/usr/bin/env bash
# slapd-demo.sh [start] [--plain] [--authid ID] [--password-file FILE] [--watch PID]
# slapd-demo.sh stop DIR
#
# start: runs a throwaway OpenLDAP slapd on a free loopback port, in a new
# temporary directory, with the test data of tests/fixtures and an entry for
# the user who runs the script (uid = `id -un`, kvoAuthID = ID, default
# DEMOUSER). Prints KEY=VALUE lines, quoted for the shell:
#   LDAP_URI HOST PORT BASE PEOPLE_BASE ROOT_DN ROOT_PW_FILE SEARCH_DN
#   SEARCH_PW_FILE DEMO_UID DEMO_DN DEMO_AUTHID DEMO_PW_FILE PIDFILE DIR
# and, unless --plain, also LDAPS_URI LDAPS_PORT CA_CERT KEYDB KEYDB_PW_FILE:
# by default the server listens on an ldaps port too, with a throwaway CA
# and server certificate (scripts/gen-test-certs.sh). --tls is accepted and
# is the default.
# Passwords are handed over in files of mode 0600, never printed.
# The demo user's password is read from --password-file, or demo-pw-1.
# --watch PID stops the server (as "stop DIR" does) once process PID ends.
#
# stop DIR: stops that server and removes DIR.
set -euo pipefail
umask 077

top=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$top/tests/fixtures
marker=.dz-slapd-demo

die() { echo "slapd-demo: $*" >&2; exit 1; }

find_tool() {
  local t
  for t in "$(command -v "$1" 2>/dev/null || true)" "/usr/sbin/$1" "/sbin/$1"; do
    [ -n "$t" ] && [ -x "$t" ] && { echo "$t"; return 0; }
  done
  die "$1 not found (install slapd and ldap-utils: scripts/install-deps.sh)"
}

# Fills the @NAME@ fields of a template; values are inserted literally.
fill_template() { # template NAME=VALUE...
  local text kv
  text=$(<"$1"); shift
  for kv in "$@"; do text=${text//"@${kv%%=*}@"/"${kv#*=}"}; done
  printf '%s\n' "$text"
}

# The pid in DIR/slapd.pid, when it is a slapd running with DIR's config.
demo_pid() { # dir
  local pid cmd
  [ -r "$1/slapd.pid" ] || return 1
  pid=$(tr -dc '0-9' <"$1/slapd.pid")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  [[ $cmd == *slapd*"$1/slapd.conf"* ]] || return 1
  echo "$pid"
}

stop_demo() { # dir
  local dir pid i
  [ -d "$1" ] || die "no such directory: $1"
  dir=$(cd -- "$1" && pwd)
  [ -f "$dir/$marker" ] || die "$dir was not made by slapd-demo.sh; not touching it"
  if pid=$(demo_pid "$dir"); then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "slapd-demo: slapd $pid did not stop in 10 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf -- "$dir"
}

# True when nothing accepts connections on 127.0.0.1:PORT.
port_is_free() {
  ! timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null
}

# Below the kernel's ephemeral range: a port that a client connection holds
# there would make slapd's bind fail, and a busy test run holds many.
pick_port() {
  local p i lo=20000 span=40000 eph
  read -r eph _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || eph=0
  if [[ $eph =~ ^[0-9]+$ ]] && ((eph > 12000)); then lo=10000; span=$((eph - 10000)); fi
  for ((i = 0; i < 50; i++)); do
    p=$((lo + RANDOM % span))
    port_is_free "$p" && { echo "$p"; return 0; }
  done
  die "no free port found"
}

# LDIF "name: value", base64-encoded unless the value is plainly safe.
ldif_attr() { # name value
  if [[ $2 =~ ^[A-Za-z0-9._@-][A-Za-z0-9\ ._@-]*$ ]] && [[ $2 != *" " ]]; then
    printf '%s: %s\n' "$1" "$2"
  else
    printf '%s:: %s\n' "$1" "$(printf '%s' "$2" | base64 -w0)"
  fi
}

start_demo() {
  local tls=1 authid=DEMOUSER pwfile="" watch=""
  while [ $# -gt 0 ]; do
    case $1 in
      --tls) tls=1; shift ;;
      --plain) tls=0; shift ;;
      --authid) [ $# -ge 2 ] || die "--authid needs a value"; authid=$2; shift 2 ;;
      --password-file) [ $# -ge 2 ] || die "--password-file needs a file"; pwfile=$2; shift 2 ;;
      --watch) [[ ${2:-} =~ ^[0-9]+$ ]] || die "--watch needs a process id"; watch=$2; shift 2 ;;
      *) die "unknown option: $1" ;;
    esac
  done
  [ -n "$authid" ] || die "--authid must not be empty"

  local slapd slapadd slappasswd ldapsearch
  slapd=$(find_tool slapd); slapadd=$(find_tool slapadd)
  slappasswd=$(find_tool slappasswd); ldapsearch=$(find_tool ldapsearch)

  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/dz-slapd-demo.XXXXXX")
  : >"$dir/$marker"
  # Leave nothing behind when the start fails.
  trap 'stop_demo "$dir" >/dev/null 2>&1 || true' EXIT
  mkdir "$dir/db"

  local rootpw
  rootpw=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  printf '%s' "${rootpw:0:24}" >"$dir/rootpw"
  printf '%s' "search-pw-7" >"$dir/searchpw"
  if [ -n "$pwfile" ]; then
    [ -r "$pwfile" ] || die "cannot read $pwfile"
    head -n 1 -- "$pwfile" | tr -d '\r\n' >"$dir/demopw"
  else
    printf '%s' "demo-pw-1" >"$dir/demopw"
  fi
  [ -s "$dir/demopw" ] || die "the demo password must not be empty"

  local rootpw_hash tls_conf="" uid
  rootpw_hash=$("$slappasswd" -h '{SSHA}' -T "$dir/rootpw")
  if ((tls)); then
    "$top/scripts/gen-test-certs.sh" "$dir/certs" >/dev/null
    tls_conf="TLSCACertificateFile $dir/certs/ca.pem
TLSCertificateFile $dir/certs/server.pem
TLSCertificateKeyFile $dir/certs/server.key"
  fi

  local port ldaps_port attempt ok=0 uris i spid
  uid=$(id -un)
  for ((attempt = 0; attempt < 5 && !ok; attempt++)); do
    port=$(pick_port)
    ldaps_port=$(pick_port)
    [ "$port" != "$ldaps_port" ] || continue
    fill_template "$fixtures/slapd/slapd.conf.in" \
      "SCHEMA_DIR=/etc/ldap/schema" "FIXTURE_DIR=$fixtures" "DIR=$dir" \
      "MODULE_DIR=/usr/lib/ldap" "SIZELIMIT=1000" "ROOTPW=$rootpw_hash" \
      "TLS=$tls_conf" "ACCESS=" "EXTRA=" >"$dir/slapd.conf"
    {
      cat "$fixtures/ldif/base.ldif"; echo
      cat "$fixtures/ldif/edge-users.ldif"; echo
      fill_template "$fixtures/ldif/referrals.ldif.in" "PORT=$port"; echo
      echo "# The user who runs the demo."
      echo "dn: cn=demo-user,ou=people,dc=example,dc=com"
      echo "objectClass: inetOrgPerson"
      echo "objectClass: kvoUser"
      echo "cn: demo-user"
      echo "sn: Demo"
      ldif_attr uid "$uid"
      ldif_attr kvoAuthID "$authid"
      ldif_attr userPassword "$(<"$dir/demopw")"
    } >"$dir/data.ldif"
    rm -rf "$dir/db"; mkdir "$dir/db"
    timeout 120 "$slapadd" -q -f "$dir/slapd.conf" -l "$dir/data.ldif" >"$dir/slapadd.log" 2>&1 \
      || { cat "$dir/slapadd.log" >&2; die "slapadd failed"; }

    uris="ldap://127.0.0.1:$port/"
    ((tls)) && uris+=" ldaps://127.0.0.1:$ldaps_port/"
    # "-d none" keeps slapd in the foreground and its errors in the log; it
    # runs on in a session of its own after this script ends.
    setsid "$slapd" -f "$dir/slapd.conf" -h "$uris" -d none </dev/null >"$dir/slapd.log" 2>&1 &
    spid=$!
    # A loaded machine may take seconds before slapd writes its pid file:
    # wait while the process lives, and stop waiting as soon as it is gone.
    for ((i = 0; i < 150; i++)); do
      if LDAPTLS_REQCERT=never timeout 5 "$ldapsearch" -x -LLL -o nettimeout=2 \
           -H "ldap://127.0.0.1:$port/" -b "" -s base namingContexts >/dev/null 2>&1; then
        ok=1; break
      fi
      kill -0 "$spid" 2>/dev/null || break
      sleep 0.1
    done
    if ((!ok)); then
      kill -KILL "$spid" 2>/dev/null || true
      grep -q 'bind(' "$dir/slapd.log" 2>/dev/null || { cat "$dir/slapd.log" >&2; die "slapd did not start"; }
    fi
  done
  ((ok)) || { tail -n 5 "$dir/slapd.log" >&2; die "slapd did not start after $attempt attempts"; }
  trap - EXIT
  if [ -n "$watch" ]; then
    # Polls once a second; ends with the watched process or with the server.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$3" ]; do sleep 1; done
                    [ -d "$3" ] && "$2" stop "$3"' _ "$watch" "$top/scripts/slapd-demo.sh" "$dir" \
      </dev/null >/dev/null 2>&1 &
  fi

  # Plain values stay plain; anything else is single-quoted for the shell.
  q() {
    if [[ $2 =~ ^[A-Za-z0-9_./:,=@+-]*$ ]]; then printf '%s=%s\n' "$1" "$2"
    else printf "%s='%s'\n" "$1" "${2//\'/\'\\\'\'}"; fi
  }
  q LDAP_URI "ldap://127.0.0.1:$port"
  q HOST 127.0.0.1
  q PORT "$port"
  q BASE "dc=example,dc=com"
  q PEOPLE_BASE "ou=people,dc=example,dc=com"
  q ROOT_DN "cn=admin,dc=example,dc=com"
  q ROOT_PW_FILE "$dir/rootpw"
  q SEARCH_DN "cn=search,ou=services,dc=example,dc=com"
  q SEARCH_PW_FILE "$dir/searchpw"
  q DEMO_UID "$uid"
  q DEMO_DN "cn=demo-user,ou=people,dc=example,dc=com"
  q DEMO_AUTHID "$authid"
  q DEMO_PW_FILE "$dir/demopw"
  if ((tls)); then
    q LDAPS_URI "ldaps://127.0.0.1:$ldaps_port"
    q LDAPS_PORT "$ldaps_port"
    q CA_CERT "$dir/certs/ca.pem"
    q KEYDB "$dir/certs/keydb.p12"
    q KEYDB_PW_FILE "$dir/certs/keydb.pw"
  fi
  q PIDFILE "$dir/slapd.pid"
  q DIR "$dir"
}

case ${1:-start} in
  start) [ $# -gt 0 ] && shift; start_demo "$@" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop_demo "$2" ;;
  --*) start_demo "$@" ;;
  *) die "usage: $0 [start] [--plain] [--authid ID] [--password-file FILE] [--watch PID] | stop DIR" ;;
esac
