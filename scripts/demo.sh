#!/usr/bin/env bash
# Demo: sign a piece of evidence with a fresh key, record it in a sample log of a few
# thousand entries, serve that log on a loopback port and verify the evidence, then a
# tampered copy of it. Needs python3 and openssl; no network beyond 127.0.0.1.
#
#   scripts/demo.sh [path/to/tavrel-verify-eat [path/to/tavrel-eat-canonical]]
#
# Without the second argument tavrel-eat-canonical is looked for where the build puts
# it (../tavrel-eat-canonical/ from the verifier), then beside the verifier (an
# installed copy), then on PATH.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$repo/build/cmd/tavrel-verify-eat/tavrel-verify-eat}"
logservice="$repo/sample/logservice.py"

if [[ ! -x "$program" ]]; then
  echo "demo: $program is not built (cmake -S . -B build -G Ninja && cmake --build build)" >&2
  exit 2
fi
if [[ $# -ge 2 ]]; then
  canonical="$2"
elif [[ -x "$(dirname "$program")/../tavrel-eat-canonical/tavrel-eat-canonical" ]]; then
  canonical="$(dirname "$program")/../tavrel-eat-canonical/tavrel-eat-canonical"
elif [[ -x "$(dirname "$program")/tavrel-eat-canonical" ]]; then
  canonical="$(dirname "$program")/tavrel-eat-canonical"
else
  canonical="$(command -v tavrel-eat-canonical || true)"
fi
if [[ -z "$canonical" || ! -x "$canonical" ]]; then
  echo "demo: tavrel-eat-canonical not found (give its path as the second argument)" >&2
  exit 2
fi
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
canonical="$(cd "$(dirname "$canonical")" && pwd)/$(basename "$canonical")"

work="$(mktemp -d)"
service_pid=""
cleanup() {
  cd /
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "A fresh Ed25519 key pair (kept in a temporary directory only)"
openssl genpkey -algorithm ed25519 -out "$work/hub.key"
# The raw public key is the last 32 bytes of its DER SubjectPublicKeyInfo.
pubkey="$(openssl pkey -in "$work/hub.key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')"
key_id="$(printf '%s' "$pubkey" | cut -c1-16)"
echo "public key: $pubkey"

step "Evidence with a fresh nonce, signed over its raw bytes"
nonce="demo-$(openssl rand -hex 12)"
cat > "$work/eat.json" <<EOF
{
  "nonce": "$nonce",
  "iat": $(date +%s),
  "ueid": "AQIDBAUGBwgJ",
  "measurements": {"bootloader": "sha256:9f2c", "kernel": "sha256:41d0"}
}
EOF
cat "$work/eat.json"
openssl pkeyutl -sign -rawin -inkey "$work/hub.key" -in "$work/eat.json" -out "$work/eat.sig"
signature="$(base64 -w0 < "$work/eat.sig")"
echo "signature: $signature"

step "Evidence that carries its own signature, made over its canonical form"
nonce2="demo-$(openssl rand -hex 12)"
printf '{ "ueid": "AQIDBAUGBwgJ", "nonce": "%s", "iat": %s }\n' "$nonce2" "$(date +%s)" > "$work/unsigned.json"
cat "$work/unsigned.json"
echo "\$ tavrel-eat-canonical unsigned.json    # the bytes to sign:"
"$canonical" "$work/unsigned.json" > "$work/canonical.bin"
cat "$work/canonical.bin"; echo
openssl pkeyutl -sign -rawin -inkey "$work/hub.key" -in "$work/canonical.bin" -out "$work/canonical.sig"
# The signature goes into the document; the canonical form leaves it out again.
sed "s|^{|{ \"signature\": \"$(base64 -w0 < "$work/canonical.sig")\",|" "$work/unsigned.json" > "$work/self-signed.json"
cat "$work/self-signed.json"

step "A sample log of 2500 entries, then the entries for both pieces of evidence"
python3 "$logservice" generate --log "$work/log.jsonl" --count 2500
python3 "$logservice" add --log "$work/log.jsonl" --evidence "$work/eat.json" \
  --signature "$signature" --public-key-id "$key_id"
python3 "$logservice" add --log "$work/log.jsonl" --evidence "$work/self-signed.json" \
  --signature "" --public-key-id "$key_id"

step "The log service on a free loopback port"
python3 "$logservice" serve --log "$work/log.jsonl" --port 0 --port-file "$work/port" &
service_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/port" ]] && break
  sleep 0.1
done
[[ -s "$work/port" ]] || { echo "demo: the log service did not start" >&2; exit 2; }
base="http://127.0.0.1:$(cat "$work/port")"

step "Verify (three pages of the listing are read to reach the entry)"
cd "$work"
echo "\$ tavrel-verify-eat -v -log $base -pubkey $pubkey eat.json"
"$program" -v -log "$base" -pubkey "$pubkey" eat.json
echo "exit status: $?"

step "Verify a tampered copy (one byte changed): FAIL, exit status 1 expected"
sed 's/AQIDBAUGBwgJ/AQIDBAUGBwgK/' eat.json > tampered.json
echo "\$ tavrel-verify-eat -v -log $base -pubkey $pubkey tampered.json"
status=0
"$program" -v -log "$base" -pubkey "$pubkey" tampered.json || status=$?
echo "exit status: $status"
if [[ "$status" -ne 1 ]]; then
  echo "demo: expected exit status 1 for the tampered copy" >&2
  exit 1
fi

step "Verify the evidence signed over its canonical form (the log entry carries no signature)"
echo "\$ tavrel-verify-eat -log $base -pubkey $pubkey self-signed.json"
"$program" -log "$base" -pubkey "$pubkey" self-signed.json
echo "exit status: $?"

step "Stop the log service"
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""
echo "done"
