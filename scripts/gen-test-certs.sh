#!/usr/bin/env bash
# gen-test-certs.sh DIR [--days N] [--rsa BITS | --ec]
#
# Writes a throwaway PKI for the TLS tests into DIR:
#   ca.pem ca.key                 the test CA
#   server.pem server.key         signed by it, for localhost, 127.0.0.1 and ::1
#   client.pem client.key         signed by it, for client authentication
#   wrong-host.pem wrong-host.key signed by it, for wrong.example only
#   other-ca.pem other-ca.key     an unrelated CA that signed nothing here
#   keydb.p12                     client key and certificate (label "client")
#                                 plus the CA certificate (label "ca")
#   keydb-ca-only.p12             the CA certificate alone (label "ca")
#   keydb-other-ca.p12            the unrelated CA alone (label "other-ca")
#   keydb.pw                      the password of all three PKCS#12 files
# Private keys and the password file are mode 0600.
set -euo pipefail

usage() { echo "usage: $0 DIR [--days N] [--rsa BITS | --ec]" >&2; exit 2; }
[ $# -ge 1 ] || usage
out=$1; shift
days=3650
keyalg=(-newkey rsa:2048)
while [ $# -gt 0 ]; do
  case $1 in
    --days) [ $# -ge 2 ] || usage; days=$2; shift 2 ;;
    --rsa) [ $# -ge 2 ] || usage; keyalg=(-newkey "rsa:$2"); shift 2 ;;
    --ec) keyalg=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1); shift ;;
    *) usage ;;
  esac
done
[[ $days =~ ^[0-9]+$ ]] || { echo "bad --days: $days" >&2; exit 2; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

umask 077
mkdir -p -- "$out"
out=$(cd -- "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# openssl must never prompt: no terminal input, every answer given here.
ossl() { openssl "$@" </dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }; }

# A minimal request config, so that the system openssl.cnf adds nothing.
cat >"$work/req.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
EOF

cat >"$work/ca.ext" <<'EOF'
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
{ cat "$work/req.cnf"; echo "[ca_ext]"; cat "$work/ca.ext"; } >"$work/ca.cnf"
cat >"$work/server.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
authorityKeyIdentifier = keyid
EOF
cat >"$work/wrong-host.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
authorityKeyIdentifier = keyid
EOF
cat >"$work/client.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
EOF

make_ca() { # name subject
  ossl req -config "$work/ca.cnf" -extensions ca_ext -x509 "${keyalg[@]}" -nodes \
    -days "$days" -subj "$2" -keyout "$out/$1.key" -out "$out/$1.pem"
}
make_leaf() { # name subject extfile
  ossl req -config "$work/req.cnf" -new "${keyalg[@]}" -nodes -subj "$2" \
    -keyout "$out/$1.key" -out "$work/$1.csr"
  ossl x509 -req -in "$work/$1.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAcreateserial -CAserial "$work/ca.srl" -days "$days" -sha256 \
    -extfile "$3" -out "$out/$1.pem"
}

make_ca ca "/O=Didizuvo Tests/CN=Didizuvo Test CA"
make_ca other-ca "/O=Elsewhere/CN=Unrelated Test CA"
make_leaf server "/O=Didizuvo Tests/CN=localhost" "$work/server.ext"
make_leaf wrong-host "/O=Didizuvo Tests/CN=wrong.example" "$work/wrong-host.ext"
make_leaf client "/O=Didizuvo Tests/CN=Test Client" "$work/client.ext"

# The key database password: random, kept in a file and never on a command line.
ossl rand -hex 16 | tr -d '\n' >"$out/keydb.pw"
ossl pkcs12 -export -in "$out/client.pem" -inkey "$out/client.key" -name client \
  -certfile "$out/ca.pem" -caname ca -passout "file:$out/keydb.pw" -out "$out/keydb.p12"
ossl pkcs12 -export -nokeys -in "$out/ca.pem" -name ca -caname ca \
  -passout "file:$out/keydb.pw" -out "$out/keydb-ca-only.p12"
ossl pkcs12 -export -nokeys -in "$out/other-ca.pem" -name other-ca -caname other-ca \
  -passout "file:$out/keydb.pw" -out "$out/keydb-other-ca.p12"

# Certificates are public; keys, key databases and the password stay private.
chmod 0644 "$out"/*.pem
chmod 0600 "$out"/*.key "$out"/*.p12 "$out/keydb.pw"
ossl verify -CAfile "$out/ca.pem" "$out/server.pem" "$out/client.pem" "$out/wrong-host.pem" >/dev/null
