#!/usr/bin/env bash
# Builds the Debian package in a temporary directory (a Release build, then
# cpack -G DEB) and inspects it: control fields, declared dependencies, files,
# manual pages. With --install, or when run as root with CI=true, it then
# installs the package on this machine, runs the installed programs, their
# manual pages and the demo, and removes the package again, checking that its
# files are gone.
#
#   tests/package/test_deb.sh [--install]
#
# Debian packages it needs: cmake, g++, ninja-build (else make), pkgconf,
# libcurl4-openssl-dev, libssl-dev, zlib1g-dev, libpq-dev (the build), dpkg-dev and file
# (cpack's dependency list); for the install run also apt, man-db, python3 and
# openssl. In the install run missing ones are installed with apt-get.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
package=tavrel-verify-eat

install=0
if [[ "${CI:-}" == true && "$(id -u)" -eq 0 ]]; then install=1; fi
for arg in "$@"; do
  case "$arg" in
    --install) install=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "test_deb: unknown argument $arg (usage: test_deb.sh [--install])" >&2; exit 2 ;;
  esac
done

sudo=""
if [[ "$(id -u)" -ne 0 ]]; then sudo="sudo"; fi

step() { printf '\n== %s\n' "$*"; }
fail() { echo "test_deb: FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
installed_here=0
cleanup() {
  local status=$?
  cd /
  if [[ "$installed_here" -eq 1 ]] && dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "test_deb: removing the package installed by this run" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq "$package" >/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step "Tools"
# command -> Debian package
declare -A tools=([cmake]=cmake [c++]=g++ [pkg-config]=pkgconf [dpkg-deb]=dpkg [dpkg-shlibdeps]=dpkg-dev [file]=file)
if ((install)); then tools+=([apt-get]=apt [man]=man-db [python3]=python3 [openssl]=openssl); fi
missing=()
for tool in "${!tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("${tools[$tool]}")
done
for p in libcurl4-openssl-dev libssl-dev zlib1g-dev libpq-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((install)); then
    echo "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "test_deb: missing Debian packages: ${missing[*]} (apt-get install them, or run with --install)" >&2
    exit 2
  fi
fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
echo "all there"

step "Release build in a temporary directory"
# Quiet unless something fails; then the tool's own output tells why.
quietly() {
  local status=0
  "$@" >"$work/step.log" 2>&1 || status=$?
  if ((status)); then tail -n 40 "$work/step.log" >&2; fail "$* ended with status $status"; fi
}
quietly cmake -S "$repo" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DTVE_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr
quietly cmake --build "$work/build"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")"
[[ -n "$version" ]] || fail "no project version in the build's cache"
echo "version $version"

step "cpack -G DEB"
(cd "$work/build" && quietly cpack -G DEB -B "$work/pkg")
debs=("$work"/pkg/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected one .deb in the package directory, found: ${debs[*]}"
deb="${debs[0]}"
echo "$(basename "$deb")"

step "Control fields (dpkg-deb -I)"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == "$package" ]] || fail "Package is $(field Package)"
[[ "$(field Version)" == "$version"-* ]] || fail "Version $(field Version) does not start with the project's $version"
depends="$(field Depends)"
# The package names of Depends, one a line, without versions.
depends_names="$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')"
for lib in libc6 libcurl4 libssl3 zlib1g libpq5 libstdc++6; do
  grep -Fxq "$lib" <<<"$depends_names" || fail "Depends does not name $lib: $depends"
done
echo "Depends names libcurl4, libssl3, zlib1g, libpq5, libc6 and libstdc++6"

step "Files (dpkg-deb -c)"
dpkg-deb -c "$deb"
listing="$(dpkg-deb -c "$deb")"
expect_file() {  # path mode
  grep -qE "^$2 root/root +[0-9]+ .* \./${1#/}\$" <<<"$listing" || fail "the package lacks $1 with mode $2"
}
expect_file /usr/bin/tavrel-verify-eat -rwxr-xr-x
expect_file /usr/bin/tavrel-eat-canonical -rwxr-xr-x
expect_file /usr/bin/tavrel-verify-eat-batch -rwxr-xr-x
expect_file /usr/bin/tavrel-log-mirror -rwxr-xr-x
expect_file /usr/share/man/man1/tavrel-verify-eat.1.gz -rw-r--r--
expect_file /usr/share/man/man1/tavrel-verify-eat-batch.1.gz -rw-r--r--
expect_file /usr/share/man/man1/tavrel-eat-canonical.1.gz -rw-r--r--
expect_file /usr/share/man/man1/tavrel-log-mirror.1.gz -rw-r--r--
expect_file /usr/share/tavrel-verify-eat/logservice.py -rwxr-xr-x
echo "programs, manual pages and the sample log service are there"

step "Manual pages in the package"
mkdir "$work/extract"
dpkg-deb -x "$deb" "$work/extract"
for page in tavrel-verify-eat tavrel-verify-eat-batch tavrel-eat-canonical tavrel-log-mirror; do
  gz="$work/extract/usr/share/man/man1/$page.1.gz"
  if gzip -dc "$gz" | grep -n '@[A-Za-z_]*@'; then fail "$page.1 has placeholders left"; fi
  gzip -dc "$gz" | grep -q "^\.TH .*\"tavrel-verify-eat $version\"" || fail "$page.1 does not carry version $version"
  if gzip -dc "$gz" | grep -q 'logservice\.py$' && ! gzip -dc "$gz" | grep -qx '\.I /usr/share/tavrel\\-verify\\-eat/logservice\.py'; then
    fail "$page.1 names the sample service elsewhere than /usr/share"
  fi
  if command -v man >/dev/null; then
    # Clean in an ASCII locale too, where the output device has no "…".
    for locale in C C.UTF-8; do
      warnings="$(LANG=$locale LC_ALL=$locale man --warnings -l "$gz" 2>&1 >/dev/null)"
      [[ -z "$warnings" ]] || fail "man --warnings on $page.1 (LANG=$locale): $warnings"
    done
  fi
done
echo "version filled in$(command -v man >/dev/null && echo ', no warnings from man')"

if ((!install)); then
  echo
  echo "test_deb: package built and inspected; not installed (run as root with CI=true, or with --install)"
  exit 0
fi

step "apt-get install the package"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  fail "$package is already installed here; remove it first (this test removes what it installs)"
fi
for f in /usr/bin/tavrel-verify-eat /usr/bin/tavrel-verify-eat-batch /usr/bin/tavrel-eat-canonical /usr/bin/tavrel-log-mirror; do
  [[ ! -e "$f" ]] || fail "$f exists but belongs to no package; move it away first"
done
# apt reads the file as its own unprivileged user.
chmod 755 "$work" "$work/pkg"
chmod 644 "$deb"
installed_here=1
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb"
dpkg-query -W -f='${Status} ${Version}\n' "$package"
mapfile -t owned < <(dpkg -L "$package")

step "The installed tavrel-verify-eat -h"
[[ "$(command -v tavrel-verify-eat)" == /usr/bin/tavrel-verify-eat ]] || fail "tavrel-verify-eat is not /usr/bin/tavrel-verify-eat on PATH"
status=0
tavrel-verify-eat -h >"$work/help.out" 2>"$work/help.err" || status=$?
cat "$work/help.err"
[[ "$status" -eq 0 ]] || fail "-h ended with status $status"
[[ ! -s "$work/help.out" ]] || fail "-h wrote to standard output"
[[ "$(head -n1 "$work/help.err")" == "Usage of tavrel-verify-eat:" ]] || fail "-h: unexpected first line"
for opt in '-log string' '-pubkey string' '-pubkey-id string' '-v'; do
  grep -q "^  $opt" "$work/help.err" || fail "-h does not list $opt"
done
status=0
tavrel-verify-eat-batch -h 2>"$work/batch-help.err" || status=$?
[[ "$status" -eq 0 ]] || fail "tavrel-verify-eat-batch -h ended with status $status"
[[ "$(tail -n1 "$work/batch-help.err")" == "usage: tavrel-verify-eat-batch [options] <eat.json>..." ]] ||
  fail "tavrel-verify-eat-batch -h: unexpected last line"
[[ "$(tavrel-verify-eat-batch -version)" == "tavrel-verify-eat-batch $version" ]] ||
  fail "tavrel-verify-eat-batch -version does not give $version"
status=0
tavrel-eat-canonical -h 2>/dev/null || status=$?
[[ "$status" -eq 0 ]] || fail "tavrel-eat-canonical -h ended with status $status"
status=0
tavrel-log-mirror -h 2>/dev/null || status=$?
[[ "$status" -eq 0 ]] || fail "tavrel-log-mirror -h ended with status $status"

step "Manual pages (man -w)"
for page in tavrel-verify-eat tavrel-verify-eat-batch tavrel-eat-canonical tavrel-log-mirror; do
  where="$(man -w "$page")" || fail "man -w $page found nothing"
  echo "$where"
  [[ "$where" == /usr/share/man/man1/$page.1.gz ]] || fail "man -w $page gave $where"
  for locale in C C.UTF-8; do
    warnings="$(LANG=$locale LC_ALL=$locale MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)"
    [[ -z "$warnings" ]] || fail "man --warnings $page (LANG=$locale): $warnings"
  done
done

step "The demo against the installed binary"
demo_status=0
bash "$repo/scripts/demo.sh" /usr/bin/tavrel-verify-eat >"$work/demo.out" 2>&1 || demo_status=$?
cat "$work/demo.out"
[[ "$demo_status" -eq 0 ]] || fail "the demo ended with status $demo_status"
[[ "$(grep -c '^verify: OK$' "$work/demo.out")" -eq 2 ]] || fail "the demo did not verify twice"
grep -q '^verify: FAIL$' "$work/demo.out" || fail "the demo's tampered copy did not fail"
grep -q '^  signed over       : canonical-minus-sig$' "$work/demo.out" || fail "the demo's canonical evidence did not verify as canonical-minus-sig"

step "The installed binary's User-Agent carries version $version"
# A one-page log service on loopback that records the User-Agent it is sent.
cat >"$work/ua_server.py" <<'EOF'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "w") as f:
            f.write(self.headers.get("User-Agent", ""))
        body = b'{"entries":[],"last_id":0}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
server.timeout = 60  # gives up when no request comes
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.handle_request()
EOF
python3 "$work/ua_server.py" "$work/ua.port" "$work/ua.txt" &
ua_pid=$!
for _ in $(seq 100); do [[ -s "$work/ua.port" ]] && break; sleep 0.1; done
[[ -s "$work/ua.port" ]] || fail "the User-Agent server did not start"
printf '{"nonce":"package-test"}' >"$work/eat.json"
status=0
tavrel-verify-eat -log "http://127.0.0.1:$(cat "$work/ua.port")" "$work/eat.json" 2>"$work/ua.err" || status=$?
wait "$ua_pid" || true
cat "$work/ua.err"
[[ "$status" -eq 2 ]] || fail "a lookup without a match ended with status $status"
grep -q '^lookup transparency log: nonce package-test not found in transparency log$' "$work/ua.err" || fail "unexpected message"
[[ "$(cat "$work/ua.txt")" == "tavrel-verify-eat/$version" ]] || fail "User-Agent is $(cat "$work/ua.txt")"
echo "User-Agent: $(cat "$work/ua.txt")"

step "The installed sample log service"
python3 /usr/share/tavrel-verify-eat/logservice.py --help >"$work/logservice.help" || fail "logservice.py --help failed"
head -n 1 "$work/logservice.help"

step "apt-get remove the package"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq "$package"
installed_here=0
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  fail "$package is still installed"
fi
left=()
for path in "${owned[@]}"; do
  case "$path" in
    /usr/bin/*|/usr/share/man/man1/tavrel-*|/usr/share/doc/$package*|/usr/share/$package*)
      [[ ! -e "$path" ]] || left+=("$path") ;;
  esac
done
((${#left[@]} == 0)) || fail "left behind after removal: ${left[*]}"
hash -r
if command -v tavrel-verify-eat >/dev/null; then fail "tavrel-verify-eat is still on PATH"; fi
if man -w tavrel-verify-eat >/dev/null 2>&1; then fail "man still finds tavrel-verify-eat"; fi
echo "all ${#owned[@]} paths of the package checked; its files and folders are gone"

echo
echo "test_deb: package built, installed, run and removed"
