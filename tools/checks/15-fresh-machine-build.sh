# The README's first command on a machine that has only cmake and g++: GoogleTest is hidden
# in a private mount namespace, and the command is run exactly as the README writes it, in
# a copy of the tree. Configuring with VANDREL_BUILD_TESTS=ON must then fail, saying why.
set -euo pipefail
source tools/lib.sh
# GoogleTest is installed first, so that what is checked is that hiding it is enough.
need_packages_for build tests

fail() { echo "FAILED: $*"; exit 1; }

if ! command -v unshare >/dev/null || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: no private mount namespace here (unshare --mount needs root or user" \
    "namespaces), so GoogleTest cannot be hidden"
  exit 0
fi

# The first command of the set-up section: the line after its first code fence.
command=$(awk '/^## Set-up on Debian/ { section = 1; next }
               section && /^## / { exit }
               section && /^```/ { if (inside) exit; inside = 1; next }
               inside { print; exit }' README.md)
[[ "$command" == cmake* ]] || fail "README.md: no cmake command in the set-up section: '$command'"
echo "the README's first command: $command"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/vandrel"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$scratch/vandrel"

# Inside the namespace: every header, library, CMake package and source of GoogleTest and
# GoogleMock is covered by an empty folder or an empty file, for these commands alone.
export command
unshare --mount --propagation private bash -c '
  set -uo pipefail
  empty=$1/empty
  : >"$empty"
  shopt -s nullglob
  for path in /usr/include/gtest /usr/include/gmock /usr/local/include/gtest \
    /usr/local/include/gmock /usr/lib/*/cmake/GTest /usr/lib/*/cmake/gtest \
    /usr/lib/*/cmake/gmock /usr/local/lib/cmake/GTest /usr/src/googletest /usr/src/gtest \
    /usr/src/gmock; do
    [ -d "$path" ] && mount -t tmpfs -o size=64k,mode=755 hidden "$path"
  done
  for path in /usr/lib/*/libgtest* /usr/lib/*/libgmock* /usr/local/lib/libgtest* \
    /usr/local/lib/libgmock* /usr/lib/*/pkgconfig/gtest*.pc /usr/lib/*/pkgconfig/gmock*.pc; do
    [ -f "$path" ] && mount --bind "$empty" "$path"
  done
  if [ -e /usr/include/gtest/gtest.h ]; then
    echo "GoogleTest is still visible" >"$1/hidden-failed"
    exit 1
  fi
  cd "$1/vandrel"
  bash -c "$command" >"$1/readme.log" 2>&1
  echo $? >"$1/readme.status"
  cmake -S . -B build-with-tests -DVANDREL_BUILD_TESTS=ON >"$1/tests-on.log" 2>&1
  echo $? >"$1/tests-on.status"
' hide-googletest "$scratch" || true
[ ! -e "$scratch/hidden-failed" ] || fail "GoogleTest could not be hidden"

status=$(cat "$scratch/readme.status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
  tail -n 30 "$scratch/readme.log"
  fail "the README's first command gave status $status without GoogleTest"
fi
grep -q 'GoogleTest not found' "$scratch/readme.log" ||
  fail "configuring did not say that the tests are left out"
[ -x "$scratch/vandrel/build/vandrel" ] || fail "no build/vandrel"
[ ! -e "$scratch/vandrel/build/tests" ] || fail "the tests were configured without GoogleTest"
out="$scratch/vandrel/build/invoice-1251.xml"
[ -s "$out" ] || fail "no invoice-1251.xml"
sed '1s/^\xEF\xBB\xBF//; 1s/encoding="UTF-8"/encoding="windows-1251"/' samples/invoice.xml |
  iconv -f UTF-8 -t WINDOWS-1251 | sed 's/$/\r/' | cmp - "$out" ||
  fail "invoice-1251.xml is not the sample converted"
echo "without GoogleTest, the README's first command builds vandrel and converts the sample"

status=$(cat "$scratch/tests-on.status" 2>/dev/null || echo none)
[ "$status" != 0 ] || fail "VANDREL_BUILD_TESTS=ON configured without GoogleTest"
grep -q 'VANDREL_BUILD_TESTS is ON but GoogleTest is not found' "$scratch/tests-on.log" ||
  fail "VANDREL_BUILD_TESTS=ON failed without saying why: $(tail -n 5 "$scratch/tests-on.log")"
echo "with VANDREL_BUILD_TESTS=ON and no GoogleTest, configuring fails and says why"
