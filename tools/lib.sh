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

# Makes the Russian UTF-8 locale where the system does not know it yet (needs `locales`):
# wine takes its ANSI code page 1251 from it, and the host's error words are checked in it.
need_russian_locale() {
  locale -a | grep -qix 'ru_RU.utf8' || localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
}
