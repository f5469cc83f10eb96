# The packages as a user meets them: the .deb installs, converts the sample, shows its
# manual page and removes cleanly; the two Windows .zip files hold the two programs, the
# readme and the licence (30, and 35 where this machine runs 32-bit programs, run what they hold
# under wine).
set -euo pipefail
source tools/lib.sh
need_packages_for build packages win64 win32

fail() { echo "FAILED: $*"; exit 1; }
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

bash tools/package.sh deb win64 win32
version=$(project_version)
deb=build/packages/vandrel_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
lint_package "$deb" || fail "lintian finds faults in $deb"

# A vandrel installed from elsewhere would answer for the package's.
if dpkg-query -W -f='${Status}' vandrel 2>/dev/null | grep -q 'install ok installed'; then
  echo "vandrel is installed already: this check installs and removes its own"
fi
work=$(mktemp -d)
trap '"${sudo[@]}" dpkg -r vandrel >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The licence in Debian's machine-readable form, and a maintainer that is no person.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/vandrel/copyright > "$work/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$work/copyright" || fail "the copyright file is not in Debian's machine-readable format"
grep -qx 'License: Expat' "$work/copyright" || fail "the copyright file names no Expat licence"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" == "The vandrel project <"* ]] || fail "maintainer: $maintainer"

# Minimal Debian images drop manual pages at install (dpkg path-exclude). The check then
# lets this one page through, so that what the package ships is still checked.
page=/usr/share/man/man1/vandrel.1.gz
dpkg_options=()
if grep -rqsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg.d/ /etc/dpkg/dpkg.cfg; then
  echo "note: this system excludes /usr/share/man from packages; including $page for the check"
  dpkg_options+=(--path-include="$page")
fi
"${sudo[@]}" dpkg "${dpkg_options[@]}" -i "$deb"

# The sample converts to what iconv makes of it after the two line-1 rules.
/usr/bin/vandrel samples/invoice.xml "$work/out.xml"
sample_expected "$work/expected.xml"
cmp "$work/out.xml" "$work/expected.xml" || fail "the sample converts wrongly"
echo "the installed vandrel converts the sample"

# As a filter, and a failure's status and message.
/usr/bin/vandrel /dev/stdin /dev/stdout < samples/invoice.xml > "$work/piped.xml"
cmp "$work/piped.xml" "$work/expected.xml" || fail "/dev/stdin to /dev/stdout converts wrongly"
status=0
/usr/bin/vandrel "$work/absent.xml" "$work/x.xml" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a missing input gives status $status"
grep -qx "vdrl: Файл не найден: $work/absent.xml" "$work/err" || fail "message: $(cat "$work/err")"

[ "$(/usr/bin/vandrel --version)" = "vandrel $version" ] || fail "--version: $(/usr/bin/vandrel --version)"

[ "$(man -w vandrel)" = "$page" ] || fail "man -w vandrel gives '$(man -w vandrel 2>&1)'"
# A width other than 80 keeps man from saving the page it formats in /var/cache/man, where it
# would outlive the package.
MANWIDTH=100 man -P cat vandrel > "$work/page.txt" 2>/dev/null || fail "man vandrel fails"
grep -q "vandrel $version" "$work/page.txt" || fail "the page shows no version $version"
echo "man finds the page of version $version"

"${sudo[@]}" dpkg -r vandrel
trap 'rm -rf "$work"' EXIT
for left in /usr/bin/vandrel "$page" /usr/share/doc/vandrel; do
  [ ! -e "$left" ] || fail "$left is left after dpkg -r"
done
echo "the package installs and removes cleanly"

# Each .zip: the windowless and the console program, the readme and the licence, nothing
# else (no DLL).
for zip_kind in "win64:PE32+ executable:x86-64" "win32:PE32 executable:Intel 80386"; do
  name=vandrel-${version}-${zip_kind%%:*}
  machine=${zip_kind##*:}
  format=${zip_kind#*:}
  format=${format%:*}
  zip=build/packages/$name.zip
  [ -f "$zip" ] || fail "no $zip"
  unzip -Z1 "$zip" | grep -v '/$' | sort > "$work/list"
  printf '%s\n' "$name/LICENSE.txt" "$name/readme.txt" "$name/vandrel.exe" "$name/vandrelc.exe" |
    sort | cmp -s - "$work/list" ||
    fail "$zip holds $(tr '\n' ' ' < "$work/list"), wanted both programs, readme.txt, LICENSE.txt"
  for program_kind in vandrel:GUI vandrelc:console; do
    program=${program_kind%%:*}
    unzip -p "$zip" "$name/$program.exe" > "$work/$program.exe"
    kind=$(file -b "$work/$program.exe")
    [[ "$kind" == "$format (${program_kind#*:}) $machine"* ]] ||
      fail "$zip: $program.exe is not the Windows ${program_kind#*:} program wanted: $kind"
  done
  unzip -p "$zip" "$name/LICENSE.txt" | tr -d '\r' | cmp -s - LICENSE ||
    fail "$zip: its LICENSE.txt is not LICENSE"
  echo "$zip holds the GUI vandrel.exe, the console vandrelc.exe, readme.txt and LICENSE.txt"
done
