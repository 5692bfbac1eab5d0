# Sourced by setup.sh and test.sh: installs the Debian packages named that are
# missing (with apt-get; sudo when not root), and keeps the system services of
# those it installs from running (the tests start their own peers on loopback).
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    for p in nginx tinyproxy postgresql; do
      if printf '%s\n' "${missing[@]}" | grep -qx "$p"; then
        $sudo systemctl disable --now "$p" >/dev/null 2>&1 || true
      fi
    done
  fi
}
