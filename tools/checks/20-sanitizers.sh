# The whole test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source tools/lib.sh
need_packages cmake g++ make libgtest-dev libgmock-dev python3 locales
# The host's words for an I/O failure are checked in a Russian locale too; without it
# that test skips.
if ! locale -a | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
# Leaks count as failures; a finding stops the test that met it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan -j "$(nproc)"
