# The Linux arm64 program: cross-built, its unit and end-to-end tests run under qemu-user,
# and its Debian package checked against the amd64 one, installed, and run on the sample.
set -euo pipefail
source tools/lib.sh
# Debian's own arm64 C and C++ libraries, beside the cross ones: the programs run on them
# under qemu, and dpkg-shlibdeps names the package's dependencies from them.
need_packages_for build tests packages arm64

fail() { echo "FAILED: $*"; exit 1; }
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

run_cross_tests arm64 aarch64-linux-gnu

bash tools/package.sh deb deb-arm64
version=$(project_version)
deb=build/packages/vandrel_${version}_arm64.deb
native=build/packages/vandrel_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
lint_package "$deb" || fail "lintian finds faults in $deb"

# The same package as the amd64 one, but for arm64: name, version, files, and dependencies
# on the same packages (of arm64, not Debian's cross libraries).
[ "$(dpkg-deb -f "$deb" Package Version Architecture)" = "Package: vandrel
Version: $version
Architecture: arm64" ] || fail "$deb: $(dpkg-deb -f "$deb" Package Version Architecture)"
files() { dpkg-deb -c "$1" | awk '{print $NF}'; }
diff <(files "$native") <(files "$deb") || fail "$deb holds other files than $native"
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort; }
diff <(depends "$native") <(depends "$deb") || fail "$deb depends on other packages than $native"
echo "$deb: arm64, the files of $native, depends on $(dpkg-deb -f "$deb" Depends)"

# Installed as on an arm64 Debian system: dpkg checks its dependencies against the arm64
# libraries. The program then runs under the emulator.
if dpkg-query -W -f='${Status}' vandrel 2>/dev/null | grep -q 'install ok installed'; then
  echo "vandrel is installed already: this check installs and removes its own"
fi
trap '"${sudo[@]}" dpkg -r vandrel >/dev/null 2>&1 || true' EXIT
"${sudo[@]}" dpkg -i "$deb"
kind=$(file -bL /usr/bin/vandrel)
[[ "$kind" == *"ARM aarch64"* ]] || fail "/usr/bin/vandrel is not an arm64 program: $kind"
converts_sample "the installed arm64 vandrel" qemu-aarch64 -L / /usr/bin/vandrel
"${sudo[@]}" dpkg -r vandrel
trap - EXIT
[ ! -e /usr/bin/vandrel ] || fail "/usr/bin/vandrel is left after dpkg -r"
echo "the arm64 package installs and removes cleanly"
