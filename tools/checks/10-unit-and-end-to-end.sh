# The unit tests and the end-to-end tests of the native build, warnings as errors.
set -euo pipefail
source tools/lib.sh
need_packages cmake g++ make libgtest-dev libgmock-dev python3 locales
# The host's words for an I/O failure are checked in a Russian locale too; without it
# that test skips.
if ! locale -a | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev -j "$(nproc)"
