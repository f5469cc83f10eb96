#!/usr/bin/env bash
# vandrel: makes the release packages into build/packages/: the Debian package
# vandrel_<version>_amd64.deb and, where the mingw preset exists, the Windows
# vandrel-<version>-win64.zip. Usage: tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh
need_packages cmake g++ make dpkg-dev file

out=build/packages
mkdir -p "$out"

# Debian: a Release build with Debian's hardening flags, installed in Debian's layout.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/package-deb -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF \
  -DVANDREL_DEBIAN_PACKAGE=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build build/package-deb -j "$(nproc)"
(cd build/package-deb && cpack -G DEB)
cp build/package-deb/packages/*.deb "$out"/

# Windows: the cross build of the mingw preset, in a folder of its own.
if cmake --list-presets 2>/dev/null | grep -q '"mingw"'; then
  need_packages g++-mingw-w64-x86-64
  cmake --preset mingw -B build/package-win -DCMAKE_BUILD_TYPE=Release -DVANDREL_BUILD_TESTS=OFF
  cmake --build build/package-win -j "$(nproc)"
  (cd build/package-win && cpack -G ZIP)
  cp build/package-win/packages/*.zip "$out"/
else
  echo "package.sh: no mingw preset in CMakePresets.json yet: the Windows .zip is not made"
fi

ls -l "$out"
