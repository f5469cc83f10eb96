# vandrel: shell helpers shared by the build and test scripts. Source it; do not run it.

VANDREL_PACKAGE_LIST=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/debian-packages.txt

# Installs the Debian packages named that are not installed yet, with one apt-get install
# (apt-get update first, once). A package NAME:ARCH of an architecture that dpkg does not
# have yet adds it first, and its package lists are read.
need_packages() {
  local missing=() new_architectures=() package architecture
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  for package in "${missing[@]}"; do
    [[ "$package" == *:* ]] || continue
    architecture=${package#*:}
    [ "$(dpkg --print-architecture)" = "$architecture" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$architecture" && continue
    echo "Adding the $architecture architecture"
    "${sudo[@]}" dpkg --add-architecture "$architecture"
    new_architectures+=("$architecture")
  done
  echo "Installing: ${missing[*]}"
  # Another apt's lock is waited for; a download that broke off is tried again; dpkg skips
  # its fsync calls, which cost a new machine minutes.
  local options=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3
    -o Dpkg::Options::=--force-unsafe-io)
  # A new architecture's package lists are not there yet, whether or not apt-get update ran.
  if [ -z "${VANDREL_APT_UPDATED:-}" ] || [ ${#new_architectures[@]} -gt 0 ]; then
    "${sudo[@]}" apt-get "${options[@]}" update -qq
    export VANDREL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${options[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# Installs the packages of the GROUPs named in tools/debian-packages.txt.
need_packages_for() {
  # shellcheck disable=SC2046  # one word a package
  need_packages $(awk -v groups=" $* " '!/^#/ && NF >= 2 && index(groups, " " $1 " ") { print $2 }' \
    "$VANDREL_PACKAGE_LIST" | sort -u)
}

# The groups of tools/debian-packages.txt that tools/test.sh installs here: all but the
# 32-bit wine's where this machine runs no 32-bit x86 programs.
package_groups() {
  local groups
  groups=$(awk '!/^#/ && NF >= 2 { print $1 }' "$VANDREL_PACKAGE_LIST" | sort -u)
  i386_runs_natively || groups=$(grep -vx wine32 <<<"$groups")
  echo $groups
}

# Whether this machine runs 32-bit x86 programs itself (a 64-bit kernel with IA-32 emulation,
# or a 32-bit one), not through an emulator named in binfmt_misc: a 32-bit program of 128
# bytes that only exits with status 42 is started. VANDREL_I386_NATIVE=0 takes the machine
# for one that runs none, so that what such a machine checks can be tried on any.
i386_runs_natively() {
  [ "${VANDREL_I386_NATIVE:-}" != 0 ] || return 1
  grep -qs '^interpreter .*qemu-i386' /proc/sys/fs/binfmt_misc/* && return 1
  local probe=build/i386-probe status=0
  mkdir -p build
  # The ELF header; a loadable segment at 0x08048000 and a stack that is not executable;
  # then mov ebx, 42; mov eax, 1 (exit); int 0x80.
  printf '%b' '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x74\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x02\x00\x00\x00\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x80\x00\x00\x00\x80\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\x51\xe5\x74\x64\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x10\x00\x00\x00' \
    '\xbb\x2a\x00\x00\x00\xb8\x01\x00\x00\x00\xcd\x80' >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  [ "$status" = 42 ]
}

# The project's version, from `project(vandrel VERSION …)` in CMakeLists.txt.
project_version() {
  sed -n 's/^project(vandrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Makes sure that the system knows the Russian UTF-8 locale (from locales-all: nothing is
# generated outside the package system): wine takes its ANSI code page 1251 from it, and the
# host's error words are checked in it.
need_russian_locale() {
  locale -a | grep -qix 'ru_RU.utf8' || need_packages locales-all
}

# The cross PRESET, a Linux program for the processor of TRIPLET (toolchain file
# cmake/TRIPLET.cmake, which names the qemu-user emulator): GoogleTest built for it from
# Debian's sources (libgtest-dev ships them in /usr/src/googletest) into
# build/PRESET-googletest/installed, where the preset looks; then the program and its tests,
# the unit and end-to-end tests run under the emulator, which ctest calls directly. Further
# arguments go to the configuring cmake.
run_cross_tests() {
  local preset=$1 triplet=$2 gtest=build/$1-googletest
  shift 2
  if [ ! -f "$gtest/installed/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$gtest" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triplet.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$PWD/$gtest/installed" \
      >/dev/null
    cmake --build "$gtest" -j "$(nproc)"
    cmake --install "$gtest" >/dev/null
  fi
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset" -j "$(nproc)"
  # A bound per test: a program stuck in the emulator fails its test instead of the run.
  # VANDREL_CTEST_EXCLUDE: a regular expression of tests that the caller leaves out.
  local exclude=()
  [ -z "${VANDREL_CTEST_EXCLUDE:-}" ] || exclude=(-E "$VANDREL_CTEST_EXCLUDE")
  ctest --preset "$preset" -j "$(nproc)" --timeout 300 "${exclude[@]}"
}

# lintian on the package file DEB: errors and warnings fail, informational tags do not. Its
# temporary files go to a folder of the build's (it leaves some behind in /tmp).
lint_package() {
  local scratch=build/lintian-tmp status=0
  rm -rf "$scratch"
  mkdir -p "$scratch"
  TMPDIR=$PWD/$scratch lintian --fail-on error,warning "$1" || status=$?
  rm -rf "$scratch"
  return "$status"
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

# Fails unless EXE, built by mingw-w64 TRIPLET, is a Windows program of objdump's FORMAT
# (pei-i386 or pei-x86-64), of the SUBSYSTEM given (GUI, the default, or CUI: the console
# program), that imports from no DLL but the system's KERNEL32, USER32 and msvcrt.
check_exe_headers() {
  local exe=$1 triplet=$2 format=$3 subsystem=${4:-GUI} headers dlls unexpected
  headers=$("$triplet-objdump" -p "$exe")
  grep -q "file format $format\$" <<<"$headers" ||
    { echo "FAILED: $exe is not $format: $(grep -m 1 'file format' <<<"$headers")"; return 1; }
  grep -q "Subsystem.*(Windows $subsystem)" <<<"$headers" ||
    { echo "FAILED: $exe is not a $subsystem program"; return 1; }
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  unexpected=$(grep -vixE 'kernel32\.dll|user32\.dll|msvcrt\.dll' <<<"$dlls" || true)
  [ -z "$unexpected" ] ||
    { echo "FAILED: $exe needs more than the system's DLLs: $unexpected"; return 1; }
  echo "$exe: $format, Windows $subsystem, imports only from" $dlls
}

# Ends every process of the wine prefixes named (their wineserver, and services such as
# winedevice.exe with it) when the script exits, however it exits. Wine runs in a prefix P
# with TMPDIR set to P's sibling tmp (wine keeps its server's socket folder there, which in
# /tmp would outlive the server); the server is found there.
stop_wine_on_exit() {
  VANDREL_WINE_PREFIXES+=("$@")
  # wineserver -k fails where no server runs: that leaves the script's status as it was.
  trap 'for wine_prefix in "${VANDREL_WINE_PREFIXES[@]}"; do
      if [ -d "$wine_prefix" ] && command -v wineserver >/dev/null; then
        WINEPREFIX=$wine_prefix TMPDIR=${wine_prefix%/*}/tmp timeout 60 wineserver -k \
          2>/dev/null || true
      fi
    done' EXIT
}

# The Windows programs of the cross-build PRESET (mingw-w64 TRIPLET), and the .zip of KIND
# (win64 or win32): a GUI and a console program of FORMAT (check_exe_headers) needing no DLL
# beyond the system's, the wine checks against the native build's bytes under a
# Windows-1251 and a non-1251 host, and both programs from the .zip converting the sample.
# The wine loader is VANDREL_WINE (default wine).
check_windows_program() {
  local preset=$1 triplet=$2 kind=$3 format=$4 loader=${VANDREL_WINE:-wine}
  local prefix=$PWD/build/$preset/wine-checks/prefix
  # Wine makes the ANSI code page 1251 only for a Russian locale that the system knows.
  need_russian_locale
  cmake --preset dev
  cmake --build --preset dev -j "$(nproc)" --target vandrel
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  check_exe_headers "build/$preset/vandrel.exe" "$triplet" "$format"
  check_exe_headers "build/$preset/vandrelc.exe" "$triplet" "$format" CUI

  stop_wine_on_exit "$prefix"
  python3 tests/wine/check_exe.py --exe-dir "build/$preset" --posix build/dev/vandrel \
    --work "build/$preset/wine-checks" --wine "$loader"

  # Unpacked as a user would, run in the prefix the checks set up.
  local version zip unpacked
  version=$(project_version)
  bash tools/package.sh "$kind"
  zip=build/packages/vandrel-$version-$kind.zip
  unpacked=build/$preset/from-zip
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  local program
  for program in vandrel vandrelc; do
    WINEPREFIX=$prefix TMPDIR=${prefix%/*}/tmp WINEDEBUG=-all LC_ALL=ru_RU.UTF-8 \
      WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY='' \
      converts_sample "$program.exe from $zip under wine" \
      timeout 300 "$loader" "$unpacked/vandrel-$version-$kind/$program.exe"
  done
}
