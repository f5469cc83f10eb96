#!/usr/bin/env bash
# vandrel: real faults on the real binary: full devices and file systems, files of the wrong
# kind, the input given again as the output, path limits, Cyrillic names, memory limits.
#
# Usage: real_faults.sh BINARY [--big]
# --big runs only the large-file cases (a 1 GiB file, a 256 MiB line), which take a while.
# VANDREL_SANITIZED=1 skips the cases that cap the address space, which the sanitizers'
# shadow memory cannot live with; VANDREL_EMULATED=1 (BINARY starts the program under
# qemu-user) skips them too, as the emulator itself needs more than the cap.
set -uo pipefail

BIN=$(realpath "$1")
MODE=${2:-}
WORK=$(mktemp -d)
MOUNTED=""
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  chmod -R u+rwx "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1

NOT_FOUND="Файл не найден: "
CANNOT_READ="Не удается открыть на чтение файл: "
CANNOT_WRITE="Не удается открыть на запись файл: "

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
skip() { echo "skip $1: $2"; }

# Runs the binary with the arguments given; leaves its status in $status.
run() {
  "$BIN" "$@" >stdout.txt 2>stderr.txt
  status=$?
}

# Checks the last run: its status and the one line on standard error (none when empty).
reported() {
  local name=$1 want_status=$2 want_message=$3 want_err=""
  [ -n "$want_message" ] && want_err="vdrl: $want_message"
  if [ "$status" != "$want_status" ]; then
    fail "$name" "exit status $status, expected $want_status; stderr: $(cat stderr.txt)"
    return 1
  fi
  if [ "$(cat stderr.txt)" != "$want_err" ] || [ -s stdout.txt ]; then
    fail "$name" "stderr '$(cat stderr.txt)', expected '$want_err'"
    return 1
  fi
  return 0
}

# A small input with a BOM, a declaration and Cyrillic text, and its correct output.
printf '\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8"?>\n<a>Привет</a>\n' >in.xml
printf '<?xml version="1.0" encoding="windows-1251"?>\r\n<a>\xcf\xf0\xe8\xe2\xe5\xf2</a>\r\n' >expected.txt
cp in.xml in.orig

# The input must come through every case unchanged.
input_kept() {
  cmp -s in.xml in.orig || fail "$1" "the input was changed"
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
  reported "output on /dev/full" 1 "I/O error 112" && pass "output on /dev/full"
  input_kept "output on /dev/full"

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
    if reported "full tmpfs at close" 1 "I/O error 112"; then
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
  reported "input a directory" 1 "${NOT_FOUND}folder" && [ ! -e out-dir.xml ] &&
    pass "input a directory"

  if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sock; then
    run sock out-sock.xml
    reported "input a socket" 1 "${CANNOT_READ}sock" && [ ! -e out-sock.xml ] &&
      pass "input a socket"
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
    reported "input of mode 000" 1 "${CANNOT_READ}locked.xml" &&
      [ ! -e open/out-locked.xml ] && pass "input of mode 000"
  fi

  # --- Outputs that must be refused, the input left as it was ---
  ln in.xml hard.xml
  ln -s in.xml sym.xml
  local spelling
  for spelling in folder missing/out.xml in.xml ./in.xml hard.xml sym.xml "$WORK/in.xml"; do
    run in.xml "$spelling"
    reported "output $spelling" 1 "${CANNOT_WRITE}$spelling" && pass "output $spelling"
    input_kept "output $spelling"
  done
  [ ! -e missing ] || fail "output missing/out.xml" "the folder was created"

  # --- Path limits: the channel holds 259 bytes of path ---
  local folder259 name
  folder259=$(printf 'p%.0s' {1..200})
  mkdir "$folder259"
  for length in 259 260; do
    name=$folder259/$(printf 'f%.0s' $(seq $((length - 201 - 4))))".xml"
    [ ${#name} -eq "$length" ] || fail "path of $length bytes" "made ${#name} bytes"
    cp in.xml "$name"
    run "$name" out-long.xml
    if [ "$length" -eq 259 ]; then
      reported "input path of 259 bytes" 0 "" && cmp -s out-long.xml expected.txt &&
        pass "input path of 259 bytes"
    else
      reported "input path of 260 bytes" 1 "${CANNOT_READ}$name" && pass "input path of 260 bytes"
      rm -f out-long.xml
      run in.xml "$name"
      reported "output path of 260 bytes" 1 "${CANNOT_WRITE}$name" &&
        cmp -s "$name" in.xml && pass "output path of 260 bytes"
    fi
  done
  name=$folder259/$(printf 'o%.0s' $(seq 54)).xml
  run in.xml "$name"
  reported "output path of 259 bytes" 0 "" && cmp -s "$name" expected.txt &&
    pass "output path of 259 bytes"

  # --- Cyrillic file names ---
  cp in.xml "входные данные.xml"
  run "входные данные.xml" "выход.xml"
  reported "Cyrillic names" 0 "" && cmp -s "выход.xml" expected.txt && pass "Cyrillic names"
  run "нет такого.xml" "выход2.xml"
  reported "Cyrillic name not found" 1 "${NOT_FOUND}нет такого.xml" && [ ! -e "выход2.xml" ] &&
    pass "Cyrillic name not found"

  # --- A memory limit below what one long line needs ---
  if [ "${VANDREL_SANITIZED:-0}" = 1 ]; then
    skip "memory limit" "the sanitizers' shadow memory needs an unlimited address space"
  elif [ "${VANDREL_EMULATED:-0}" = 1 ]; then
    skip "memory limit" "the emulator needs more address space than the cap leaves"
  else
    { printf 'first\nsecond\n'; head -c $((192 << 20)) /dev/zero | tr '\0' 'z'; printf '\nlast\n'; } \
      >long-line.xml
    (ulimit -v $((128 << 10)) && exec "$BIN" long-line.xml out-oom.xml) >stdout.txt 2>stderr.txt
    status=$?
    if reported "memory limit" 1 "Out of memory"; then
      if cmp -s out-oom.xml <(printf 'first\r\nsecond\r\n'); then
        pass "memory limit"
      else
        fail "memory limit" "output is not the lines before the long one"
      fi
    fi
    rm -f long-line.xml out-oom.xml
  fi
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
    pass "1 GiB of lines (peak $kib KiB)"
  fi
  rm -f big.xml big-out.xml

  # One line of 256 MiB: held whole, at a few bytes of memory per byte of the line.
  { head -c $((128 << 20)) /dev/zero | tr '\0' 'a'; yes 'Я' | tr -d '\n' | head -c $((128 << 20)); } \
    >line.xml
  read -r code kib < <(peak_kib line-err.txt line.xml line-out.xml)
  local bound=$((6 * (256 << 10)))  # KiB: six bytes per byte of the line
  if [ "$code" != 0 ]; then
    fail "256 MiB line" "exit status $code: $(cat line-err.txt)"
  elif [ "$kib" -gt "$bound" ]; then
    fail "256 MiB line" "peak memory $kib KiB, over $bound"
  elif ! { iconv -f UTF-8 -t CP1251 line.xml; printf '\r\n'; } | cmp -s - line-out.xml; then
    fail "256 MiB line" "the output differs from iconv's"
  else
    pass "256 MiB line (peak $kib KiB)"
  fi
  rm -f line.xml line-out.xml
}

if [ "$MODE" = --big ]; then big_cases; else small_cases; fi
echo "$failures failed"
[ "$failures" -eq 0 ]
