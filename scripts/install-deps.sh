#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Works as root, or as a developer with sudo; asks apt only for what is
# missing, so a machine that has everything needs no network.
set -euo pipefail
pkgs=(build-essential cmake ninja-build clang llvm libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev slapd ldap-utils libldap-dev libssl-dev openssl dnsmasq-base
      procps iproute2 valgrind)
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
