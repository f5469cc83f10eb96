#!/usr/bin/env bash
# vandrel: makes the release packages into build/packages/. Usage:
#
#   tools/package.sh [PACKAGE...]     all five when none is named
#
#   deb        vandrel_<version>_amd64.deb (the build machine's architecture)
#   deb-arm64  vandrel_<version>_arm64.deb, cross-built for Linux arm64
#   rpm        vandrel-<version>-1.x86_64.rpm
#   win64      vandrel-<version>-win64.zip (the mingw preset)
#   win32      vandrel-<version>-win32.zip (the mingw32 preset)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(deb deb-arm64 rpm win64 win32)
need_packages_for build packages

out=build/packages
mkdir -p "$out"

# A Release build in DIR with Debian's hardening flags (for the architecture in
# DEB_HOST_ARCH, when set), then cpack with GENERATOR; the rest are cmake's arguments.
hardened_package() {
  local dir=$1 generator=$2
  shift 2
  DEB_BUILD_MAINT_OPTIONS=hardening=+all
  export DEB_BUILD_MAINT_OPTIONS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@"
  cmake --build "$dir" -j "$(nproc)"
  (cd "$dir" && cpack -G "$generator")
}

# The Windows program of PRESET, built in the preset's own folder (which the wine checks
# use too), as a .zip.
windows_zip() {
  local preset=$1
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  (cd "build/$preset" && rm -rf packages && cpack -G ZIP)
  cp "build/$preset"/packages/*.zip "$out"/
}

for package in "${packages[@]}"; do
  case $package in
    deb)
      hardened_package build/package-deb DEB -DVANDREL_DEBIAN_PACKAGE=ON
      cp build/package-deb/packages/*.deb "$out"/
      ;;
    deb-arm64)
      # dpkg-shlibdeps names the dependencies from Debian's own arm64 libraries.
      need_packages_for arm64
      # dpkg-buildflags and dpkg-shlibdeps then speak of arm64.
      DEB_HOST_ARCH=arm64 hardened_package build/package-deb-arm64 DEB \
        -DVANDREL_DEBIAN_PACKAGE=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
      cp build/package-deb-arm64/packages/*.deb "$out"/
      ;;
    rpm)
      # rpmbuild keeps a database in ~/.rpmdb: a folder of the build's instead.
      HOME=$PWD/build/package-rpm/home hardened_package build/package-rpm RPM \
        -DVANDREL_RPM_PACKAGE=ON
      cp build/package-rpm/packages/*.rpm "$out"/
      ;;
    win64)
      need_packages_for win64
      windows_zip mingw
      ;;
    win32)
      need_packages_for win32
      windows_zip mingw32
      ;;
    *)
      echo "package.sh: no package '$package' (deb, deb-arm64, rpm, win64, win32)" >&2
      exit 2
      ;;
  esac
done

ls -l "$out"
