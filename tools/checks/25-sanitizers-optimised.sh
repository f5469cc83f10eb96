# The whole suite under the sanitizers once more, built at -O2 (RelWithDebInfo): a fault of
# the optimiser stays hidden from the Debug build (GCC 12's null check of a thread_local,
# reading stale flags, failed every long line sent straight out, in both modes).
set -euo pipefail
source tools/lib.sh
need_packages_for build tests
# The host's words for an I/O failure are checked in a Russian locale too.
need_russian_locale
cmake --preset asan-release
cmake --build --preset asan-release -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan-release -j "$(nproc)"
