#!/usr/bin/env bash
# vandrel: real faults on the real binary: full devices and file systems, files of the wrong
# kind, the input given again as the output, path limits, Cyrillic names, memory limits; and
# the share mode: runs that hold each other's files, an input that changes while it is read,
# the input under another identity (an overlay, a loop device), a hostile start.
#
# Usage: real_faults.sh BINARY [--big]
# --big runs only the large-file cases (a 1 GiB file, a 256 MiB line), which take a while.
# VANDREL_SANITIZED=1 skips the cases that cap the address space, which the sanitizers'
# shadow memory cannot live with; VANDREL_EMULATED=1 (BINARY starts the program under
# qemu-user) skips them too, as the emulator itself needs more than the cap.
set -uo pipefail

BIN=$(realpath "$1")
MODE=${2:-}
# Found before the cd below, which a relative $0 would not survive.
PACKAGES=$(dirname "$(realpath "$0")")/../../tools/debian-packages.txt
WORK=$(mktemp -d)
MOUNTED=""
LOOP=""
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  chmod -R u+rwx "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
# The host's words after an I/O error's text are those of this locale.
export LC_ALL=C

NOT_FOUND="Файл не найден: "
CANNOT_READ="Не удается открыть на чтение файл: "
CANNOT_WRITE="Не удается открыть на запись файл: "

# Every case by the name it reports. A case ends in exactly one pass, fail or skip: one
# that ends in none (a `CHECK && pass NAME` whose check was false) or in two fails the
# script, and so does a report under a name not listed here. Write a case as
#   if CHECK; then pass NAME; else fail NAME "what was seen"; fi
# and add NAME here.
SMALL_CASES=(
  "output on /dev/full" "--version to /dev/full" "output a pipe without a reader"
  "full tmpfs at close"
  "input a directory" "input a socket" "input a FIFO with a writer" "input of mode 000"
  "output folder" "output missing/out.xml" "output in.xml" "output ./in.xml" "output hard.xml"
  "output sym.xml" 'output $WORK/in.xml'
  "input path of 259 bytes" "input path of 260 bytes" "output path of 260 bytes"
  "output path of 259 bytes"
  "Cyrillic names" "Cyrillic name not found"
  "memory limit" "long line under a memory limit"
  "second writer of an output being written" "reader of an output being written"
  "the first run completes undisturbed"
  "writer of an input being read" "second reader of an input"
  "output grown by another run before the lock"
  "input appended to while read" "input cut short while read"
  "input ending in a 26 written while read"
  "overlay layer as output" "overlay: copied-up-upper-as-output"
  "overlay: copied-up-merged-as-output"
  "overlay: a copy with its times kept, same inode number, other file system"
  "overlay: renumbered-lower-as-output"
  "loop device over the input" "second node of the input device"
  "image of the input's file system (image.raw)"
  "image of the input's file system (second loop device)"
  "image of the input's file system (mounted device)" "input in the image kept"
  "file size limit"
  "descriptors 1 2 closed" "descriptors 0 1 2 closed" "descriptors 0 1 closed"
  "/dev/stdout closed as the output" "/dev/stdin closed as the input"
  "output of mode 0444"
  'control byte in a path (no\nsuch.xml)' 'control byte in a path (\x1B[31mred.xml)'
  'control byte in a path (tab\there\x7F.xml)'
  "FUSE: the file as input, the view as output" "FUSE: the view as input, the file as output"
  "FUSE: the view as input, its attributes cached from before the file's last change"
  "FUSE: an existing output whose cached size is 0"
  "overlay (xino, metacopy): the lower file after a chmod through the overlay"
  "image with /sys hidden" "image behind a bind mount detached since"
  "image named only through another hard link"
  "nested images: the outer image as output" "nested images: the outer image's loop device as output"
  "new output in the file system that the input image holds"
  "new output in an image within the input image"
  "read-only output that appears before it is made"
  "output folder swapped for a symlink to a folder with a read-only output"
  "read-only FUSE view (attributes kept 1 s): input overwritten in place while read"
  "read-only FUSE view (attributes kept 1 s): input appended to while read"
  "read-only FUSE view (attributes kept 60 s): input overwritten in place while read"
  "read-only FUSE view (attributes kept 60 s): input appended to while read"
  "writable FUSE view: an input read and not changed converts"
  "long line changed through a mapping between its check and its second read"
  "a read that ends early, the file unchanged" "a sysfs file, shorter than its size, converts"
  "a cp -a copy on another file system as output converts"
  "a reflink copy as output converts"
  "overlay (metacopy): the lower file after a chmod and a new time through the overlay"
  "overlay (xino, metacopy): the lower file after a chmod and a new time through the overlay"
  "image loop-mounted from a FUSE view: the image as output"
  "image loop-mounted from a FUSE view: a second loop device over the image as output"
  "image served by fuse2fs as input: a new output in its file system"
  "image served by fuse2fs as input: an existing output in its file system"
  "image served by fuse2fs: the input in it, the image as output"
  "long malformed line to a 1<> standard output: no byte cut"
  "long malformed line to >> while another writer appends"
  "long malformed line to >> of an append-only file"
  "long malformed line to a FUSE output whose truncate does nothing"
  "an existing output on a FUSE file system whose truncate does nothing"
  "long malformed line over ulimit -f" "long malformed line filling a tmpfs"
  "long malformed line to a memfd sealed against shrinking"
  "two runs through one inherited >> description" "two runs through two >> opens"
  "runs one after another on one >>, and - - redirected, convert"
  "standard input shared with another reader"
  "after a 26, a pipe that sends only zeros"
  "after a 26, a pipe writer that sends nothing: the output written while it waits"
  "a read that fails with EINTR every time"
)
BIG_CASES=("1 GiB of lines" "256 MiB line" "256 MiB line from a pipe")

failures=0
declare -A reports=()
pass() { echo "ok   $1${2:+ ($2)}"; reports[$1]=$((${reports[$1]:-0} + 1)); }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); reports[$1]=$((${reports[$1]:-0} + 1)); }
# A case skipped for want of a tool names the package that holds it, "(Debian: PACKAGE)".
# Under CI (CI=true), which installs every package that tools/debian-packages.txt lists,
# such a skip fails the case when the package is listed there; a case skipped for any other
# reason (a kernel feature missing, limits under sanitizers or emulation, a user that
# cannot run the binary) stays skipped.
skip() {
  local packages package
  if [ "${CI:-}" = true ] && [[ "$2" == *"(Debian: "*")"* ]]; then
    packages=${2##*"(Debian: "}
    packages=${packages%%")"*}
    for package in ${packages//,/ }; do
      if grep -Eq "^[a-z0-9]+ +$package\$" "$PACKAGES" 2>/dev/null; then
        fail "$1" "$2: listed in tools/debian-packages.txt, which CI installs"
        return
      fi
    done
  fi
  echo "skip $1: $2"
  reports[$1]=$((${reports[$1]:-0} + 1))
}
# Why a case that needs strace cannot run: strace missing, else WHY.
strace_why() {
  if command -v strace >/dev/null; then echo "$1"; else echo "no strace (Debian: strace)"; fi
}
# Why a case that mounts in a namespace of its own cannot run.
ns_why() {
  if ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null; then
    echo "no unshare or nsenter (Debian: util-linux)"
  else
    echo "$(ns_why)"
  fi
}

# Fails each case named that did not end in exactly one report, and each report of a case
# not named.
every_case_reported_once() {
  local name
  declare -A listed=()
  for name in "$@"; do
    listed[$name]=1
    case ${reports[$name]:-0} in
      1) ;;
      0) echo "FAIL $name: neither passed, failed nor was skipped"; failures=$((failures + 1)) ;;
      *) echo "FAIL $name: reported ${reports[$name]} times"; failures=$((failures + 1)) ;;
    esac
  done
  for name in "${!reports[@]}"; do
    if [ -z "${listed[$name]:-}" ]; then
      echo "FAIL $name: reported, but not among the cases listed at the top"
      failures=$((failures + 1))
    fi
  done
}

# Runs the binary with the arguments given; leaves its status in $status.
run() {
  "$BIN" "$@" >stdout.txt 2>stderr.txt
  status=$?
}

# Whether the report line $1 is "vdrl: $2" (nothing at all when $2 is empty). A message
# that cannot open a file ends with why, in parentheses; where $2 names no reason, any
# reason is taken (the end-to-end tests check which).
UNDECLARED="в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно будет добавлено"
report_is() {
  local got=$1 want=$2
  [ -n "$want" ] || { [ -z "$got" ]; return; }
  case $want in
    *")") [ "$got" = "vdrl: $want" ] ;;
    "$CANNOT_READ"* | "$CANNOT_WRITE"*) [[ "$got" == "vdrl: $want ("?*")" && "$got" != *$'\n'* ]] ;;
    *) [ "$got" = "vdrl: $want" ] ;;
  esac
}

# Checks the last run: its status and the one line on standard error (none when empty).
reported() {
  local name=$1 want_status=$2 want_message=$3
  if [ "$status" != "$want_status" ]; then
    fail "$name" "exit status $status, expected $want_status; stderr: $(cat stderr.txt)"
    return 1
  fi
  if ! report_is "$(cat stderr.txt)" "$want_message" || [ -s stdout.txt ]; then
    fail "$name" "stderr '$(cat stderr.txt)', expected 'vdrl: $want_message'"
    return 1
  fi
  return 0
}

# A small input with a BOM, a declaration and Cyrillic text, and its correct output.
printf '\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8"?>\n<a>Привет</a>\n' >in.xml
printf '<?xml version="1.0" encoding="windows-1251"?>\r\n<a>\xcf\xf0\xe8\xe2\xe5\xf2</a>\r\n' >expected.txt
cp in.xml in.orig

# True when the input came through unchanged; otherwise puts it back for the cases after.
input_kept() {
  cmp -s in.xml in.orig && return 0
  cp in.orig in.xml
  return 1
}

# Runs the binary with the arguments given, standard error into $1; prints its exit status
# and its peak resident memory in KiB. (GNU time: its own child is small until the exec.)
peak_kib() {
  local err=$1
  shift
  /usr/bin/time -f %M -o peak.txt "$BIN" "$@" 2>"$err"
  echo "$? $(tail -n 1 peak.txt)"
}

small_cases() {
  # --- A full device and a full file system ---
  run in.xml /dev/full
  if reported "output on /dev/full" 1 "I/O error 112 (No space left on device)"; then
    if input_kept; then
      pass "output on /dev/full"
    else
      fail "output on /dev/full" "the input was changed"
    fi
  fi

  "$BIN" --version >/dev/full 2>stderr.txt
  status=$?
  : >stdout.txt
  reported "--version to /dev/full" 1 "I/O error 112 (No space left on device)" &&
    pass "--version to /dev/full"

  # A pipe whose reader has gone before the first write: EPIPE, not the signal.
  printf '<a/>\n' >small.xml
  python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' "$BIN" small.xml /dev/stdout \
    2>stderr.txt
  status=$?
  reported "output a pipe without a reader" 1 "I/O error 232 (Broken pipe)" &&
    pass "output a pipe without a reader"

  if [ "$(id -u)" -ne 0 ]; then
    skip "full tmpfs at close" "mounting a tmpfs needs root"
  elif ! { mkdir tiny && mount -t tmpfs -o size=4k tmpfs tiny; } 2>/dev/null; then
    skip "full tmpfs at close" "mount -t tmpfs failed here"
  else
    MOUNTED=$WORK/tiny
    # One page fills with exactly 32 writes of 128 bytes; the last 50 bytes stay buffered
    # until close, which is where the file system runs out.
    head -c 4144 /dev/zero | tr '\0' 'x' >page.xml
    { cat page.xml; printf '\r\n'; } >page.expected
    run page.xml tiny/out.xml
    if reported "full tmpfs at close" 1 "I/O error 112 (No space left on device)"; then
      if cmp -s tiny/out.xml <(head -c 4096 page.expected); then
        pass "full tmpfs at close"
      else
        fail "full tmpfs at close" "the output is not the first 4096 bytes"
      fi
    fi
    umount tiny && MOUNTED=""
  fi

  # --- Inputs of the wrong kind ---
  mkdir folder
  run folder out-dir.xml
  if reported "input a directory" 1 "${NOT_FOUND}folder (это папка)"; then
    if [ ! -e out-dir.xml ]; then
      pass "input a directory"
    else
      fail "input a directory" "out-dir.xml was made"
    fi
  fi

  if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sock; then
    run sock out-sock.xml
    if reported "input a socket" 1 "${CANNOT_READ}sock"; then
      if [ ! -e out-sock.xml ]; then
        pass "input a socket"
      else
        fail "input a socket" "out-sock.xml was made"
      fi
    fi
  else
    skip "input a socket" "python3 could not make one"
  fi

  mkfifo fifo
  timeout 20 sh -c "printf 'a\r\nb\n' >fifo" &
  run fifo out-fifo.xml
  wait
  if reported "input a FIFO with a writer" 0 ""; then
    if [ "$(od -An -tx1 out-fifo.xml | tr -d ' \n')" = "610d0a620d0a" ]; then
      pass "input a FIFO with a writer"
    else
      fail "input a FIFO with a writer" "output $(od -An -tx1 out-fifo.xml)"
    fi
  fi

  cp in.xml locked.xml
  chmod 000 locked.xml
  mkdir -m 777 open
  if [ "$(id -u)" -ne 0 ]; then
    run locked.xml open/out-locked.xml
  elif command -v setpriv >/dev/null && chmod 755 "$WORK" &&
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$BIN"; then
    # root reads anything: drop to nobody for this one.
    setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" locked.xml open/out-locked.xml \
      >stdout.txt 2>stderr.txt
    status=$?
  else
    status=skip
  fi
  if [ "$status" = skip ]; then
    skip "input of mode 000" "running as root, and user nobody cannot run the binary"
  else
    if reported "input of mode 000" 1 "${CANNOT_READ}locked.xml"; then
      if [ ! -e open/out-locked.xml ]; then
        pass "input of mode 000"
      else
        fail "input of mode 000" "open/out-locked.xml was made"
      fi
    fi
  fi

  # --- Outputs that must be refused, the input left as it was ---
  ln in.xml hard.xml
  ln -s in.xml sym.xml
  local spelling label
  for spelling in folder missing/out.xml in.xml ./in.xml hard.xml sym.xml "$WORK/in.xml"; do
    label="output ${spelling/#"$WORK"/\$WORK}"
    run in.xml "$spelling"
    if reported "$label" 1 "${CANNOT_WRITE}$spelling"; then
      if ! input_kept; then
        fail "$label" "the input was changed"
      elif [ -e missing ]; then
        fail "$label" "the folder missing was created"
      else
        pass "$label"
      fi
    fi
  done

  # --- Path limits: the system's own, not Windows' 259 bytes ---
  local folder259 name
  folder259=$(printf 'p%.0s' {1..200})
  mkdir "$folder259"
  for length in 259 260; do
    name=$folder259/$(printf 'f%.0s' $(seq $((length - 201 - 4))))".xml"
    cp in.xml "$name"
    run "$name" out-long.xml
    if [ ${#name} -ne "$length" ]; then
      fail "input path of $length bytes" "the path made has ${#name} bytes"
    elif reported "input path of $length bytes" 0 ""; then
      if cmp -s out-long.xml expected.txt; then
        pass "input path of $length bytes"
      else
        fail "input path of $length bytes" "the output differs from the expected one"
      fi
    fi
  done
  rm -f out-long.xml
  run in.xml "$name"
  if reported "output path of 260 bytes" 0 ""; then
    if cmp -s "$name" expected.txt; then
      pass "output path of 260 bytes"
    else
      fail "output path of 260 bytes" "the output differs from the expected one"
    fi
  fi
  name=$folder259/$(printf 'o%.0s' $(seq 54)).xml
  run in.xml "$name"
  if reported "output path of 259 bytes" 0 ""; then
    if cmp -s "$name" expected.txt; then
      pass "output path of 259 bytes"
    else
      fail "output path of 259 bytes" "the output differs from the expected one"
    fi
  fi

  # --- Cyrillic file names ---
  cp in.xml "входные данные.xml"
  run "входные данные.xml" "выход.xml"
  if reported "Cyrillic names" 0 ""; then
    if cmp -s "выход.xml" expected.txt; then
      pass "Cyrillic names"
    else
      fail "Cyrillic names" "the output differs from the expected one"
    fi
  fi
  run "нет такого.xml" "выход2.xml"
  if reported "Cyrillic name not found" 1 "${NOT_FOUND}нет такого.xml"; then
    if [ ! -e "выход2.xml" ]; then
      pass "Cyrillic name not found"
    else
      fail "Cyrillic name not found" "выход2.xml was made"
    fi
  fi

  # --- A memory limit below what one long line from a pipe needs ---
  if [ "${VANDREL_SANITIZED:-0}" = 1 ]; then
    skip "memory limit" "the sanitizers' shadow memory needs an unlimited address space"
    skip "long line under a memory limit" "the sanitizers' shadow memory needs an unlimited address space"
  elif [ "${VANDREL_EMULATED:-0}" = 1 ]; then
    skip "memory limit" "the emulator needs more address space than the cap leaves"
    skip "long line under a memory limit" "the emulator needs more address space than the cap leaves"
  else
    { printf 'first\nsecond\n'; head -c $((192 << 20)) /dev/zero | tr '\0' 'z'; printf '\nlast\n'; } \
      >long-line.xml
    # From a pipe the line is held until it is known to decode.
    cat long-line.xml | (ulimit -v $((128 << 10)) && exec "$BIN" /dev/stdin out-oom.xml) \
      >stdout.txt 2>stderr.txt
    status=$?
    if reported "memory limit" 1 "Out of memory"; then
      if cmp -s out-oom.xml <(printf 'first\r\nsecond\r\n'); then
        pass "memory limit"
      else
        fail "memory limit" "output is not the lines before the long one"
      fi
    fi
    # From a file it is read twice instead, and fits in far less.
    (ulimit -v $((64 << 10)) && exec "$BIN" long-line.xml out-read-twice.xml) >stdout.txt 2>stderr.txt
    status=$?
    if reported "long line under a memory limit" 0 ""; then
      if { printf 'first\r\nsecond\r\n'; head -c $((192 << 20)) /dev/zero | tr '\0' 'z'
        printf '\r\nlast\r\n'; } | cmp -s - out-read-twice.xml; then
        pass "long line under a memory limit"
      else
        fail "long line under a memory limit" "the output is not the input's lines"
      fi
    fi
    rm -f long-line.xml out-oom.xml out-read-twice.xml
  fi
}

# Waits up to 10 s for the shell condition $1; false when it never held.
wait_for() {
  local tries
  for tries in $(seq 200); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

sharing_cases() {
  local first status_first

  # --- A run whose input is a FIFO holds both its files while it waits for data ---
  mkfifo held.fifo
  printf 'old\n' >busy.xml
  # Held for reading and writing, the FIFO opens at once; the run's input ends when it
  # is closed. Line 1 comes at once: the run looks at it before it opens its output.
  exec 3<>held.fifo
  timeout 60 "$BIN" held.fifo busy.xml >first-out.txt 2>first-err.txt 3>&- &
  first=$!
  printf 'a\n' >&3
  if ! wait_for '[ ! -s busy.xml ]'; then
    fail "second writer of an output being written" "the first run never emptied its output"
    fail "reader of an output being written" "the first run never emptied its output"
  else
    run in.xml busy.xml
    if reported "second writer of an output being written" 1 "${CANNOT_WRITE}busy.xml"; then
      if [ -s busy.xml ]; then
        fail "second writer of an output being written" "the output holds $(wc -c <busy.xml) bytes"
      elif ! input_kept; then
        fail "second writer of an output being written" "the input was changed"
      else
        pass "second writer of an output being written"
      fi
    fi
    run busy.xml other.xml
    if reported "reader of an output being written" 1 "${CANNOT_READ}busy.xml"; then
      if [ ! -e other.xml ]; then
        pass "reader of an output being written"
      else
        fail "reader of an output being written" "other.xml was made"
      fi
    fi
  fi
  exec 3>&-
  wait "$first"
  status_first=$?
  if [ "$status_first" = 0 ] && [ "$(od -An -tx1 busy.xml | tr -d ' \n')" = "610d0a" ]; then
    pass "the first run completes undisturbed"
  else
    fail "the first run completes undisturbed" "status $status_first: $(cat first-err.txt)"
  fi

  # --- A run reading the input waits to open its output, a FIFO without a reader ---
  mkfifo wait.fifo
  # Under timeout: a run that opened the FIFO again once its reader had gone would wait on.
  timeout 60 "$BIN" in.xml wait.fifo >first-out.txt 2>first-err.txt &
  first=$!
  # The run is timeout's child, and the only process that opens in.xml.
  if ! wait_for 'grep -qF "$(pwd -P)/in.xml" <(ls -l /proc/[0-9]*/fd 2>/dev/null)'; then
    fail "writer of an input being read" "the first run never opened its input"
    fail "second reader of an input" "the first run never opened its input"
  else
    printf 'other\n' >other.xml
    run other.xml in.xml
    if reported "writer of an input being read" 1 "${CANNOT_WRITE}in.xml"; then
      if input_kept; then
        pass "writer of an input being read"
      else
        fail "writer of an input being read" "the input was changed"
      fi
    fi
    run in.xml second-reader.xml
    if reported "second reader of an input" 0 ""; then
      if cmp -s second-reader.xml expected.txt; then
        pass "second reader of an input"
      else
        fail "second reader of an input" "the output differs from the expected one"
      fi
    fi
  fi
  timeout 30 cat wait.fifo >/dev/null
  wait "$first"

  # --- A run that made its output waits for the lock while another run writes it whole ---
  # strace holds the first run's lock on its output back (the call is found by a dry run)
  # until the second run, which found the file made, has locked, written and closed it.
  printf 'a\n' >short.xml
  yes '<row>long</row>' | head -c 5000 >long-race.xml
  local lock_call
  lock_call=$(strace -o /dev/stdout -e trace=fcntl "$BIN" short.xml dry.xml 2>/dev/null |
    grep -n 'SETLK.*F_WRLCK' | cut -d: -f1)
  if [ -z "$lock_call" ] ||
    ! strace -o /dev/null -e trace=fcntl -e inject=fcntl:delay_enter=1:when="$lock_call" true \
      2>/dev/null; then
    skip "output grown by another run before the lock" "$(strace_why "no strace that delays a system call")"
  else
    rm -f race.xml
    # A sanitized build's leak check cannot run under ptrace: off here.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -o /dev/null -e trace=fcntl \
      -e inject=fcntl:delay_enter=2000000:when="$lock_call" "$BIN" short.xml race.xml \
      >first-out.txt 2>first-err.txt &
    first=$!
    if ! wait_for '[ -e race.xml ]'; then
      fail "output grown by another run before the lock" "the first run never made its output"
    else
      run long-race.xml race.xml
      wait "$first"
      status_first=$?
      if [ "$status_first" != 0 ] || [ "$(od -An -tx1 race.xml | tr -d ' \n')" != "610d0a" ]; then
        fail "output grown by another run before the lock" \
          "exit $status_first, $(wc -c <race.xml) bytes: $(cat first-err.txt)"
      else
        pass "output grown by another run before the lock"
      fi
    fi
  fi

  # --- The input changes while a run waits on a slow reader of its output ---
  # Far more than the pipe and the host's blocks hold: the run cannot reach the end of its
  # input before the output's reader starts.
  yes '<row>строка</row>' | head -c $((2 << 20)) >long.xml
  local change
  for change in "appended to" "cut short"; do
    cp long.xml changing.xml
    rm -f slow.fifo
    mkfifo slow.fifo
    timeout 60 "$BIN" changing.xml slow.fifo >stdout.txt 2>stderr.txt &
    first=$!
    # The reader's open returns once the run has opened both files; the run then fills
    # the pipe and waits, far from the end of its input, until the reader starts.
    timeout 30 bash -c '
      exec 4<slow.fifo
      if [ "$1" = "appended to" ]; then
        printf "<row>late</row>\n" >>changing.xml
      else
        truncate -s 1000 changing.xml
      fi
      exec cat <&4' reader "$change" >slow.txt
    wait "$first"
    status=$?
    reported "input $change while read" 1 "I/O error 32 (файл изменился во время чтения)" &&
      pass "input $change while read"
  done

  # --- overlayfs: the input through the merged view, the output through the lower layer ---
  local name copied_up=("overlay: copied-up-upper-as-output"
    "overlay: copied-up-merged-as-output"
    "overlay: a copy with its times kept, same inode number, other file system"
    "overlay: renumbered-lower-as-output")
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    for name in "overlay layer as output" "${copied_up[@]}"; do
      skip "$name" "$(ns_why)"
    done
  else
    # In a mount namespace of its own, so that nothing stays mounted if the test dies.
    unshare -m bash -c '
      mount --make-rprivate / && mkdir ov && mount -t tmpfs tmpfs ov && cd ov &&
        mkdir lower upper work merged && cp ../in.orig lower/in.xml &&
        mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged ||
        exit 99
      "$1" merged/in.xml lower/in.xml >../stdout.txt 2>../stderr.txt
      status=$?
      cmp -s lower/in.xml ../in.orig || exit 98
      exit $status' overlay "$BIN" 2>overlay-err.txt
    status=$?
    case $status in
      99) skip "overlay layer as output" "no overlay mount here: $(tail -n 1 overlay-err.txt)" ;;
      98) fail "overlay layer as output" "the input was changed" ;;
      *) reported "overlay layer as output" 1 "${CANNOT_WRITE}lower/in.xml" &&
        pass "overlay layer as output" ;;
    esac

    # A file copied up to the upper layer keeps the lower file's inode number in the
    # merged view, so only its times tell it; and a copy of the input with its times kept,
    # under the same inode number on another file system, is another file. Each case
    # leaves "NAME STATUS KEPT" in overlay-cases.txt, its report in overlay-NAME.err.
    unshare -m bash -c '
      case_of() {
        local name=$1 kept=$2
        shift 2
        "$BIN" "$@" >/dev/null 2>"../overlay-$name.err"
        local status=$?
        cmp -s "$kept" ../in.orig && kept=kept || kept=changed
        echo "$name $status $kept" >>../overlay-cases.txt
      }
      BIN=$1
      mount --make-rprivate / && mkdir ov2 && mount -t tmpfs tmpfs ov2 && cd ov2 &&
        mkdir lower upper work merged other && cp ../in.orig lower/in.xml &&
        mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged &&
        touch -r lower/in.xml merged/in.xml && [ -e upper/in.xml ] &&
        mount -t tmpfs tmpfs other || exit 99
      case_of copied-up-upper-as-output upper/in.xml merged/in.xml upper/in.xml
      case_of copied-up-merged-as-output upper/in.xml upper/in.xml merged/in.xml
      # The copy goes into the file of the other tmpfs that has the inode number of the input.
      target=$(stat -c %i upper/in.xml)
      for i in $(seq 1000); do
        touch other/$i.xml
        [ "$(stat -c %i other/$i.xml)" = "$target" ] && break
      done
      cp -p upper/in.xml other/$i.xml && mv other/$i.xml other/copy.xml
      [ "$(stat -c %i other/copy.xml)" = "$target" ] ||
        echo "copy-numbered-otherwise" >>../overlay-cases.txt
      case_of copy-as-output upper/in.xml upper/in.xml other/copy.xml
      # Layers on two file systems, the inode numbers of the merged view made unique (xino).
      mkdir lower2 other/upper2 other/work2 merged2 && cp ../in.orig lower2/in.xml &&
        mount -t overlay overlay -o \
          lowerdir=lower2,upperdir=other/upper2,workdir=other/work2,xino=on merged2 &&
        [ "$(stat -c %i merged2/in.xml)" != "$(stat -c %i lower2/in.xml)" ] ||
        { echo "xino-unsupported 0 kept" >>../overlay-cases.txt; exit 0; }
      case_of renumbered-lower-as-output lower2/in.xml merged2/in.xml lower2/in.xml' \
      copied "$BIN" \
      2>overlay-err.txt
    if [ $? = 99 ]; then
      for name in "${copied_up[@]}"; do
        skip "$name" "no overlay mount here: $(tail -n 1 overlay-err.txt)"
      done
    else
      local copy_status kept
      declare -A seen=()
      while read -r name copy_status kept; do
        seen[$name]="status $copy_status, input $kept"
      done <overlay-cases.txt
      for name in copied-up-upper-as-output copied-up-merged-as-output renumbered-lower-as-output
      do
        if [ "$name" = renumbered-lower-as-output ] && [ -n "${seen[xino-unsupported]:-}" ]; then
          skip "overlay: $name" "no xino overlay here"
        elif [ "${seen[$name]:-}" = "status 1, input kept" ]; then
          pass "overlay: $name"
        else
          fail "overlay: $name" "${seen[$name]:-not run}"
        fi
      done
      name="overlay: a copy with its times kept, same inode number, other file system"
      if [ -n "${seen[copy-numbered-otherwise]:-}" ]; then
        fail "$name" "the copy did not get the input's inode number"
      elif [ "${seen[copy-as-output]:-}" != "status 0, input kept" ]; then
        fail "$name" "${seen[copy-as-output]:-not run}: $(cat overlay-copy-as-output.err)"
      else
        pass "$name"
      fi
    fi
  fi

  # --- A loop device over the input, and a second node for that device ---
  # Whole sectors: a loop device leaves out a part sector at the end.
  { cat in.orig; yes '<row>строка</row>'; } | head -c 4096 >loop.xml
  cp loop.xml loop.orig
  local loop
  if [ "$(id -u)" -ne 0 ]; then
    skip "loop device over the input" "losetup needs root"
    skip "second node of the input device" "losetup needs root"
  elif ! LOOP=$(losetup -f --show loop.xml 2>losetup-err.txt); then
    LOOP=""
    skip "loop device over the input" "losetup failed: $(cat losetup-err.txt)"
    skip "second node of the input device" "losetup failed: $(cat losetup-err.txt)"
  else
    if ! mknod second.node b $((0x$(stat -c %t "$LOOP"))) $((0x$(stat -c %T "$LOOP"))) 2>/dev/null
    then
      skip "second node of the input device" "mknod is not allowed here"
    else
      run "$LOOP" second.node
      reported "second node of the input device" 1 "${CANNOT_WRITE}second.node" &&
        pass "second node of the input device"
    fi
    # Last: what the device was given reaches the file once it is detached.
    loop=$LOOP
    run loop.xml "$loop"
    losetup -d "$LOOP" && LOOP=""
    if reported "loop device over the input" 1 "${CANNOT_WRITE}$loop"; then
      if cmp -s loop.xml loop.orig; then
        pass "loop device over the input"
      else
        fail "loop device over the input" "the input was changed"
      fi
    fi
  fi

  # --- The image that holds the input's file system, given as the output ---
  local images=("image of the input's file system (image.raw)"
    "image of the input's file system (second loop device)"
    "image of the input's file system (mounted device)" "input in the image kept")
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null || ! command -v mkfs.ext4 >/dev/null
  then
    for name in "${images[@]}"; do
      if command -v mkfs.ext4 >/dev/null; then
        skip "$name" "$(ns_why)"
      else
        skip "$name" "no mkfs.ext4 (Debian: e2fsprogs)"
      fi
    done
  else
    # Through the loop device's backing file, its other loop device, and the device itself.
    unshare -m bash -c '
      BIN=$1
      mount --make-rprivate / && truncate -s 8M image.raw && mkfs.ext4 -q -F image.raw &&
        mkdir image && mount -o loop image.raw image && cp in.orig image/in.xml &&
        second=$(losetup -f --show image.raw) || exit 99
      # One line per output: the output, its status, the size of the image after the run.
      for output in image.raw "$second" "$(findmnt -no SOURCE image)"; do
        "$BIN" image/in.xml "$output" >/dev/null 2>"image-$(basename "$output").err"
        echo "$output $? $(stat -c %s image.raw)"
      done >image-cases.txt
      losetup -d "$second"
      umount image && mount -o loop,ro image.raw image && cmp -s image/in.xml in.orig ||
        echo "the input in the image was changed" >image-input.txt' image "$BIN" 2>image-err.txt
    if [ $? = 99 ]; then
      for name in "${images[@]}"; do
        skip "$name" "no loop mount here: $(tail -n 1 image-err.txt)"
      done
    else
      local output image_status size line=0
      while read -r output image_status size; do
        line=$((line + 1))
        name=${images[line - 1]}
        if [ "$image_status" != 1 ] || [ "$size" != $((8 << 20)) ] ||
          ! report_is "$(cat "image-$(basename "$output").err")" "${CANNOT_WRITE}$output"; then
          fail "$name" \
            "status $image_status, image size $size: $(cat "image-$(basename "$output").err")"
        else
          pass "$name"
        fi
      done <image-cases.txt
      if [ -e image-input.txt ]; then
        fail "input in the image kept" "$(cat image-input.txt)"
      else
        pass "input in the image kept"
      fi
    fi
  fi

  # --- A file size limit below the output: the write fails, no signal kills the run ---
  yes '<row>text</row>' | head -c 300000 >fsize.xml
  (ulimit -f 100 && exec "$BIN" fsize.xml fsize-out.xml) >stdout.txt 2>stderr.txt
  status=$?
  if reported "file size limit" 1 "I/O error 223 (File too large)"; then
    if [ "$(stat -c %s fsize-out.xml)" = 102400 ] &&
      cmp -s -n 102400 <(sed 's/$/\r/' fsize.xml) fsize-out.xml; then
      pass "file size limit"
    else
      fail "file size limit" "the output is not the first 100 KiB of the conversion"
    fi
  fi

  # --- Standard descriptors closed at start, then a failure after the output is open ---
  # Reading address 0 of the program's own memory fails with EIO.
  run /proc/self/mem mem-out.xml
  local closing
  if [ "$status" != 1 ] || [ "$(cat stderr.txt)" != "vdrl: I/O error 1117 (Input/output error)" ]; then
    for closing in "1 2" "0 1 2" "0 1"; do
      skip "descriptors $closing closed" "reading /proc/self/mem did not fail with EIO here"
    done
  else
    for closing in "1 2" "0 1 2" "0 1"; do
      rm -f mem-out.xml
      case $closing in
        "1 2") "$BIN" /proc/self/mem mem-out.xml >&- 2>&- ;;
        "0 1 2") "$BIN" /proc/self/mem mem-out.xml <&- >&- 2>&- ;;
        "0 1") "$BIN" /proc/self/mem mem-out.xml <&- >&- 2>stderr.txt ;;
      esac
      status=$?
      if [ "$status" != 1 ]; then
        fail "descriptors $closing closed" "exit status $status"
      elif [ -s mem-out.xml ]; then
        fail "descriptors $closing closed" "the output holds: $(head -c 100 mem-out.xml)"
      elif [ "$closing" = "0 1" ] && [ "$(cat stderr.txt)" != "vdrl: I/O error 1117 (Input/output error)" ]; then
        fail "descriptors $closing closed" "stderr '$(cat stderr.txt)'"
      else
        pass "descriptors $closing closed"
      fi
    done
  fi

  # --- A closed standard descriptor named as a file: nothing to read or write there ---
  rm -f closed-out.xml
  "$BIN" in.xml /dev/stdout >&- 2>stderr.txt
  status=$?
  : >stdout.txt
  reported "/dev/stdout closed as the output" 1 "${CANNOT_WRITE}/dev/stdout" &&
    pass "/dev/stdout closed as the output"
  "$BIN" /dev/stdin closed-out.xml <&- 2>stderr.txt
  status=$?
  # Its stand-in is the root folder, held as a path only.
  if reported "/dev/stdin closed as the input" 1 "${NOT_FOUND}/dev/stdin (это папка)"; then
    if [ ! -e closed-out.xml ]; then
      pass "/dev/stdin closed as the input"
    else
      fail "/dev/stdin closed as the input" "closed-out.xml was made"
    fi
  fi

  # --- A read-only output, refused to root as well ---
  printf 'old\n' >read-only.xml
  chmod 0444 read-only.xml
  run in.xml read-only.xml
  if reported "output of mode 0444" 1 "${CANNOT_WRITE}read-only.xml"; then
    if [ "$(cat read-only.xml)" = old ]; then
      pass "output of mode 0444"
    else
      fail "output of mode 0444" "the file now holds: $(head -c 60 read-only.xml)"
    fi
  fi

  # --- A control byte in a path: the report stays one line ---
  local path shown
  for path in $'no\nsuch.xml' $'\e[31mred.xml' $'tab\there\x7f.xml'; do
    shown=$(printf '%s' "$path" | sed -e 's/\x1b/\\x1B/g' -e 's/\t/\\t/g' -e 's/\x7f/\\x7F/g' |
      sed -e ':a;N;$!ba;s/\n/\\n/g')
    run "$path" out-control.xml
    if reported "control byte in a path ($shown)" 1 "${NOT_FOUND}$shown"; then
      if [ "$(wc -l <stderr.txt)" = 1 ]; then
        pass "control byte in a path ($shown)"
      else
        fail "control byte in a path ($shown)" "$(wc -l <stderr.txt) lines on standard error"
      fi
    fi
  done
}

# --- One file under two names that no lock joins, and outputs reached by a race ---

# What was wrong with the last run, which had to be refused with one report that names
# OUTPUT unwritable and leave the file KEPT byte for byte as ORIGINAL (read in the mount
# namespace of the cases when one runs); nothing when it was right.
not_refused() {
  local output=$1 kept=$2 original=$3
  if [ "$status" != 1 ]; then
    echo "exit status $status: $(cat stderr.txt)"
  elif [ "$(wc -l <stderr.txt)" != 1 ] || [[ "$(cat stderr.txt)" != "vdrl: ${CANNOT_WRITE}$output"* ]]; then
    echo "stderr '$(cat stderr.txt)'"
  elif [ -s stdout.txt ]; then
    echo "stdout '$(cat stdout.txt)'"
  elif ! in_ns cmp -s "$kept" "$original"; then
    echo "$kept was changed"
  fi
}

# A mount namespace of its own for the cases that mount, held by a process that the
# cleanup ends: nothing they mount outlives the test. in_ns runs a command in it, in the
# work folder; without one (NS empty) it runs the command here.
NS=""
start_ns() {
  [ "$(id -u)" -eq 0 ] && command -v nsenter >/dev/null && unshare -m true 2>/dev/null ||
    return 1
  unshare -m --propagation private sleep 3600 &
  NS=$!
  wait_for '[ "$(readlink /proc/$NS/ns/mnt)" != "$(readlink /proc/$$/ns/mnt)" ]' && return 0
  kill "$NS"
  NS=""
  return 1
}
stop_ns() {
  [ -n "$NS" ] && kill "$NS" && wait "$NS" 2>/dev/null
  NS=""
}
in_ns() {
  if [ -n "$NS" ]; then nsenter -t "$NS" -m -r --wdns="$WORK" -- "$@"; else "$@"; fi
}
# Runs the binary in the namespace, as run does.
run_ns() {
  in_ns "$BIN" "$@" >stdout.txt 2>stderr.txt
  status=$?
}
# Reports case NAME from not_refused's arguments.
expect_refused() {
  local name=$1 seen
  shift
  seen=$(not_refused "$@")
  if [ -z "$seen" ]; then pass "$name"; else fail "$name" "$seen"; fi
}

# Ends the FUSE daemons started in the background, by their process ids: those whose file
# system was unmounted have ended already, the others unmount theirs as they end.
end_daemons() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# Sets why to the reason that FUSE cases needing the command $1 (Debian package $2) cannot
# run here; leaves it empty, the namespace started, when they can.
fuse_check() {
  if [ ! -c /dev/fuse ]; then
    why="no /dev/fuse here"
  elif ! command -v "$1" >/dev/null; then
    why="no $1 (Debian: $2)"
  elif ! start_ns; then
    why="$(ns_why)"
  fi
}

# bindfs shows a folder's files under another device: one file, two names, two devices.
fuse_cases() {
  local names=("FUSE: the view as input, the file as output"
    "FUSE: the file as input, the view as output"
    "FUSE: the view as input, its attributes cached from before the file's last change"
    "FUSE: an existing output whose cached size is 0") name why=""
  fuse_check bindfs "bindfs, fuse3"
  if [ -z "$why" ]; then
    mkdir -p fuse/src fuse/view
    cp in.xml fuse/src/f.xml
    : >fuse/src/o.xml
    # Attributes kept for a minute: what a FUSE mount shows may date from before a change.
    in_ns bindfs -f -o attr_timeout=60,entry_timeout=60 fuse/src fuse/view 2>bindfs-err.txt &
    wait_for 'in_ns mountpoint -q fuse/view' || why="bindfs did not mount: $(cat bindfs-err.txt)"
  fi
  if [ -n "$why" ]; then
    for name in "${names[@]}"; do skip "$name" "$why"; done
    stop_ns
    return
  fi

  run_ns fuse/view/f.xml fuse/src/f.xml
  expect_refused "${names[0]}" fuse/src/f.xml fuse/src/f.xml in.orig
  run_ns fuse/src/f.xml fuse/view/f.xml
  expect_refused "${names[1]}" fuse/view/f.xml fuse/src/f.xml in.orig

  # The view's size and times are those of the file before text was added to it.
  in_ns stat fuse/view/f.xml fuse/view/o.xml >/dev/null
  printf '<more/>\n' >>fuse/src/f.xml
  cp fuse/src/f.xml f.orig
  if [ "$(in_ns stat -c %s fuse/view/f.xml)" = "$(stat -c %s fuse/src/f.xml)" ]; then
    skip "${names[2]}" "this FUSE mount keeps no attributes"
  else
    run_ns fuse/view/f.xml fuse/src/f.xml
    expect_refused "${names[2]}" fuse/src/f.xml fuse/src/f.xml f.orig
  fi

  # An old output's tail is kept where only a size read as non-zero empties it.
  yes '<row>old</row>' | head -c 383735 >fuse/src/o.xml
  if [ "$(in_ns stat -c %s fuse/view/o.xml)" != 0 ]; then
    skip "${names[3]}" "this FUSE mount keeps no attributes"
  else
    run_ns in.xml fuse/view/o.xml
    if [ "$status" != 0 ] || [ -s stderr.txt ]; then
      fail "${names[3]}" "exit status $status: $(cat stderr.txt)"
    elif ! cmp -s fuse/src/o.xml expected.txt; then
      fail "${names[3]}" "the output holds $(stat -c %s fuse/src/o.xml) bytes, not the conversion"
    else
      pass "${names[3]}"
    fi
  fi
  in_ns umount fuse/view
  stop_ns
}

# An overlay whose layers lie on two file systems (xino) and that copies up the metadata
# alone (metacopy): after a chmod the overlay's file has another inode number (the layer's
# number in its top bits) and a change time of its own, and still shows the lower file.
overlay_metacopy_case() {
  local name="overlay (xino, metacopy): the lower file after a chmod through the overlay"
  if ! start_ns; then
    skip "$name" "$(ns_why)"
    return
  fi
  mkdir -p xino/lower xino/upper xino/merged
  if ! { in_ns mount -t tmpfs tmpfs xino/lower && in_ns mount -t tmpfs tmpfs xino/upper; } \
    2>overlay-err.txt; then
    skip "$name" "tmpfs did not mount: $(tail -n 1 overlay-err.txt)"
  elif ! in_ns sh -c 'mkdir xino/upper/u xino/upper/w && cp in.xml xino/lower/h.xml &&
      mount -t overlay overlay -o lowerdir=xino/lower,upperdir=xino/upper/u,workdir=xino/upper/w,xino=on,metacopy=on xino/merged' \
    2>overlay-err.txt; then
    skip "$name" "no overlay with xino=on,metacopy=on here: $(tail -n 1 overlay-err.txt)"
  elif ! in_ns chmod 600 xino/merged/h.xml ||
    [ "$(in_ns stat -c %b xino/upper/u/h.xml)" != 0 ] ||
    [ "$(in_ns stat -c %i xino/merged/h.xml)" = "$(in_ns stat -c %i xino/lower/h.xml)" ]; then
    skip "$name" "the chmod copied more than the metadata up, or xino left the inode number"
  else
    run_ns xino/merged/h.xml xino/lower/h.xml
    expect_refused "$name" xino/lower/h.xml xino/lower/h.xml in.orig
  fi
  stop_ns
}

# The image that holds the input's file system where sysfs's name for it leads nowhere, and
# images within images. Each image is mounted without atime updates and made without lazy
# initialisation, so that a refused run leaves every byte of it as it was.
hidden_image_cases() {
  local names=("image behind a bind mount detached since"
    "image named only through another hard link"
    "image with /sys hidden"
    "nested images: the outer image as output"
    "nested images: the outer image's loop device as output"
    "new output in the file system that the input image holds"
    "new output in an image within the input image") name why="" written=""
  local mkfs=(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0)
  if ! command -v mkfs.ext4 >/dev/null; then
    why="no mkfs.ext4 (Debian: e2fsprogs)"
  elif ! start_ns; then
    why="$(ns_why)"
  else
    mkdir -p img/real img/view img/mnt img/inner
    # The image opens with a line of text in the boot block, which ext4 leaves alone: as an
    # input it gets past the look at line 1 and reaches the output's open.
    truncate -s 8M img/real/fs.img && "${mkfs[@]}" img/real/fs.img &&
      printf '<image/>\n' | dd of=img/real/fs.img conv=notrunc status=none &&
      in_ns mount --bind img/real img/view &&
      in_ns mount -o loop,noatime img/view/fs.img img/mnt 2>img-err.txt &&
      in_ns cp in.xml img/mnt/in.xml || why="no loop mount here: $(tail -n 1 img-err.txt)"
  fi
  if [ -n "$why" ]; then
    for name in "${names[@]}"; do skip "$name" "$why"; done
    stop_ns
    return
  fi
  # The image's bytes now, to compare with after each run. The first read of a file after a
  # mount writes to the journal: the inputs are read once before. The inner image's file
  # system, written out, makes the outer one's dirty again: sync twice.
  image_now() {
    in_ns sh -c 'cat img/mnt/in.xml; [ ! -e img/inner/in.xml ] || cat img/inner/in.xml' >/dev/null
    in_ns sh -c 'sync; sync'
    cp img/real/fs.img img/before.img
  }
  # Runs case NAME, the command after OUTPUT, which must refuse OUTPUT: the image kept byte
  # for byte, and a new output (NEW, when given) not made. A case after one that wrote the
  # image has nothing left to show.
  image_case() {
    local name=$1 new=$2 output=$3
    shift 3
    if [ -n "$written" ]; then
      fail "$name" "not run: \"$written\" wrote the image"
      return
    fi
    in_ns "$@" >stdout.txt 2>stderr.txt
    status=$?
    in_ns sh -c 'sync; sync'
    if ! cmp -s img/real/fs.img img/before.img; then
      written=$name
      fail "$name" "the image was written: exit status $status: $(cat stderr.txt)"
    elif [ -n "$new" ] && in_ns test -e "$new"; then
      fail "$name" "$new was made: exit status $status: $(cat stderr.txt)"
    else
      expect_refused "$name" "$output" img/real/fs.img img/before.img
    fi
  }

  in_ns umount -l img/view
  image_now
  if in_ns sh -c 'test -e "$(cat /sys/dev/block/$(mountpoint -d img/mnt)/loop/backing_file)"'
  then
    skip "${names[0]}" "sysfs still names the image by a path that leads to it"
  else
    image_case "${names[0]}" "" img/real/fs.img "$BIN" img/mnt/in.xml img/real/fs.img
  fi

  in_ns umount img/mnt
  ln img/real/fs.img img/link.img
  in_ns mount -o loop,noatime img/link.img img/mnt
  rm img/link.img
  image_now
  image_case "${names[1]}" "" img/real/fs.img "$BIN" img/mnt/in.xml img/real/fs.img
  image_case "${names[2]}" "" img/real/fs.img unshare -m sh -c \
    'mount -t tmpfs none /sys && exec "$0" img/mnt/in.xml img/real/fs.img' "$BIN"

  # An image in the image's file system, the input in that image's file system.
  local outer_loop
  outer_loop=$(in_ns findmnt -no SOURCE img/mnt)
  truncate -s 4M img/inner.img && "${mkfs[@]}" img/inner.img && in_ns cp img/inner.img img/mnt/ &&
    in_ns mount -o loop,noatime img/mnt/inner.img img/inner && in_ns cp in.xml img/inner/in.xml
  image_now
  image_case "${names[3]}" "" img/real/fs.img "$BIN" img/inner/in.xml img/real/fs.img
  outer_loop=${outer_loop:-no-loop-device-found}
  image_case "${names[4]}" "" "$outer_loop" "$BIN" img/inner/in.xml "$outer_loop"
  image_case "${names[5]}" img/mnt/new.xml img/mnt/new.xml "$BIN" img/real/fs.img img/mnt/new.xml
  image_case "${names[6]}" img/inner/new.xml img/inner/new.xml "$BIN" img/real/fs.img \
    img/inner/new.xml
  in_ns umount img/inner
  in_ns umount img/mnt
  stop_ns
}

# A missing output that appears between the run's look for it and its making: a read-only
# file put in its place, or its folder swapped for a symlink to a folder that holds one.
# strace holds back the run's next open after the one that found no output.
output_race_cases() {
  local names=("read-only output that appears before it is made"
    "output folder swapped for a symlink to a folder with a read-only output") name open_call first i
  local last
  rm -rf race
  mkdir -p race/d race/ro
  open_call=$(strace -o /dev/stdout -e trace=openat "$BIN" in.xml race/d/o.xml 2>/dev/null |
    grep -n '"race/d/o.xml".*ENOENT' | cut -d: -f1)
  if [ -z "$open_call" ] || ! strace -o /dev/null -e trace=openat \
    -e inject=openat:delay_enter=1:when=$((open_call + 1)) true 2>/dev/null; then
    for name in "${names[@]}"; do
      skip "$name" "$(strace_why "no strace that delays a system call, or no openat of a missing output")"
    done
    return
  fi
  for i in 0 1; do
    name=${names[$i]}
    rm -rf race/d race/d.away race/trace.txt
    mkdir race/d
    printf 'old\n' >race/ro/o.xml
    chmod 0444 race/ro/o.xml
    # LeakSanitizer cannot work under ptrace.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o race/trace.txt \
      -e trace=openat -e inject=openat:delay_enter=2000000:when=$((open_call + 1)) \
      "$BIN" in.xml race/d/o.xml >stdout.txt 2>stderr.txt &
    first=$!
    if ! wait_for 'grep -qs "\"race/d/o.xml\".*ENOENT" race/trace.txt'; then
      wait "$first"
      fail "$name" "the run never looked for its output"
      continue
    fi
    # The held-back call is the last line, unfinished, or not yet begun.
    last=$(tail -n 1 race/trace.txt)
    if ! kill -0 "$first" 2>/dev/null ||
      [[ "$last" == *" = "* && "$last" != *'"race/d/o.xml"'*ENOENT* ]] || [[ "$last" == "+++"* ]]
    then
      wait "$first"
      skip "$name" "the held-back open ran before the change: this machine was too slow"
      continue
    fi
    if [ "$i" = 0 ]; then
      cp -p race/ro/o.xml race/d/o.xml
    else
      mv race/d race/d.away && ln -s ro race/d
    fi
    wait "$first"
    status=$?
    # Either way the read-only file is now race/d/o.xml.
    expect_refused "$name" race/d/o.xml race/d/o.xml <(printf 'old\n')
  done
}

# A read-only FUSE view of the input's folder, the file changed through its own path while
# the run reads it through the view: no read refreshes what the view cached at the open.
# The run writes to a FIFO whose reader starts only after the change, far from the end of
# its input. Last, a writable view of a file that does not change: read whole, converted.
fuse_change_cases() {
  local names=() timeout change name why="" first
  for timeout in 1 60; do
    for change in "overwritten in place" "appended to"; do
      names+=("read-only FUSE view (attributes kept $timeout s): input $change while read")
    done
  done
  local writable="writable FUSE view: an input read and not changed converts" daemons=()
  fuse_check bindfs "bindfs, fuse3"
  if [ -z "$why" ]; then
    mkdir -p fro/src fro/view1 fro/view60 fro/rw
    yes '<row>строка</row>' | head -n 87381 >fro/big.orig
    cp fro/big.orig fro/src/big.xml
    in_ns bindfs -f -o ro,attr_timeout=1 fro/src fro/view1 2>bindfs-err.txt &
    daemons+=($!)
    in_ns bindfs -f -o ro,attr_timeout=60 fro/src fro/view60 2>>bindfs-err.txt &
    daemons+=($!)
    in_ns bindfs -f fro/src fro/rw 2>>bindfs-err.txt &
    daemons+=($!)
    wait_for 'in_ns mountpoint -q fro/view1 && in_ns mountpoint -q fro/view60 &&
      in_ns mountpoint -q fro/rw' || why="bindfs did not mount: $(cat bindfs-err.txt)"
  fi
  if [ -n "$why" ]; then
    for name in "${names[@]}" "$writable"; do skip "$name" "$why"; done
    end_daemons "${daemons[@]}"
    stop_ns
    return
  fi
  local i=0
  for timeout in 1 60; do
    for change in "overwritten in place" "appended to"; do
      name=${names[i]}
      i=$((i + 1))
      cp fro/big.orig fro/src/big.xml
      in_ns stat fro/view$timeout/big.xml >/dev/null
      rm -f fro/slow.fifo
      mkfifo fro/slow.fifo
      in_ns timeout 60 "$BIN" fro/view$timeout/big.xml fro/slow.fifo >stdout.txt 2>stderr.txt &
      first=$!
      timeout 30 bash -c '
        exec 4<fro/slow.fifo
        if [ "$1" = "appended to" ]; then
          yes "<row>late</row>" | head -n 1000 >>fro/src/big.xml
        else
          printf XXXXX | dd of=fro/src/big.xml bs=1 seek=$((3 << 19)) conv=notrunc status=none
        fi
        exec cat <&4' reader "$change" >/dev/null
      wait "$first"
      status=$?
      reported "$name" 1 "I/O error 32 (файл изменился во время чтения)" && pass "$name"
    done
  done
  cp fro/big.orig fro/src/big.xml
  run_ns fro/rw/big.xml fro/rw-out.xml
  # Markup with Cyrillic text and no declaration: the run says so, and converts.
  if reported "$writable" 0 "fro/rw/big.xml: $UNDECLARED"; then
    if sed 's/$/\r/' fro/big.orig | iconv -f UTF-8 -t CP1251 | cmp -s - fro/rw-out.xml; then
      pass "$writable"
    else
      fail "$writable" "the output is not the conversion"
    fi
  fi
  in_ns umount fro/view1 fro/view60 fro/rw
  end_daemons "${daemons[@]}"
  stop_ns
}

# A read that gives 0 (the end of the data) long before the size noted at the open, the file
# unchanged, as a FUSE or network file system can: the second read of the input's blocks is
# made to return 0. And a sysfs file, whose size (4096) its reads never reach, still converts.
early_end_cases() {
  local name="a read that ends early, the file unchanged" call
  yes '<row>строка</row>' | head -n 43690 >early.xml
  call=$(strace -o /dev/stdout -e trace=read "$BIN" early.xml early-out.xml 2>/dev/null |
    grep -n ', 131072) = 131072$' | sed -n 2p | cut -d: -f1)
  if [ -z "$call" ] ||
    ! strace -o /dev/null -e trace=read -e inject=read:retval=0:when=1000 true 2>/dev/null; then
    skip "$name" "$(strace_why "no strace that makes a read return 0, or no block read of the input")"
  else
    rm -f early-out.xml
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -o /dev/null \
      -e trace=read -e inject=read:retval=0:when="$call" "$BIN" early.xml early-out.xml \
      >stdout.txt 2>stderr.txt
    status=$?
    reported "$name" 1 "I/O error 32 (файл изменился во время чтения)" && pass "$name"
  fi
  rm -f early.xml early-out.xml

  name="a sysfs file, shorter than its size, converts"
  # A file whose text does not change while the tests run (as a count of events would).
  local sysfs="" file held
  for file in /sys/devices/system/cpu/online /sys/kernel/profiling; do
    [ -r "$file" ] || continue
    held=$(wc -c <"$file")
    if [ "$held" -gt 0 ] && [ "$(stat -c %s "$file")" -gt "$held" ]; then
      sysfs=$file
      break
    fi
  done
  if [ -z "$sysfs" ]; then
    skip "$name" "no sysfs file here that shows more than it holds"
  else
    run "$sysfs" sysfs-out.xml
    if reported "$name" 0 ""; then
      if [ "$(tr -d '\r' <sysfs-out.xml)" = "$(cat "$sysfs")" ]; then
        pass "$name"
      else
        fail "$name" "the output is not the file's text"
      fi
    fi
  fi
}

# Copies of the input that are files of their own: converting into them is no harm. A copy
# that keeps the times (cp -a) on another file system, and a copy that shares the input's
# blocks (a reflink, on XFS), both as the output.
copy_cases() {
  local name="a cp -a copy on another file system as output converts"
  local reflink="a reflink copy as output converts"
  if ! start_ns; then
    skip "$name" "$(ns_why)"
    skip "$reflink" "$(ns_why)"
    return
  fi
  mkdir -p copies/tmp copies/xfs
  if ! in_ns mount -t tmpfs tmpfs copies/tmp 2>copy-err.txt; then
    skip "$name" "tmpfs did not mount: $(cat copy-err.txt)"
  else
    in_ns cp -a in.xml copies/tmp/in.xml
    run_ns in.xml copies/tmp/in.xml
    if reported "$name" 0 ""; then
      if in_ns cmp -s copies/tmp/in.xml expected.txt; then
        pass "$name"
      else
        fail "$name" "the output is not the conversion"
      fi
    fi
  fi
  if ! command -v mkfs.xfs >/dev/null; then
    skip "$reflink" "no mkfs.xfs (Debian: xfsprogs)"
  elif ! { truncate -s 320M copies/xfs.img && mkfs.xfs -q -m reflink=1 copies/xfs.img &&
    in_ns mount -o loop copies/xfs.img copies/xfs; } 2>copy-err.txt; then
    skip "$reflink" "no XFS with reflinks mounted here: $(tail -n 1 copy-err.txt)"
  else
    in_ns cp in.xml copies/xfs/in.xml
    if ! in_ns cp -a --reflink=always copies/xfs/in.xml copies/xfs/copy.xml 2>copy-err.txt; then
      skip "$reflink" "cp made no reflink: $(cat copy-err.txt)"
    else
      run_ns copies/xfs/in.xml copies/xfs/copy.xml
      if reported "$reflink" 0 ""; then
        if in_ns cmp -s copies/xfs/copy.xml expected.txt && in_ns cmp -s copies/xfs/in.xml in.orig
        then
          pass "$reflink"
        else
          fail "$reflink" "the output is not the conversion, or the input changed"
        fi
      fi
    fi
  fi
  in_ns umount copies/tmp
  in_ns umount copies/xfs
  stop_ns
  rm -rf copies
}

# An overlay that copies up the metadata alone (metacopy): after a chmod and a new
# modification time set through the overlay, the upper file holds no data and the overlay
# still shows the lower file's, whatever its times. Layers on one file system, and on two
# (xino).
overlay_new_time_cases() {
  local names=("overlay (metacopy): the lower file after a chmod and a new time through the overlay"
    "overlay (xino, metacopy): the lower file after a chmod and a new time through the overlay")
  local name layout options
  if ! start_ns; then
    for name in "${names[@]}"; do
      skip "$name" "$(ns_why)"
    done
    return
  fi
  for layout in one two; do
    if [ "$layout" = one ]; then
      name=${names[0]} options=metacopy=on
    else
      name=${names[1]} options=xino=on,metacopy=on
    fi
    mkdir -p mc-$layout/lower mc-$layout/upper mc-$layout/merged
    if ! { in_ns mount -t tmpfs tmpfs mc-$layout/lower && if [ "$layout" = one ]; then
      in_ns mount --bind mc-$layout/lower mc-$layout/upper && in_ns mkdir mc-$layout/lower/l &&
        in_ns mount --bind mc-$layout/lower/l mc-$layout/lower
    else in_ns mount -t tmpfs tmpfs mc-$layout/upper; fi; } 2>overlay-err.txt; then
      skip "$name" "tmpfs did not mount: $(tail -n 1 overlay-err.txt)"
      continue
    fi
    if ! in_ns sh -c "mkdir mc-$layout/upper/u mc-$layout/upper/w && cp in.xml mc-$layout/lower/h.xml &&
      mount -t overlay overlay -o lowerdir=mc-$layout/lower,upperdir=mc-$layout/upper/u,workdir=mc-$layout/upper/w,$options mc-$layout/merged" \
      2>overlay-err.txt; then
      skip "$name" "no overlay with $options here: $(tail -n 1 overlay-err.txt)"
    elif ! in_ns chmod 600 mc-$layout/merged/h.xml ||
      ! in_ns python3 -c 'import os, sys; os.utime(sys.argv[1], (1e9, 1e9))' mc-$layout/merged/h.xml ||
      [ "$(in_ns stat -c %b mc-$layout/upper/u/h.xml)" != 0 ] ||
      ! in_ns cmp -s mc-$layout/merged/h.xml in.orig; then
      skip "$name" "the chmod or the new time copied more than the metadata up"
    else
      run_ns mc-$layout/merged/h.xml mc-$layout/lower/h.xml
      expect_refused "$name" mc-$layout/lower/h.xml mc-$layout/lower/h.xml in.orig
    fi
  done
  stop_ns
}

# Images that hold the input's file system reached in ways that a loop device's device and
# inode do not show: a loop device over a FUSE view of the image, and a FUSE daemon that
# serves the image itself (fuse2fs). Each image opens with a line of text in its boot
# block, which ext4 leaves alone, so that as an input it gets past the look at line 1.
fuse_image_cases() {
  local viewed="image loop-mounted from a FUSE view: the image as output"
  local second="image loop-mounted from a FUSE view: a second loop device over the image as output"
  local served=("image served by fuse2fs as input: a new output in its file system"
    "image served by fuse2fs as input: an existing output in its file system"
    "image served by fuse2fs: the input in it, the image as output") name why="" daemon=""
  local mkfs=(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0)
  fuse_check mkfs.ext4 e2fsprogs
  if [ -n "$why" ]; then
    for name in "$viewed" "$second" "${served[@]}"; do skip "$name" "$why"; done
    return
  fi
  mkdir -p fimg/real fimg/view fimg/mnt fimg/served
  truncate -s 8M fimg/real/fs.img fimg/served.img
  # The image's bytes now: the input read once (the first read after a mount writes to
  # the journal) and everything written out.
  fuse_image_now() {
    in_ns sh -c 'cat "$1" >/dev/null; sync' sh "$1"
    cp "$2" fimg/before.img
  }
  # Case NAME must refuse OUTPUT, the image IMAGE kept byte for byte.
  fuse_image_case() {
    local name=$1 output=$2 image=$3
    in_ns sync
    if ! cmp -s "$image" fimg/before.img; then
      fail "$name" "the image was written: exit status $status: $(cat stderr.txt)"
    else
      expect_refused "$name" "$output" "$image" fimg/before.img
    fi
  }

  if ! command -v bindfs >/dev/null; then
    skip "$viewed" "no bindfs (Debian: bindfs, fuse3)"
    skip "$second" "no bindfs (Debian: bindfs, fuse3)"
  elif ! "${mkfs[@]}" fimg/real/fs.img 2>fimg-err.txt ||
    ! { in_ns bindfs -f fimg/real fimg/view 2>fimg-err.txt &
      daemon=$!
      wait_for 'in_ns mountpoint -q fimg/view'
    }; then
    skip "$viewed" "bindfs did not mount: $(cat fimg-err.txt)"
    skip "$second" "bindfs did not mount: $(cat fimg-err.txt)"
  elif ! in_ns mount -o loop,noatime fimg/view/fs.img fimg/mnt 2>fimg-err.txt ||
    ! in_ns cp in.xml fimg/mnt/in.xml; then
    skip "$viewed" "no loop mount here: $(tail -n 1 fimg-err.txt)"
    skip "$second" "no loop mount here: $(tail -n 1 fimg-err.txt)"
  else
    fuse_image_now fimg/mnt/in.xml fimg/real/fs.img
    run_ns fimg/mnt/in.xml fimg/real/fs.img
    fuse_image_case "$viewed" fimg/real/fs.img fimg/real/fs.img
    # The cleanup detaches it should the script end first.
    if ! LOOP=$(losetup -f --show fimg/real/fs.img 2>fimg-err.txt); then
      LOOP=""
      skip "$second" "losetup failed: $(cat fimg-err.txt)"
    else
      fuse_image_now fimg/mnt/in.xml fimg/real/fs.img
      run_ns fimg/mnt/in.xml "$LOOP"
      fuse_image_case "$second" "$LOOP" fimg/real/fs.img
      losetup -d "$LOOP" && LOOP=""
    fi
  fi
  in_ns umount fimg/mnt 2>/dev/null
  in_ns umount fimg/view 2>/dev/null
  end_daemons $daemon

  # fuse2fs is given the image's absolute path, which the mount table shows as its source.
  if ! command -v fuse2fs >/dev/null; then
    why="no fuse2fs (Debian: fuse2fs)"
  elif ! { "${mkfs[@]}" fimg/served.img &&
    printf '<image/>\n' | dd of=fimg/served.img conv=notrunc status=none; } 2>fimg-err.txt ||
    ! { in_ns fuse2fs -f -o rw,fakeroot "$WORK/fimg/served.img" fimg/served >/dev/null 2>fimg-err.txt &
      daemon=$!
      wait_for 'in_ns mountpoint -q fimg/served'
    }; then
    why="fuse2fs did not mount: $(cat fimg-err.txt)"
  elif ! in_ns sh -c 'cp in.xml fimg/served/in.xml && printf "old\n" >fimg/served/old.xml'; then
    why="fuse2fs did not take a file: $(cat fimg-err.txt)"
  fi
  if [ -n "$why" ]; then
    for name in "${served[@]}"; do skip "$name" "$why"; done
  else
    # fuse2fs writes the image on its own schedule: outputs in its file system are judged
    # by what it shows, the image as output with the file system served read-only.
    printf 'old\n' >fimg/old.orig
    run_ns fimg/served.img fimg/served/new.xml
    if in_ns test -e fimg/served/new.xml; then
      fail "${served[0]}" "fimg/served/new.xml was made: exit status $status: $(cat stderr.txt)"
    else
      expect_refused "${served[0]}" fimg/served/new.xml fimg/served/in.xml in.orig
    fi
    run_ns fimg/served.img fimg/served/old.xml
    expect_refused "${served[1]}" fimg/served/old.xml fimg/served/old.xml fimg/old.orig
    in_ns umount fimg/served
    end_daemons $daemon
    if ! { in_ns fuse2fs -f -o ro,fakeroot "$WORK/fimg/served.img" fimg/served >/dev/null \
      2>fimg-err.txt &
      daemon=$!
      wait_for 'in_ns mountpoint -q fimg/served'
    }; then
      fail "${served[2]}" "fuse2fs did not mount the image again: $(cat fimg-err.txt)"
    else
      cp fimg/served.img fimg/before.img
      run_ns fimg/served/in.xml "$WORK/fimg/served.img"
      expect_refused "${served[2]}" "$WORK/fimg/served.img" fimg/served.img fimg/before.img
    fi
  fi
  in_ns umount fimg/served 2>/dev/null
  end_daemons $daemon
  stop_ns
  rm -rf fimg
}

# A long line to a pipe is checked as it streams past and then read again on its way out
# (a regular output takes it in one pass). A write through a shared mapping to a page
# already written through it changes neither time of the file, so only the bytes can tell:
# none that the first read did not check may be written. The second read's first block is
# held back while the mapping writes XYZ. The output is a FIFO that cat empties into a file.
mapped_change_case() {
  local name="long line changed through a mapping between its check and its second read"
  local shm call first writer drain
  if [ ! -d /dev/shm ] || ! shm=$(mktemp -d /dev/shm/vandrel-mapped.XXXXXX); then
    skip "$name" "no tmpfs at /dev/shm"
    return
  fi
  python3 -c "import sys; open(sys.argv[1], 'w').write('<a>\n' + 'a' * (3 << 20) + '\n</a>\n')" \
    "$shm/in.xml"
  mkfifo "$shm/out.fifo"
  cat "$shm/out.fifo" >/dev/null &
  drain=$!
  call=$(strace -o /dev/stdout -e trace=pread64 "$BIN" "$shm/in.xml" "$shm/out.fifo" 2>/dev/null |
    grep -n ', 4) = ' | head -n 1 | cut -d: -f1)
  wait "$drain"
  if [ -z "$call" ] ||
    ! strace -o /dev/null -e trace=read -e inject=read:delay_enter=1 true 2>/dev/null; then
    skip "$name" "$(strace_why "no strace that delays a system call, or no second read")"
    rm -rf "$shm"
    return
  fi
  cat "$shm/out.fifo" >"$shm/out.xml" &
  drain=$!
  # The page is written once before the run (its time set then), and again during it.
  python3 -c "
import mmap, os, sys, time
with open(sys.argv[1], 'r+b') as f:
    m = mmap.mmap(f.fileno(), 0)
    m[2 << 20] = ord('a')
    open(sys.argv[2], 'w').close()
    for _ in range(600):
        if os.path.exists(sys.argv[3]):
            break
        time.sleep(0.05)
    m[2 << 20:(2 << 20) + 3] = b'XYZ'
    m.close()" "$shm/in.xml" "$shm/ready" "$shm/go" &
  writer=$!
  while [ ! -e "$shm/ready" ] && kill -0 "$writer" 2>/dev/null; do sleep 0.05; done
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -o /dev/null \
    -e trace=pread64 -e inject=pread64:delay_enter=2000000:when="$call" \
    "$BIN" "$shm/in.xml" "$shm/out.fifo" >stdout.txt 2>stderr.txt &
  first=$!
  sleep 1
  touch "$shm/go"
  wait "$writer"
  wait "$first"
  status=$?
  wait "$drain"
  if reported "$name" 1 "I/O error 32 (файл изменился во время чтения)"; then
    if grep -q XYZ "$shm/out.xml" 2>/dev/null; then
      fail "$name" "bytes that were never checked were written"
    else
      pass "$name"
    fi
  fi
  rm -rf "$shm"
}

alias_and_race_cases() {
  fuse_cases
  overlay_new_time_cases
  fuse_image_cases
  fuse_change_cases
  early_end_cases
  mapped_change_case
  copy_cases
  overlay_metacopy_case
  hidden_image_cases
  output_race_cases
}

# An input whose data a byte 26 ends is written while it is read: the run must fail as it
# does where the file's end ends them. strace slows every read, so that the change lands
# long before the run meets the 26.
ctrl_z_change_case() {
  local name="input ending in a 26 written while read" first
  yes '<row>строка</row>' | head -n 350000 >ctrl-z.xml  # 8 MiB in lines of 24 bytes
  printf '\x1a' >>ctrl-z.xml
  run ctrl-z.xml ctrl-z-out.xml
  if [ "$status" != 0 ]; then
    fail "$name" "the unchanged input already fails: status $status, $(cat stderr.txt)"
    return
  fi
  if ! strace -o /dev/null -e trace=read -e inject=read:delay_enter=1 true 2>/dev/null; then
    skip "$name" "$(strace_why "no strace that delays a system call")"
    return
  fi
  rm -f ctrl-z-out.xml
  # 40 ms a read: the host's 64 block reads take over 2.5 s. (A sanitized build's leak
  # check cannot run under ptrace.)
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -o /dev/null -e trace=read -e inject=read:delay_enter=40000 \
    "$BIN" ctrl-z.xml ctrl-z-out.xml >stdout.txt 2>stderr.txt &
  first=$!
  # The output's first block is written once the input's first is read; then one byte in
  # the part already read and five in the part not yet read are overwritten, ASCII for
  # ASCII, so that every line stays UTF-8.
  if ! wait_for '[ -s ctrl-z-out.xml ]'; then
    wait "$first"
    fail "$name" "the run wrote nothing: $(cat stderr.txt)"
    return
  fi
  printf 'X' | dd of=ctrl-z.xml bs=1 seek=1 conv=notrunc status=none
  printf 'XXXXX' | dd of=ctrl-z.xml bs=1 seek=$((300000 * 24)) conv=notrunc status=none
  wait "$first"
  status=$?
  if [ "$status" = 1 ] &&
    report_is "$(cat stderr.txt)" "I/O error 32 (файл изменился во время чтения)"; then
    pass "$name"
  else
    fail "$name" "exit status $status, stderr '$(cat stderr.txt)'"
  fi
  rm -f ctrl-z.xml ctrl-z-out.xml
}

# --- Outputs and inputs that others share ---

# A FUSE passthrough built for these cases, which misbehaves as its first word says (see its
# source below). Sets LIARFS to the program, or why to the reason it cannot run here.
LIARFS=""
build_liarfs() {
  why=""
  if [ ! -c /dev/fuse ]; then
    why="no /dev/fuse here"
  elif ! command -v cc >/dev/null; then
    why="no C compiler (Debian: gcc)"
  elif [ ! -e /usr/include/fuse3/fuse.h ]; then
    why="no FUSE headers (Debian: libfuse3-dev)"
  fi
  [ -z "$why" ] || return 1
  [ -n "$LIARFS" ] && return 0
  cat >liarfs.c <<'CODE'
/* A passthrough of SOURCE at MOUNTPOINT that misbehaves as MODE says:
 *   truncate-lies  a truncate answers yes and changes nothing
 *   eintr          a read past the first 4 KiB fails with EINTR, every time
 *   gate:N:PATH    the first read at offset N or past waits until PATH exists, having
 *                  made PATH.waiting
 * Usage: liarfs MODE SOURCE MOUNTPOINT */
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *mode, *source, *gate_path;
static off_t gate_at = -1;

static void real(char *out, const char *path) { snprintf(out, PATH_MAX, "%s%s", source, path); }

/* Every read and write reaches the daemon: no page cache, no attributes kept. */
static void *lf_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->direct_io = 1;
  return NULL;
}
static int lf_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (fi) return fstat(fi->fh, st) ? -errno : 0;
  real(p, path);
  return lstat(p, st) ? -errno : 0;
}
static int lf_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  char p[PATH_MAX];
  struct dirent *e;
  DIR *d;
  (void)off, (void)fi, (void)flags;
  real(p, path);
  if (!(d = opendir(p))) return -errno;
  while ((e = readdir(d))) fill(buf, e->d_name, NULL, 0, 0);
  closedir(d);
  return 0;
}
static int lf_open(const char *path, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  int fd;
  real(p, path);
  if ((fd = open(p, fi->flags & ~O_TRUNC)) < 0) return -errno;
  fi->fh = fd;
  return 0;
}
static int lf_create(const char *path, mode_t m, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  int fd;
  real(p, path);
  if ((fd = open(p, fi->flags, m)) < 0) return -errno;
  fi->fh = fd;
  return 0;
}
static int lf_read(const char *path, char *buf, size_t n, off_t off, struct fuse_file_info *fi) {
  ssize_t got;
  (void)path;
  if (strcmp(mode, "eintr") == 0 && off >= 4096) return -EINTR;
  if (gate_at >= 0 && off >= gate_at) {
    char waiting[PATH_MAX];
    snprintf(waiting, sizeof waiting, "%s.waiting", gate_path);
    close(open(waiting, O_WRONLY | O_CREAT, 0644));
    while (access(gate_path, F_OK) != 0) usleep(10000);
    gate_at = -1;
  }
  got = pread(fi->fh, buf, n, off);
  return got < 0 ? -errno : (int)got;
}
static int lf_write(const char *path, const char *buf, size_t n, off_t off,
                    struct fuse_file_info *fi) {
  ssize_t put;
  (void)path;
  put = pwrite(fi->fh, buf, n, off);
  return put < 0 ? -errno : (int)put;
}
static int lf_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  char p[PATH_MAX];
  if (strcmp(mode, "truncate-lies") == 0) return 0;
  if (fi) return ftruncate(fi->fh, size) ? -errno : 0;
  real(p, path);
  return truncate(p, size) ? -errno : 0;
}
static int lf_unlink(const char *path) {
  char p[PATH_MAX];
  real(p, path);
  return unlink(p) ? -errno : 0;
}
static int lf_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close(fi->fh);
  return 0;
}
static const struct fuse_operations ops = {
    .init = lf_init, .getattr = lf_getattr, .readdir = lf_readdir, .open = lf_open,
    .create = lf_create, .read = lf_read, .write = lf_write, .truncate = lf_truncate,
    .unlink = lf_unlink, .release = lf_release,
};
int main(int argc, char **argv) {
  char *args[] = {argv[0], "-f", "-s", argv[3], NULL};
  if (argc != 4 || !(source = realpath(argv[2], NULL))) return 2;
  mode = argv[1];
  if (strncmp(mode, "gate:", 5) == 0) {
    gate_at = strtoll(mode + 5, NULL, 10);
    gate_path = strchr(mode + 5, ':') + 1;
  }
  return fuse_main(4, args, &ops, NULL);
}
CODE
  if ! cc -O1 -I/usr/include/fuse3 liarfs.c -o liarfs -lfuse3 -lpthread 2>liarfs-err.txt; then
    why="the FUSE passthrough did not build: $(head -n 1 liarfs-err.txt)"
    return 1
  fi
  LIARFS=$WORK/liarfs
}

# Mounts a liarfs of MODE over folder $2/src at $2/mnt in the namespace; the daemon's id in
# DAEMON. False, with why set, when it did not mount.
mount_liarfs() {
  mkdir -p "$2/src" "$2/mnt"
  in_ns "$LIARFS" "$1" "$2/src" "$2/mnt" 2>"$2/err.txt" &
  DAEMON=$!
  wait_for "in_ns mountpoint -q $2/mnt" && return 0
  why="the FUSE passthrough did not mount: $(cat "$2/err.txt")"
  return 1
}

# A line of 600 KiB that proves not to be UTF-8 at its last byte, between two short lines:
# it goes past what a run holds, and its right form is an empty line.
# A note names the input as its command word stands.
MALFORMED_NOTE="malformed.xml: строка 2 не в кодировке UTF-8 и записана пустой"
make_malformed_line() {
  { printf '<a>\n'; head -c $((600 << 10)) /dev/zero | tr '\0' z; printf '\xff\n</a>\n'; } >"$1"
}
MALFORMED_OUT=$'<a>\r\n\r\n</a>\r\n'

# A long line sent straight out is cut back, should it prove malformed, only in an output
# that this run made or emptied by its name; everywhere else nothing is ever cut.
long_line_output_cases() {
  local name first
  make_malformed_line malformed.xml

  name="long malformed line to a 1<> standard output: no byte cut"
  head -c 1200000 /dev/zero | tr '\0' d >data.bin
  cp data.bin data.orig
  "$BIN" malformed.xml - 1<>data.bin 2>stderr.txt
  status=$?
  : >stdout.txt
  if reported "$name" 2 "$MALFORMED_NOTE"; then
    if cmp -s data.bin <(printf '%s' "$MALFORMED_OUT"; tail -c +14 data.orig); then
      pass "$name"
    else
      fail "$name" "data.bin holds $(stat -c %s data.bin) bytes, not the output over its start"
    fi
  fi
  rm -f data.bin data.orig

  name="long malformed line over ulimit -f"
  (ulimit -f 400 && exec "$BIN" malformed.xml fsize-long.xml) >stdout.txt 2>stderr.txt
  status=$?
  if reported "$name" 1 "I/O error 223 (File too large)"; then
    if cmp -s fsize-long.xml <(printf '<a>\r\n'); then
      pass "$name"
    else
      fail "$name" "the output holds $(stat -c %s fsize-long.xml) bytes, not the line before"
    fi
  fi
  rm -f fsize-long.xml

  name="long malformed line to a memfd sealed against shrinking"
  python3 -c 'import fcntl, os, subprocess, sys
fd = os.memfd_create("out", os.MFD_ALLOW_SEALING)
fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
status = subprocess.run(sys.argv[1:], stdout=fd).returncode
os.lseek(fd, 0, os.SEEK_SET)
open("memfd-out.xml", "wb").write(os.read(fd, 1 << 22))
sys.exit(status)' "$BIN" malformed.xml - 2>stderr.txt
  status=$?
  : >stdout.txt
  if reported "$name" 2 "$MALFORMED_NOTE"; then
    if cmp -s memfd-out.xml <(printf '%s' "$MALFORMED_OUT"); then
      pass "$name"
    else
      fail "$name" "the output holds $(stat -c %s memfd-out.xml) bytes"
    fi
  fi

  local ns_names=("long malformed line filling a tmpfs"
    "long malformed line to >> of an append-only file"
    "long malformed line to >> while another writer appends"
    "long malformed line to a FUSE output whose truncate does nothing")
  if ! start_ns; then
    for name in "${ns_names[@]}"; do skip "$name" "$(ns_why)"; done
    return
  fi
  # One page short of the line's third block: the disk fills part way through the line.
  name=${ns_names[0]}
  mkdir -p small
  if ! in_ns mount -t tmpfs -o size=$((384 - 4))k tmpfs small 2>tmpfs-err.txt; then
    skip "$name" "tmpfs did not mount: $(cat tmpfs-err.txt)"
  else
    run_ns malformed.xml small/out.xml
    if reported "$name" 1 "I/O error 112 (No space left on device)"; then
      if in_ns cmp -s small/out.xml <(printf '<a>\r\n'); then
        pass "$name"
      else
        fail "$name" "the output holds $(in_ns stat -c %s small/out.xml) bytes, not the line before"
      fi
    fi
    in_ns umount small
  fi

  name=${ns_names[1]}
  mkdir -p appendonly
  if ! in_ns mount -t tmpfs tmpfs appendonly 2>tmpfs-err.txt; then
    skip "$name" "tmpfs did not mount: $(cat tmpfs-err.txt)"
  elif ! in_ns sh -c 'printf "old\n" >appendonly/log && chattr +a appendonly/log' 2>chattr-err.txt
  then
    skip "$name" "no chattr +a on a tmpfs here: $(cat chattr-err.txt)"
  else
    in_ns sh -c '"$1" malformed.xml - >>appendonly/log' sh "$BIN" >stdout.txt 2>stderr.txt
    status=$?
    if reported "$name" 2 "$MALFORMED_NOTE"; then
      if in_ns cmp -s appendonly/log <(printf 'old\n%s' "$MALFORMED_OUT"); then
        pass "$name"
      else
        fail "$name" "the log holds $(in_ns stat -c %s appendonly/log) bytes"
      fi
    fi
    in_ns chattr -a appendonly/log
    in_ns umount appendonly
  fi

  # The run reads its input through a FUSE view that holds its first read past 400 KiB,
  # deep in the long line, until another writer has appended its lines to the log.
  name=${ns_names[2]}
  if ! build_liarfs || ! mount_liarfs "gate:$((400 << 10)):$WORK/gate" gated; then
    skip "$name" "$why"
  else
    cp malformed.xml gated/src/in.xml
    printf 'old\n' >shared.log
    in_ns "$BIN" gated/mnt/in.xml - >>shared.log 2>stderr.txt &
    first=$!
    if ! wait_for '[ -e gate.waiting ]'; then
      fail "$name" "the run never read past 400 KiB"
    else
      for i in 1 2 3 4 5 6 7 8; do printf 'other %d\n' "$i" >>shared.log; done
      touch gate
    fi
    wait "$first"
    status=$?
    : >stdout.txt
    if reported "$name" 2 "gated/mnt/in.xml: строка 2 не в кодировке UTF-8 и записана пустой"; then
      if [ "$(grep -c '^other [1-8]$' shared.log)" != 8 ] || grep -q z shared.log ||
        ! cmp -s <(grep -v '^other' shared.log) <(printf 'old\n%s' "$MALFORMED_OUT"); then
        fail "$name" "the log holds $(grep -c '^other [1-8]$' shared.log) of 8 lines whole, $(tr -cd z <shared.log | wc -c) bytes of the long line"
      else
        pass "$name"
      fi
    fi
    in_ns umount gated/mnt
    end_daemons "$DAEMON"
  fi
  rm -f gate gate.waiting

  name=${ns_names[3]}
  local existing="an existing output on a FUSE file system whose truncate does nothing"
  if ! build_liarfs || ! mount_liarfs truncate-lies lying; then
    skip "$name" "$why"
    skip "$existing" "$why"
  else
    run_ns malformed.xml lying/mnt/out.xml
    reported "$name" 1 "I/O error 31 (выходной файл не укоротился, его последняя строка неполна)" &&
      pass "$name"
    # Emptying it at the open is a cut too: the output would end in the old file's bytes.
    printf 'old bytes, more of them than the output has\n' >lying/src/old.xml
    cp lying/src/old.xml lying-old.orig
    run_ns in.xml lying/mnt/old.xml
    if reported "$existing" 1 "${CANNOT_WRITE}lying/mnt/old.xml (файл не очистился)"; then
      if cmp -s lying/src/old.xml lying-old.orig; then
        pass "$existing"
      else
        fail "$existing" "the output was written"
      fi
    fi
    in_ns umount lying/mnt
    end_daemons "$DAEMON"
  fi
  stop_ns
}

# Two runs that write one output through one description, which both inherited: the lock
# must keep the second out all the same. The first run is held by its input, a FIFO kept
# open, until the second has tried.
shared_description_cases() {
  local inherited="two runs through one inherited >> description" two="two runs through two >> opens"
  local legit="runs one after another on one >>, and - - redirected, convert" first inode
  rm -f all.xml hold.fifo
  : >all.xml
  inode=$(stat -c %i all.xml)
  mkfifo hold.fifo
  exec 5<>hold.fifo 6>>all.xml
  "$BIN" hold.fifo - >&6 2>first-err.txt 5>&- 6>&- &
  first=$!
  printf 'a\n' >&5
  if ! wait_for 'grep -q " WRITE .*:$inode " /proc/locks'; then
    fail "$inherited" "the first run never locked its output"
    fail "$two" "the first run never locked its output"
  else
    "$BIN" in.xml - >&6 2>stderr.txt
    status=$?
    : >stdout.txt
    reported "$inherited" 1 "${CANNOT_WRITE}- (файл заблокирован другим процессом)"
    local inherited_ok=$?
    "$BIN" in.xml - >>all.xml 2>stderr.txt
    status=$?
    reported "$two" 1 "${CANNOT_WRITE}- (файл заблокирован другим процессом)" && pass "$two"
  fi
  printf 'b\n' >&5
  exec 5>&- 6>&-
  wait "$first"
  status=$?
  if [ "${inherited_ok:-1}" = 0 ]; then
    if [ "$status" = 0 ] && cmp -s all.xml <(printf 'a\r\nb\r\n'); then
      pass "$inherited"
    else
      fail "$inherited" "the first run: status $status, $(wc -c <all.xml) bytes: $(cat first-err.txt)"
    fi
  fi

  : >all.xml
  "$BIN" in.xml - >>all.xml 2>stderr.txt && "$BIN" in.xml - >>all.xml 2>>stderr.txt &&
    "$BIN" - - <in.xml >one.xml 2>>stderr.txt
  status=$?
  if [ "$status" = 0 ] && [ ! -s stderr.txt ] && cmp -s all.xml <(cat expected.txt expected.txt) &&
    cmp -s one.xml expected.txt; then
    pass "$legit"
  else
    fail "$legit" "status $status: $(cat stderr.txt)"
  fi
  rm -f all.xml one.xml hold.fifo
}

# A run whose standard input another reader shares: the other reader takes the rest of the
# file while the run waits to open its output, a FIFO, once it has read its first block.
shared_input_case() {
  local name="standard input shared with another reader" first pos
  yes '<row>строка</row>' | head -n 100000 >shared-in.xml
  rm -f shared.fifo
  mkfifo shared.fifo
  exec 7<shared-in.xml
  "$BIN" - shared.fifo <&7 >stdout.txt 2>stderr.txt 7<&- &
  first=$!
  if ! wait_for 'pos=$(awk "/^pos:/ {print \$2}" /proc/$first/fdinfo/0 2>/dev/null); [ "${pos:-0}" -gt 0 ]'
  then
    fail "$name" "the run never read its input"
  else
    cat <&7 >/dev/null
  fi
  exec 7<&-
  timeout 30 cat shared.fifo >/dev/null
  wait "$first"
  status=$?
  reported "$name" 1 "I/O error 32 (часть входного файла прочитал другой процесс)" && pass "$name"
  rm -f shared-in.xml shared.fifo
}

# After a byte 26 a run reads on only to learn whether input follows: from a pipe, no
# further than 64 KiB of bytes that decide nothing, and with its output written first.
end_mark_pipe_cases() {
  local zeros="after a 26, a pipe that sends only zeros"
  local silent="after a 26, a pipe writer that sends nothing: the output written while it waits"
  local first
  { printf '<a/>\n\x1a'; cat /dev/zero; } | timeout 30 "$BIN" - zeros-out.xml >stdout.txt 2>stderr.txt
  status=${PIPESTATUS[1]}
  if reported "$zeros" 2 "-: данные после байта 26 (Ctrl-Z) в строке 2 прочитаны не до конца и не преобразованы"
  then
    if cmp -s zeros-out.xml <(printf '<a/>\r\n'); then
      pass "$zeros"
    else
      fail "$zeros" "the output is not the line before the 26"
    fi
  fi

  rm -f silent.fifo silent-out.xml
  mkfifo silent.fifo
  exec 8<>silent.fifo
  "$BIN" silent.fifo silent-out.xml >stdout.txt 2>stderr.txt 8>&- &
  first=$!
  printf '<a/>\n\x1a' >&8
  local written=no
  wait_for 'cmp -s silent-out.xml <(printf "<a/>\r\n")' && written=yes
  exec 8>&-
  wait "$first"
  status=$?
  if reported "$silent" 0 ""; then
    if [ "$written" = yes ]; then
      pass "$silent"
    else
      fail "$silent" "the output was not written while the run waited"
    fi
  fi
  rm -f silent.fifo silent-out.xml zeros-out.xml
}

# A FUSE input whose every read past its first 4 KiB fails with EINTR: retried without
# end, the run would never stop.
eintr_case() {
  local name="a read that fails with EINTR every time"
  if ! build_liarfs || ! start_ns; then
    skip "$name" "${why:-$(ns_why)}"
    return
  fi
  if ! mount_liarfs eintr interrupted; then
    skip "$name" "$why"
  else
    yes '<row>строка</row>' | head -n 1000 >interrupted/src/in.xml
    in_ns timeout 30 "$BIN" interrupted/mnt/in.xml interrupted-out.xml >stdout.txt 2>stderr.txt
    status=$?
    reported "$name" 1 "I/O error 31 (Interrupted system call)" && pass "$name"
    in_ns umount interrupted/mnt
    end_daemons "$DAEMON"
  fi
  stop_ns
}

shared_cases() {
  long_line_output_cases
  shared_description_cases
  shared_input_case
  end_mark_pipe_cases
  eintr_case
}

big_cases() {
  # 1 GiB of short lines: memory stays that of one line, whatever the file's size.
  local line='<row id="1">Привет, мир</row>'
  yes "$line" | head -c $((1 << 30)) >big.xml
  printf '\n' >>big.xml
  read -r code kib < <(peak_kib big-err.txt big.xml big-out.xml)
  if [ "$code" != 0 ]; then
    fail "1 GiB of lines" "exit status $code: $(cat big-err.txt)"
  elif [ "$kib" -gt $((8 << 10)) ]; then
    fail "1 GiB of lines" "peak memory $kib KiB"
  elif ! iconv -f UTF-8 -t CP1251 big.xml | sed 's/$/\r/' | cmp -s - big-out.xml; then
    fail "1 GiB of lines" "the output differs from iconv's"
  else
    pass "1 GiB of lines" "peak $kib KiB"
  fi
  rm -f big.xml big-out.xml

  # One line of 256 MiB from a file to a file: recoded straight into the output, in the
  # memory of the buffers.
  { head -c $((128 << 20)) /dev/zero | tr '\0' 'a'; yes 'Я' | tr -d '\n' | head -c $((128 << 20)); } \
    >line.xml
  { iconv -f UTF-8 -t CP1251 line.xml; printf '\r\n'; } >line-expected.txt
  read -r code kib < <(peak_kib line-err.txt line.xml line-out.xml)
  if [ "$code" != 0 ]; then
    fail "256 MiB line" "exit status $code: $(cat line-err.txt)"
  elif [ "$kib" -gt $((16 << 10)) ]; then
    fail "256 MiB line" "peak memory $kib KiB, over 16 MiB"
  elif ! cmp -s line-expected.txt line-out.xml; then
    fail "256 MiB line" "the output differs from iconv's"
  else
    pass "256 MiB line" "peak $kib KiB"
  fi
  # The same from a pipe: held once, as its recoded bytes.
  cat line.xml | /usr/bin/time -f %M -o peak.txt "$BIN" /dev/stdin line-out.xml 2>line-err.txt
  code=$?
  kib=$(tail -n 1 peak.txt)
  local bound=$(((256 << 10) * 105 / 100 + (8 << 10)))  # KiB: 1.05 times the line and 8 MiB
  if [ "$code" != 0 ]; then
    fail "256 MiB line from a pipe" "exit status $code: $(cat line-err.txt)"
  elif [ "$kib" -gt "$bound" ]; then
    fail "256 MiB line from a pipe" "peak memory $kib KiB, over $bound"
  elif ! cmp -s line-expected.txt line-out.xml; then
    fail "256 MiB line from a pipe" "the output differs from iconv's"
  else
    pass "256 MiB line from a pipe" "peak $kib KiB"
  fi
  rm -f line.xml line-out.xml line-expected.txt
}

if [ "$MODE" = --big ]; then
  big_cases
  every_case_reported_once "${BIG_CASES[@]}"
else
  small_cases
  sharing_cases
  alias_and_race_cases
  ctrl_z_change_case
  shared_cases
  every_case_reported_once "${SMALL_CASES[@]}"
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
