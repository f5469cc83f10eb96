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
