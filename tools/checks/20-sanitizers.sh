# The whole test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source tools/lib.sh
need_packages_for build tests
# The host's words for an I/O failure are checked in a Russian locale too.
need_russian_locale
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
# Leaks count as failures; a finding stops the test that met it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan -j "$(nproc)"
