# Sourced by the scripts: installs the Debian packages a step needs when they
# are missing (with sudo when not root).  Safe to run again.
#
#   install_missing PACKAGE...

# What a release build of the agents needs.
build_packages=(g++ cmake make python3 locales zlib1g-dev libsqlite3-dev libssl-dev libacl1 libattr1 libuuid1)

install_missing() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
