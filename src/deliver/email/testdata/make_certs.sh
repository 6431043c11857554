#!/bin/sh
# Makes test certificates in folder $1: a CA (ca.pem), a server certificate
# it signs for localhost, 127.0.0.1 and 127.0.0.2 (server.pem, server.key),
# one it signs for another name only (other.pem, other.key), and an unrelated
# CA (stranger.pem).
set -eu
cd "$1"
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=orvel-test-ca -keyout ca.key -out ca.pem
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=stranger-ca -keyout stranger.key -out stranger.pem
leaf() {
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem"
}
leaf server "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
leaf other "DNS:other.example"
