#!/usr/bin/env bash
# install-deps.sh [--product]
# Installs the Debian packages the build, the tests and the demo need;
# with --product only what building the product (library, module, tools)
# and running the demo need. Works as root, or as a developer with sudo;
# asks apt only for what is missing, so a machine that has everything needs
# no network.
set -euo pipefail
# The product and the demo: a C/C++ tool chain, CMake and Ninja, OpenSSL 3
# for the SSL toolkit (and its command for the demo's certificates), and
# the throwaway directory server of scripts/slapd-demo.sh.
product=(build-essential cmake ninja-build libssl-dev openssl slapd ldap-utils)
# The tests on top: clang and its sanitizer and fuzzer run-times, the test
# and benchmark frameworks, OpenLDAP's libraries as a reference, TLS
# certificates, DNS, the install and package tests (pkg-config, dpkg-dev
# for dpkg-shlibdeps, mandoc and groff to check the manual pages), valgrind,
# stunnel4 for a TLS server that resumes sessions, 389 Directory Server
# for the password-policy tests and a Samba AD domain controller for the
# Active Directory cases.
tests=(clang llvm libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libldap-dev
       libssl-dev openssl dnsmasq-base procps iproute2 pkg-config dpkg-dev mandoc groff-base
       valgrind stunnel4 389-ds-base samba samba-ad-provision samba-dsdb-modules samba-vfs-modules)
case ${1:-} in
  "") pkgs=("${product[@]}" "${tests[@]}") ;;
  --product) pkgs=("${product[@]}") ;;
  -h | --help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "install-deps: unknown option $1" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
  # Without a terminal sudo must not wait for a password that never comes.
  if [ -t 0 ]; then sudo=(sudo); else sudo=(sudo -n); fi
fi
apt_opts=(-o DPkg::Lock::Timeout=300 -o Acquire::Retries=3)
"${sudo[@]}" apt-get "${apt_opts[@]}" update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"

# The slapd package starts a system instance on port 389 when it is first
# installed. The tests run their own servers and never use it; stop the one
# we just caused, and leave any other alone.
if [[ " ${missing[*]} " == *" slapd "* ]] && command -v service >/dev/null 2>&1; then
  "${sudo[@]}" service slapd stop >/dev/null 2>&1 || true
fi
