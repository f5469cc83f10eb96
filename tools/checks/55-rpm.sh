# The RPM package: its name, files and requirements as rpm reads them, then installed by rpm
# into a scratch root, where the installed program converts the sample, and erased again.
set -euo pipefail
source tools/lib.sh
need_packages_for build packages

fail() { echo "FAILED: $*"; exit 1; }
# rpm and rpmbuild keep a database in ~/.rpmdb here: a folder of the build's instead.
export HOME=$PWD/build/package-rpm/home

bash tools/package.sh rpm
version=$(project_version)
package=build/packages/vandrel-${version}-1.x86_64.rpm
[ -f "$package" ] || fail "no $package"

header=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE}' "$package")
[ "$header" = "vandrel $version 1 x86_64 MIT" ] || fail "$package: $header"

# The program, its manual page and, where the source has one, the licence marked as such.
# The system's own folders stay the system's.
licence=/usr/share/licenses/vandrel/LICENSE
{
  echo /usr/bin/vandrel
  [ ! -f LICENSE ] || printf '%s\n' "${licence%/*}" "$licence"
  echo /usr/share/man/man1/vandrel.1
} >build/package-rpm/files.expected
diff build/package-rpm/files.expected <(rpm -qpl "$package") || fail "$package holds other files"
if [ -f LICENSE ]; then
  [ "$(rpm -qpL "$package")" = "$licence" ] || fail "$package marks no $licence as the licence"
fi

# Only the C library and its dynamic loader (the C++ runtime's thread-local storage asks it
# for __tls_get_addr), which every distribution has, and rpm's own features: the program
# carries the C++ runtime.
unexpected=$(rpm -qpR "$package" |
  grep -vE '^(libc\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+)(\(|$)|^rpmlib\(|^rtld\(' || true)
[ -z "$unexpected" ] || fail "$package requires more: $unexpected"
newest=$(rpm -qpR "$package" | grep -o 'GLIBC_[0-9.]*' | sort -V | tail -n 1)
echo "$package: $(rpm -qpl "$package" | wc -l) files; needs the C library from $newest on"

# Installed by rpm into a scratch root: the dependencies are the target system's business
# (--nodeps), the program runs on this machine's libraries.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
rpm --root "$root" --initdb
rpm --root "$root" --nodeps -i "$package"
[ "$(rpm --root "$root" -q vandrel)" = "vandrel-$version-1.x86_64" ] || fail "rpm does not list vandrel"
converts_sample "vandrel installed from $package" "$root/usr/bin/vandrel"
grep -q "$version" "$root/usr/share/man/man1/vandrel.1" || fail "the manual page is not of $version"
rpm --root "$root" -e vandrel
[ ! -e "$root/usr/bin/vandrel" ] || fail "rpm -e leaves /usr/bin/vandrel"
echo "the .rpm installs and erases cleanly"
