# The unit tests and the end-to-end tests of the native build, warnings as errors.
set -euo pipefail
source tools/lib.sh
need_packages_for build tests
# The host's words for an I/O failure are checked in a Russian locale too.
need_russian_locale
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev -j "$(nproc)"
