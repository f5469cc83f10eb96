# vandrel: shell helpers shared by the build and test scripts. Source it; do not run it.

# Installs the Debian packages named that are not installed yet (apt-get update first, once).
need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  if [ -z "${VANDREL_APT_UPDATED:-}" ]; then
    "${sudo[@]}" apt-get update -qq
    export VANDREL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The project's version, from `project(vandrel VERSION …)` in CMakeLists.txt.
project_version() {
  sed -n 's/^project(vandrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Makes the Russian UTF-8 locale where the system does not know it yet (needs `locales`):
# wine takes its ANSI code page 1251 from it, and the host's error words are checked in it.
need_russian_locale() {
  locale -a | grep -qix 'ru_RU.utf8' || localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
}

# Adds a foreign architecture to dpkg (e.g. i386, for 32-bit wine) and reads its package
# lists, unless dpkg has it already.
need_architecture() {
  local arch=$1 sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  [ "$(dpkg --print-architecture)" = "$arch" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  echo "Adding the $arch architecture"
  "${sudo[@]}" dpkg --add-architecture "$arch"
  # A new architecture's package lists are not there yet, whether or not apt-get update ran.
  "${sudo[@]}" apt-get update -qq
  export VANDREL_APT_UPDATED=1
}

# Builds GoogleTest for arm64 from Debian's sources (libgtest-dev ships them in
# /usr/src/googletest) into build/arm64-googletest/installed, where the arm64 preset looks.
build_arm64_googletest() {
  local dir=build/arm64-googletest
  [ -f "$dir/installed/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  cmake -S /usr/src/googletest -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$PWD/$dir/installed" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  cmake --install "$dir" >/dev/null
}

# Writes to FILE what any build must make of samples/invoice.xml: iconv's Windows-1251 after
# the two line-1 rules (the byte-order mark goes, the declaration names windows-1251), with
# CR LF line ends.
sample_expected() {
  sed '1s/^\xEF\xBB\xBF//; 1s/encoding="UTF-8"/encoding="windows-1251"/' samples/invoice.xml |
    iconv -f UTF-8 -t WINDOWS-1251 | sed 's/$/\r/' >"$1"
}

# Converts samples/invoice.xml with COMMAND... (the program, or an emulator and the program)
# and fails unless the bytes are those of sample_expected. WHAT names the program.
converts_sample() {
  local what=$1 work
  shift
  work=$(mktemp -d)
  sample_expected "$work/expected.xml"
  if ! "$@" samples/invoice.xml "$work/out.xml" || ! cmp "$work/out.xml" "$work/expected.xml"; then
    rm -rf "$work"
    echo "FAILED: $what converts the sample wrongly"
    return 1
  fi
  rm -rf "$work"
  echo "$what converts the sample to the same bytes as the amd64 build"
}

# The Windows program of the cross-build PRESET (mingw-w64 TRIPLET), and the .zip of KIND
# (win64 or win32): a GUI program needing no DLL beyond the system's, the wine checks against
# the native build's bytes under a Windows-1251 and a non-1251 host, and the program from
# the .zip converting the sample.
#
# The wine loader is VANDREL_WINE (default wine); VANDREL_WINE_QUICK=1 runs the short wine
# checks only (check_exe.py --quick).
check_windows_program() {
  local preset=$1 triplet=$2 kind=$3 headers unexpected loader=${VANDREL_WINE:-wine}
  local quick=()
  [ "${VANDREL_WINE_QUICK:-0}" != 1 ] || quick=(--quick)
  # Wine makes the ANSI code page 1251 only for a Russian locale that the system knows.
  need_russian_locale
  cmake --preset dev
  cmake --build --preset dev -j "$(nproc)" --target vandrel
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"

  headers=$("$triplet-objdump" -p "build/$preset/vandrel.exe")
  grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "vandrel.exe: not a GUI program"; return 1; }
  unexpected=$(grep 'DLL Name:' <<<"$headers" | grep -viE 'kernel32|user32|msvcrt' || true)
  [ -z "$unexpected" ] || { echo "vandrel.exe needs more than the system's DLLs: $unexpected"; return 1; }

  python3 tests/wine/check_exe.py --exe-dir "build/$preset" --posix build/dev/vandrel \
    --work "build/$preset/wine-checks" --wine "$loader" "${quick[@]}"

  # Unpacked as a user would, run in the prefix the checks set up.
  local version zip unpacked
  version=$(project_version)
  bash tools/package.sh "$kind"
  zip=build/packages/vandrel-$version-$kind.zip
  unpacked=build/$preset/from-zip
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  WINEPREFIX=$PWD/build/$preset/wine-checks/prefix WINEDEBUG=-all LC_ALL=ru_RU.UTF-8 \
    WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY='' \
    converts_sample "vandrel.exe from $zip under wine" \
    timeout 300 "$loader" "$unpacked/vandrel-$version-$kind/vandrel.exe"
  WINEPREFIX=$PWD/build/$preset/wine-checks/prefix timeout 60 wineserver -k || true
}

# Makes sure 32-bit x86 programs (32-bit wine) run. Some virtual machines run none; qemu-user
# then runs them through binfmt_misc, registered here, and each start of a program takes
# the better part of a minute: VANDREL_I386_EMULATED=1 then says so.
need_i386_programs() {
  local loader=/usr/lib/wine/wine
  export VANDREL_I386_EMULATED=0
  if ! "$loader" --version >/dev/null 2>&1; then
    need_packages qemu-user
    echo "this machine runs no 32-bit x86 programs: registering qemu-i386 for them"
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
      >/proc/sys/fs/binfmt_misc/register
    "$loader" --version >/dev/null || { echo "32-bit programs do not run even under qemu-i386"; return 1; }
  fi
  if grep -qsx 'interpreter .*qemu-i386' /proc/sys/fs/binfmt_misc/*; then
    VANDREL_I386_EMULATED=1
  fi
}
