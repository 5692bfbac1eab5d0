#!/usr/bin/env bash
# The canonical form of a large evidence, whole processes timed by hyperfine:
#
#   1. tavrel-eat-canonical against node (JSON.parse, then JSON.stringify with
#      sorted keys: bench/canonical_node.js) on the same generated evidence;
#   2. a whole verifier run over that evidence, signed over its canonical form
#      (hashing, the raw-bytes check that fails, the canonical check that
#      passes), against sha256sum of the same file;
#   3. the peak memory of both programs (GNU time), against the file's size.
#
#   bench/canonical_bench.sh [build-dir] [megabytes] [records|dense]
#                                                   (defaults: build, 100, records)
#
# "records" is make_evidence.py's list of records; "dense" its denser list of
# short records (--dense). Needs python3, node, openssl, hyperfine and GNU time
# (Debian packages: python3, nodejs, openssl, hyperfine, time). The log service
# of run 2 is python3's http.server on 127.0.0.1, serving one page.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
megabytes="${2:-100}"
kind="${3:-records}"
case "$kind" in
  records) dense=() ;;
  dense) dense=(--dense) ;;
  *) echo "canonical_bench: the kind of document is records or dense, not $kind" >&2; exit 2 ;;
esac
runs="${RUNS:-5}"
canonical="$build/cmd/tavrel-eat-canonical/tavrel-eat-canonical"
verifier="$build/cmd/tavrel-verify-eat/tavrel-verify-eat"
maker="$build/bench/make_bench_log"
for f in "$canonical" "$verifier" "$maker"; do
  [[ -x "$f" ]] || { echo "canonical_bench: $f is not built" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "canonical_bench: GNU time (/usr/bin/time) not found" >&2; exit 2; }
for tool in python3 node openssl hyperfine; do
  command -v "$tool" > /dev/null || { echo "canonical_bench: $tool not found" >&2; exit 2; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

nonce="bench-canonical-nonce"
python3 "$repo/bench/make_evidence.py" "$work/eat.json" --megabytes "$megabytes" --nonce "$nonce" "${dense[@]}"
bytes=$(stat -c %s "$work/eat.json")

# The two programs must agree on the bytes, up to the order of keys that
# differ in UTF-16 and UTF-8 order (none in this evidence).
"$canonical" "$work/eat.json" > "$work/ours.json"
node "$repo/bench/canonical_node.js" "$work/eat.json" > "$work/node.json"
echo "canonical form: $(stat -c %s "$work/ours.json") bytes; node's output has $(stat -c %s "$work/node.json") bytes"

hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/canonical.json" \
  "$canonical $work/eat.json" "node $repo/bench/canonical_node.js $work/eat.json" > /dev/null

# Run 2: a key, the canonical form signed, a one-page log listing the nonce.
openssl genpkey -algorithm ed25519 -out "$work/hub.key"
pubkey="$(openssl pkey -in "$work/hub.key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')"
openssl pkeyutl -sign -rawin -inkey "$work/hub.key" -in "$work/ours.json" -out "$work/canonical.sig"
mkdir -p "$work/www/api/v1/transparency" "$work/pages"
"$maker" "$work/pages" 1 1000 "$nonce" "$(base64 -w0 < "$work/canonical.sig")" "${pubkey:0:16}"
# http.server answers by path alone: the page is the file .../transparency/log.
mv "$work/pages/after-0.json" "$work/www/api/v1/transparency/log"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" > /dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
  sleep 0.1
done
run=("$verifier" -log "http://127.0.0.1:$port" -pubkey "$pubkey" "$work/eat.json")
if ! "${run[@]}" > "$work/report.txt" 2>&1; then
  echo "canonical_bench: the verifier did not verify:" >&2
  cat "$work/report.txt" >&2
  exit 1
fi
grep -i "canonical" "$work/report.txt" | head -3 || true
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/verify.json" \
  "${run[*]}" "sha256sum $work/eat.json" > /dev/null

# Peak resident memory, in KiB.
/usr/bin/time -f %M -o "$work/canonical.rss" "$canonical" "$work/eat.json" > /dev/null
/usr/bin/time -f %M -o "$work/verify.rss" "${run[@]}" > /dev/null

python3 - "$bytes" "$work/canonical.json" "$work/verify.json" "$work/canonical.rss" "$work/verify.rss" "$kind" <<'EOF'
import json, sys
size = int(sys.argv[1])
rss = [int(open(p).read().split()[-1]) * 1024 for p in sys.argv[4:6]]
def times(path):
    return [(r["mean"], r["stddev"]) for r in json.load(open(path))["results"]]
(ours, ours_sd), (node, node_sd) = times(sys.argv[2])
(ver, ver_sd), (sha, sha_sd) = times(sys.argv[3])
mb = size / 1e6
print(f"\nevidence ({sys.argv[6]}): {mb:.1f} MB")
print("| run | mean time | rate | ratio |")
print("|---|---:|---:|---:|")
print(f"| tavrel-eat-canonical | {ours:.3f} ± {ours_sd:.3f} s | {mb / ours:.0f} MB/s | {node / ours:.1f} x node |")
print(f"| node JSON.parse + sorted JSON.stringify | {node:.3f} ± {node_sd:.3f} s | {mb / node:.0f} MB/s | 1 |")
print(f"| verifier, canonical signature | {ver:.3f} ± {ver_sd:.3f} s | {mb / ver:.0f} MB/s | {ver / sha:.1f} x sha256sum |")
print(f"| sha256sum | {sha:.3f} ± {sha_sd:.3f} s | {mb / sha:.0f} MB/s | 1 |")
print(f"\npeak memory: tavrel-eat-canonical {rss[0] / 1e6:.0f} MB ({rss[0] / size:.2f} x the file), "
      f"verifier {rss[1] / 1e6:.0f} MB ({rss[1] / size:.2f} x the file)")
EOF
