# Sourced by the scripts: installs the Debian packages a step needs when they
# are missing (with sudo when not root).  Safe to run again.
#
#   install_missing PACKAGE...

# What a release build of the agents needs.
build_packages=(g++ cmake make python3 locales zlib1g-dev libsqlite3-dev libssl-dev libacl1 libattr1 libuuid1)

# ensure_locales "NAME CHARSET"...: generates the locales (as /etc/locale.gen
# names them, e.g. "de_DE.UTF-8 UTF-8") that the C library cannot load yet,
# once, with locale-gen of the locales package.  Safe to run again.
ensure_locales() {
  local entry missing=() sudo=""
  for entry in "$@"; do
    python3 -c 'import locale, sys; locale.setlocale(locale.LC_ALL, sys.argv[1])' "${entry%% *}" 2>/dev/null ||
      missing+=("$entry")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Generating locales: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for entry in "${missing[@]}"; do
    # Enable the line when it is there, commented out; add it when it is not.
    $sudo sed -i "s/^#[[:space:]]*${entry}\$/${entry}/" /etc/locale.gen
    grep -qx "$entry" /etc/locale.gen || echo "$entry" | $sudo tee -a /etc/locale.gen >/dev/null
  done
  $sudo locale-gen >/dev/null
}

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
