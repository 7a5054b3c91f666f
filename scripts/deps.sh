# Debian packages the build, the tests and the benchmarks need. Sourced.
QV_PACKAGES="cmake g++ ninja-build pkg-config binutils libgtest-dev libgmock-dev googletest libbenchmark-dev libusb-1.0-0-dev umockdev libumockdev-dev"

qv_install_deps() {
  local missing=""
  for p in $QV_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || true
    apt-get install -y -q --no-install-recommends $missing
  else
    echo "missing packages; run as root:"
    echo "  apt-get install -y$missing"
    exit 1
  fi
}
