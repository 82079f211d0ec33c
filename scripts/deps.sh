#!/usr/bin/env bash
# Installs the Debian packages Ostrin needs to build and test, when they are
# missing. Sourced by ./run and ./test; does nothing when all are there.
ostrin_packages_build=(cmake ninja-build g++ qt6-base-dev libgl-dev nlohmann-json3-dev llvm-14-dev
                       libssl-dev libtinyxml2-dev)
ostrin_packages_test=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xdotool xclip x11-utils
                      clang libclang-rt-14-dev
                      desktop-file-utils appstream man-db lintian dpkg-dev file
                      python3-jsonschema python3-pefile llvm-14
                      osslsigncode sbsigntool openssl
                      curl gpgv xz-utils debian-archive-keyring
                      mono-utils mono-mcs)

ostrin_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
