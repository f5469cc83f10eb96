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
  reported "output on /dev/full" 1 "I/O error 112 (No space left on device)" &&
    pass "output on /dev/full"
  input_kept "output on /dev/full"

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
  # is closed.
  exec 3<>held.fifo
  timeout 60 "$BIN" held.fifo busy.xml >first-out.txt 2>first-err.txt 3>&- &
  first=$!
  if ! wait_for '[ ! -s busy.xml ]'; then
    fail "runs holding files" "the first run never emptied its output"
  else
    run in.xml busy.xml
    reported "second writer of an output being written" 1 "${CANNOT_WRITE}busy.xml" &&
      [ ! -s busy.xml ] && pass "second writer of an output being written"
    input_kept "second writer of an output being written"
    run busy.xml other.xml
    reported "reader of an output being written" 1 "${CANNOT_READ}busy.xml" &&
      [ ! -e other.xml ] && pass "reader of an output being written"
  fi
  printf 'a\n' >&3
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
  "$BIN" in.xml wait.fifo >first-out.txt 2>first-err.txt &
  first=$!
  if ! wait_for 'ls -l /proc/$first/fd 2>/dev/null | grep -qF "$(pwd -P)/in.xml"'; then
    fail "writer of an input being read" "the first run never opened its input"
  else
    printf 'other\n' >other.xml
    run other.xml in.xml
    reported "writer of an input being read" 1 "${CANNOT_WRITE}in.xml" &&
      pass "writer of an input being read"
    input_kept "writer of an input being read"
    run in.xml second-reader.xml
    reported "second reader of an input" 0 "" && cmp -s second-reader.xml expected.txt &&
      pass "second reader of an input"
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
    grep -n 'F_OFD_SETLK.*F_WRLCK' | cut -d: -f1)
  if [ -z "$lock_call" ] ||
    ! strace -o /dev/null -e trace=fcntl -e inject=fcntl:delay_enter=1:when="$lock_call" true \
      2>/dev/null; then
    skip "output grown by another run before the lock" "no strace that delays a system call"
  else
    rm -f race.xml
    strace -o /dev/null -e trace=fcntl \
      -e inject=fcntl:delay_enter=2000000:when="$lock_call" "$BIN" short.xml race.xml \
      >first-out.txt 2>first-err.txt &
    first=$!
    if ! wait_for '[ -e race.xml ]'; then
      fail "output grown by another run before the lock" "the first run never made its output"
    else
      run long-race.xml race.xml
      wait "$first"
      status_first=$?
      if [ "$status_first" = 0 ] && [ "$(od -An -tx1 race.xml | tr -d ' \n')" != "610d0a" ]; then
        fail "output grown by another run before the lock" "exit 0, $(wc -c <race.xml) bytes"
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
    reported "input $change while read" 1 "I/O error 32" && pass "input $change while read"
  done

  # --- overlayfs: the input through the merged view, the output through the lower layer ---
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    skip "overlay layer as output" "needs root and a mount namespace of its own (unshare -m)"
  else
    # In a mount namespace of its own, so that nothing stays mounted if the test dies.
    unshare -m bash -c '
      mount --make-rprivate / && mkdir ov && mount -t tmpfs tmpfs ov && cd ov &&
        mkdir lower upper work merged && cp ../in.xml lower/in.xml &&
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
        mkdir lower upper work merged other && cp ../in.xml lower/in.xml &&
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
      mkdir lower2 other/upper2 other/work2 merged2 && cp ../in.xml lower2/in.xml &&
        mount -t overlay overlay -o \
          lowerdir=lower2,upperdir=other/upper2,workdir=other/work2,xino=on merged2 &&
        [ "$(stat -c %i merged2/in.xml)" != "$(stat -c %i lower2/in.xml)" ] ||
        { echo "xino-unsupported 0 kept" >>../overlay-cases.txt; exit 0; }
      case_of renumbered-lower-as-output lower2/in.xml merged2/in.xml lower2/in.xml' \
      copied "$BIN" \
      2>overlay-err.txt
    if [ $? = 99 ]; then
      skip "overlay: a copied-up file" "no overlay mount here: $(tail -n 1 overlay-err.txt)"
    else
      local name copy_status kept
      while read -r name copy_status kept; do
        case $name in
          copied-up-upper-as-output | copied-up-merged-as-output | renumbered-lower-as-output)
            if [ "$copy_status" != 1 ] || [ "$kept" != kept ]; then
              fail "overlay: $name" "status $copy_status, input $kept"
            else
              pass "overlay: $name"
            fi ;;
          copy-as-output)
            if [ "$copy_status" != 0 ]; then
              fail "overlay: $name" "status $copy_status: $(cat overlay-copy-as-output.err)"
            else
              pass "overlay: a copy with its times kept, same inode number, other file system"
            fi ;;
          xino-unsupported) skip "overlay: renumbered inodes" "no xino overlay here" ;;
          *) fail "overlay cases" "$name" ;;
        esac
      done <overlay-cases.txt
    fi
  fi

  # --- A loop device over the input, and a second node for that device ---
  # Whole sectors: a loop device leaves out a part sector at the end.
  { cat in.xml; yes '<row>строка</row>'; } | head -c 4096 >loop.xml
  cp loop.xml loop.orig
  if [ "$(id -u)" -ne 0 ]; then
    skip "loop device over the input" "losetup needs root"
  elif ! LOOP=$(losetup -f --show loop.xml 2>losetup-err.txt); then
    LOOP=""
    skip "loop device over the input" "losetup failed: $(cat losetup-err.txt)"
  else
    run loop.xml "$LOOP"
    reported "loop device over the input" 1 "${CANNOT_WRITE}$LOOP" &&
      pass "loop device over the input"
    if ! mknod second.node b $((0x$(stat -c %t "$LOOP"))) $((0x$(stat -c %T "$LOOP"))) 2>/dev/null
    then
      skip "second node of the input device" "mknod is not allowed here"
    else
      run "$LOOP" second.node
      reported "second node of the input device" 1 "${CANNOT_WRITE}second.node" &&
        pass "second node of the input device"
    fi
    losetup -d "$LOOP" && LOOP=""
    cmp -s loop.xml loop.orig || fail "loop device over the input" "the input was changed"
  fi

  # --- The image that holds the input's file system, given as the output ---
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null || ! command -v mkfs.ext4 >/dev/null
  then
    skip "image of the input's file system" "needs root, a mount namespace and mkfs.ext4"
  else
    # Through the loop device's backing file, its other loop device, and the device itself.
    unshare -m bash -c '
      BIN=$1
      mount --make-rprivate / && truncate -s 8M image.raw && mkfs.ext4 -q -F image.raw &&
        mkdir image && mount -o loop image.raw image && cp in.xml image/in.xml &&
        second=$(losetup -f --show image.raw) || exit 99
      for output in image.raw "$second" "$(findmnt -no SOURCE image)"; do
        "$BIN" image/in.xml "$output" >/dev/null 2>"image-$(basename "$output").err"
        echo "$output $? $(stat -c %s image.raw)"
      done >image-cases.txt
      losetup -d "$second"
      umount image && mount -o loop,ro image.raw image && cmp -s image/in.xml in.orig ||
        echo "the input in the image was changed" >>image-cases.txt' image "$BIN" 2>image-err.txt
    if [ $? = 99 ]; then
      skip "image of the input's file system" "no loop mount here: $(tail -n 1 image-err.txt)"
    else
      local output image_status size
      while read -r output image_status size; do
        if [ "$image_status" != 1 ] || [ "$size" != $((8 << 20)) ] ||
          [ "$(cat "image-$(basename "$output").err")" != "vdrl: ${CANNOT_WRITE}$output" ]; then
          fail "image of the input's file system ($output)" \
            "status $image_status, image size $size: $(cat "image-$(basename "$output").err")"
        else
          pass "image of the input's file system ($output)"
        fi
      done < <(grep -v '^the input' image-cases.txt)
      grep '^the input' image-cases.txt && fail "image of the input's file system" "input changed"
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
  if [ "$status" != 1 ] || [ "$(cat stderr.txt)" != "vdrl: I/O error 1117 (Input/output error)" ]; then
    skip "closed standard descriptors" "reading /proc/self/mem did not fail with EIO here"
  else
    local closing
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
  reported "/dev/stdin closed as the input" 1 "${NOT_FOUND}/dev/stdin" &&
    [ ! -e closed-out.xml ] && pass "/dev/stdin closed as the input"

  # --- A read-only output, refused to root as well ---
  printf 'old\n' >read-only.xml
  chmod 0444 read-only.xml
  run in.xml read-only.xml
  reported "output of mode 0444" 1 "${CANNOT_WRITE}read-only.xml" &&
    [ "$(cat read-only.xml)" = old ] && pass "output of mode 0444"

  # --- A control byte in a path: the report stays one line ---
  local path shown
  for path in $'no\nsuch.xml' $'\e[31mred.xml' $'tab\there\x7f.xml'; do
    shown=$(printf '%s' "$path" | sed -e 's/\x1b/\\x1B/g' -e 's/\t/\\t/g' -e 's/\x7f/\\x7F/g' |
      sed -e ':a;N;$!ba;s/\n/\\n/g')
    run "$path" out-control.xml
    if reported "control byte in a path ($shown)" 1 "${NOT_FOUND}$shown"; then
      [ "$(wc -l <stderr.txt)" = 1 ] && pass "control byte in a path ($shown)"
    fi
  done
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
    skip "$name" "no strace that delays a system call"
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
  if [ "$status" = 1 ] && [ "$(cat stderr.txt)" = "vdrl: I/O error 32" ]; then
    pass "$name"
  else
    fail "$name" "exit status $status, stderr '$(cat stderr.txt)'"
  fi
  rm -f ctrl-z.xml ctrl-z-out.xml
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

  # One line of 256 MiB: held whole and about once, recoded in place.
  { head -c $((128 << 20)) /dev/zero | tr '\0' 'a'; yes 'Я' | tr -d '\n' | head -c $((128 << 20)); } \
    >line.xml
  read -r code kib < <(peak_kib line-err.txt line.xml line-out.xml)
  local bound=$(((256 << 10) * 115 / 100 + (8 << 10)))  # KiB: 1.15 times the line and 8 MiB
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

if [ "$MODE" = --big ]; then
  big_cases
else
  small_cases
  sharing_cases
  ctrl_z_change_case
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
