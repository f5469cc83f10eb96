# Large files on the release build: 1 GiB of lines in constant memory, and one line of
# 256 MiB. The files are made on the fly in a temporary folder and removed afterwards.
set -euo pipefail
source tools/lib.sh
need_packages_for build tests
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target vandrel
bash tests/faults/real_faults.sh build/release/vandrel --big
