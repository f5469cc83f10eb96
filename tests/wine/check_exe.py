#!/usr/bin/env python3
"""vandrel: end-to-end checks of vandrel.exe under wine, against the POSIX build's bytes.

    check_exe.py --exe-dir build/mingw --posix build/dev/vandrel --work build/mingw/wine-checks

Every wine call runs with WINEDEBUG quiet, in a fresh prefix under --work, and under a
timeout, so that a box nobody dismisses fails a check instead of hanging the run. The
message a failing run shows is read from wine's relay trace of MessageBoxA.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

WINE_TIMEOUT = 60  # seconds for one wine call; a first call also sets up the prefix
HOST_1251 = "ru_RU.UTF-8"  # wine makes this host's ANSI code page 1251
HOST_OTHER = "C"  # and this one's 1252

USAGE = "Вызов: vandrel.exe file1.xml file2.xml".encode("cp1251")
NOT_FOUND = "Файл не найден: ".encode("cp1251")
CANNOT_READ = "Не удается открыть на чтение файл: ".encode("cp1251")
CANNOT_WRITE = "Не удается открыть на запись файл: ".encode("cp1251")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, name, problems):
        if problems:
            self.failed.append(name)
            print(f"FAIL {name}")
            for problem in problems:
                print(f"     {problem}")
        else:
            self.passed += 1
            print(f"ok   {name}")


class Wine:
    """Runs Windows programs in one prefix, from one working folder."""

    def __init__(self, work, loader, timeout):
        self.work = work
        self.loader = loader
        self.timeout = timeout
        self.prefix = work / "prefix"
        # Wine keeps its server's socket folder in TMPDIR: here, not in /tmp, where it would
        # outlive the server. Whatever reaches this prefix's server uses the same.
        self.tmp = work / "tmp"
        self.calls = 0
        (work / "logs").mkdir(exist_ok=True)
        self.tmp.mkdir(exist_ok=True)

    def env(self, locale, display=False, relay=False):
        env = dict(os.environ)
        # No .NET or HTML engine is needed, and none is to be offered for download; no menus
        # or file types are written into the home folder.
        env.update(WINEPREFIX=str(self.prefix), TMPDIR=str(self.tmp), LC_ALL=locale,
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                   WINEDEBUG="-all,+relay" if relay else "-all")
        env.pop("LANG", None)
        env.pop("LANGUAGE", None)
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        return env

    def run(self, args, locale, relay=False, timeout=None):
        """Gives (exit status, stdout, stderr); status None when the call timed out."""
        timeout = max(timeout or 0, self.timeout)
        # Files, not pipes: wine's own services inherit them and outlive the call, and a
        # pipe would be waited on until they end.
        self.calls += 1
        out_path = self.work / "logs" / f"{self.calls}.out"
        err_path = self.work / "logs" / f"{self.calls}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                status = subprocess.run([self.loader, *args], cwd=self.work,
                                        env=self.env(locale, relay=relay), stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                self.kill()
                status = None
        return status, out_path.read_bytes(), err_path.read_bytes()

    def set_up(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix.mkdir()
        self.keep_server()
        if self.run(["wineboot", "--init"], HOST_OTHER, timeout=300)[0] != 0:
            raise RuntimeError("wine cannot set up its prefix")
        # Relay only the failure box: its text is what a failing run shows the user.
        if self.run(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t",
                     "REG_SZ", "/d", "user32.MessageBoxA", "/f"], HOST_OTHER)[0] != 0:
            raise RuntimeError("wine cannot set its relay filter")

    def keep_server(self):
        # A server that stays between calls spares each call starting wine's services anew.
        subprocess.run(["wineserver", "-p"], env=self.env(HOST_OTHER), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WINE_TIMEOUT)

    def kill(self, keep=True):
        """Ends every process in the prefix and its server (a stuck box among them)."""
        subprocess.run(["wineserver", "-k"], env=self.env(HOST_OTHER), capture_output=True,
                       timeout=WINE_TIMEOUT)
        if keep:
            self.keep_server()


def boxes_shown(stderr):
    """The texts of the MessageBoxA calls in a relay trace, as bytes."""
    texts = []
    for match in re.finditer(rb'Call user32\.MessageBoxA\([0-9a-f]+,[0-9a-f]+ "((?:[^"\\]|\\.)*)"',
                             stderr):
        texts.append(unescape(match.group(1)))
    return texts


def unescape(text):
    out = bytearray()
    i = 0
    simple = {ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("\\"): 92, ord('"'): 34}
    while i < len(text):
        if text[i] == ord("\\"):
            if text[i + 1] == ord("x"):
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(simple[text[i + 1]])
            i += 2
            continue
        out.append(text[i])
        i += 1
    return bytes(out)


def three_byte_form(unit):
    """A UTF-16 unit as the three-byte sequence that the decoder takes back to that unit."""
    return bytes([0xE0 | (unit >> 12), 0x80 | ((unit >> 6) & 0x3F), 0x80 | (unit & 0x3F)])


def generated_fixtures():
    """Inputs made here, one per behaviour, beside those in tests/cases."""
    cyrillic = "Съешь же ещё этих мягких французских булок, да выпей чаю. "
    return {
        "declaration_bom_crlf.xml":
            b"\xEF\xBB\xBF" + '<?xml version="1.0" encoding="UTF-8"?>\r\n<a>Привет</a>\r\n'.encode(),
        "declaration_other_spelling.xml": b"<?xml version='1.0' encoding = 'utf-8'?>\n<a/>\n",
        "declaration_none.xml": b'<?xml version="1.0"?>\n<a/>',
        "line_ends_mixed.txt": b"a\nb\r\nc\rd\n\r\n\r\re",
        "ctrl_z_ends_data.txt": b"one\ntwo\x1athree\n",
        "empty.txt": b"",
        "specials_1251.txt": "Ёё Ђђ №€‚„…†‡‰‹›‘’“”•–—™ «»¤¦§©®°±µ¶·\u00a0\n".encode(),
        # Units without a Windows-1251 byte: look-alike substitutes, and markup look-alikes
        # that must come out as '?'.
        "substitutes.txt": "é ü Ā ő ℃ Ａｚ ０ ＜b＞ ← → ◄ ► ♂ ＂ ＇ ＆ <&>\"'\n".encode(),
        "above_ffff.txt": "😀 𝄞 x\n".encode() + b"\xED\xA0\x80 lone high, \xED\xB0\x80 lone low\n",
        "malformed_lines.txt": b"ok\n\xC3\x28 bad\n\xC0\xAF overlong\nok\n\xF0\x9F\x98",
        "long_lines.txt": (cyrillic * 90 + "\n" + "x" * 300 + "\n" + "€" * 2046 + "\n").encode(),
        # Every unit, one a line, each written in three bytes (overlong where the unit is
        # small), so that no line end or byte 26 is among them.
        "every_unit.txt": b"\n".join(three_byte_form(u) for u in range(0x10000)) + b"\n",
    }


# Where every start of a program costs the better part of a minute (32-bit programs on a
# host that runs them only through an emulator), these stand for the rest: every UTF-16
# unit, and the bundled sample.
QUICK_FIXTURES = {"every_unit.txt"}


def check_acp(wine, results):
    for locale, wanted in ((HOST_1251, b"1251"), (HOST_OTHER, b"1252")):
        status, out, _ = wine.run(["vandrel_launch.exe", "--acp"], locale)
        problems = [] if status == 0 and out.strip() == wanted else [
            f"LC_ALL={locale}: ANSI code page {out.strip()!r} (status {status}), wanted {wanted!r}"]
        results.check(f"host code page under LC_ALL={locale}", problems)


def check_fixtures(wine, posix, fixtures, results):
    """Each input converted by the POSIX build and by the .exe under both hosts."""
    for name, source in fixtures:
        local = wine.work / "in.dat"
        shutil.copyfile(source, local)
        expected_file = wine.work / "posix.out"
        expected_file.unlink(missing_ok=True)
        posix_status = subprocess.run([posix, local, expected_file], capture_output=True,
                                      timeout=WINE_TIMEOUT).returncode
        expected = expected_file.read_bytes() if expected_file.exists() else None
        for locale in (HOST_1251, HOST_OTHER):
            out = wine.work / "exe.out"
            out.unlink(missing_ok=True)
            status, _, _ = wine.run(["vandrel.exe", "in.dat", "exe.out"], locale)
            got = out.read_bytes() if out.exists() else None
            problems = []
            if status != posix_status:
                problems.append(f"exit status {status}, POSIX build {posix_status}")
            if got != expected:
                problems.append(first_difference(got, expected))
            results.check(f"same bytes as POSIX: {name} under LC_ALL={locale}", problems)


def first_difference(got, expected):
    if got is None or expected is None:
        return f"output {'missing' if got is None else 'present'}, POSIX build's " \
               f"{'missing' if expected is None else 'present'}"
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"byte {i}: {a:#04x}, POSIX build {b:#04x} (line {got[:i].count(10) + 1})"
    return f"length {len(got)}, POSIX build {len(expected)}"


# Command lines handed over exactly as written, through the launcher. Each row: the line,
# the exit status, the box text (None: no box), the output that must hold in.xml converted
# (or None), the files that must not exist afterwards, and why.
COMMAND_LINES = [
    ('vandrel.exe "My Files\\in.xml" out1.xml', 0, None, "out1.xml", [],
     "quotes around a path with a blank"),
    ('vandrel.exe My" "Files\\in.xml out2.xml', 0, None, "out2.xml", [],
     "quotes around part of a word"),
    ('vandrel.exe "" in.xml "" out3.xml ""', 0, None, "out3.xml", [],
     "empty pairs of quotes before, between and after the words are skipped"),
    ('vandrel.exe in.xml\tout4.xml', 0, None, "out4.xml", [], "a tab separates words"),
    ('vandrel.exe\x01in.xml\x1fout5.xml', 0, None, "out5.xml", [],
     "bytes 01 and 1F separate words"),
    ('vandrel.exe in"".xml out6.xml', 0, None, "out6.xml", [],
     "two quotes inside a word add nothing"),
    ('vandrel.exe in.xml "out 7.xml', 0, None, "out 7.xml", [],
     "an unclosed quote takes the rest of the line, blank included"),
    ('vandrel.exe "C:\\dir\\" out8.xml', 1, NOT_FOUND + b"C:\\dir\\", None, ["out8.xml"],
     "a backslash does not protect the closing quote: two words, the first C:\\dir\\"),
    ('vandrel.exe in.xml "out9.xml tail', 0, None, "out9.xml tail", [],
     "the unclosed section is all of word 2"),
    ('vandrel.exe', 1, USAGE, None, [], "no words"),
    ('vandrel.exe in.xml', 1, USAGE, None, [], "one word"),
    ('vandrel.exe in.xml out10.xml more', 1, USAGE, None, ["out10.xml"], "three words"),
    ('vandrel.exe --help', 1, USAGE, None, [], "no standard output to answer --help on"),
    ('vandrel.exe -h', 1, USAGE, None, [], "nor -h"),
    ('vandrel.exe --version', 1, USAGE, None, [], "nor --version"),
    ('vandrel.exe "in.xml out11.xml"', 1, USAGE, None, ["out11.xml"],
     "a closed section keeps its blank: one word"),
    ('vandrel.exe missing.xml out12.xml', 1, NOT_FOUND + b"missing.xml", None, ["out12.xml"],
     "input not present"),
    ('vandrel.exe "My Files" out13.xml', 1, NOT_FOUND + b"My Files", None, ["out13.xml"],
     "input is a folder"),
    ('vandrel.exe in*.xml out14.xml', 1, CANNOT_READ + b"in*.xml", None, ["out14.xml"],
     "a wildcard pattern whose first match is a file passes the presence test only"),
    ('vandrel.exe in.xml in.xml', 1, CANNOT_WRITE + b"in.xml", None, [],
     "same path for input and output: the input holds the file"),
    ('vandrel.exe in.xml "My Files"', 1, CANNOT_WRITE + b"My Files", None, [],
     "the output is a folder"),
]


def check_command_lines(wine, sample, expected, results):
    (wine.work / "My Files").mkdir(exist_ok=True)
    shutil.copyfile(sample, wine.work / "My Files" / "in.xml")
    original = sample.read_bytes()
    for index, (line, want_status, want_box, output, absent, reason) in enumerate(COMMAND_LINES):
        shutil.copyfile(sample, wine.work / "in.xml")
        for name in [output, *absent]:
            if name:
                (wine.work / name).unlink(missing_ok=True)
        line_file = wine.work / f"line{index}.txt"
        line_file.write_bytes(line.encode("ascii"))
        status, _, trace = wine.run(["vandrel_launch.exe", "vandrel.exe", line_file.name],
                                    HOST_1251, relay=True)
        boxes = boxes_shown(trace)
        problems = []
        if status != want_status:
            problems.append(f"exit status {status}, wanted {want_status}")
        if boxes != ([want_box] if want_box is not None else []):
            problems.append(f"boxes {boxes!r}, wanted {want_box!r}")
        if output and (wine.work / output).read_bytes() != expected:
            problems.append(f"{output} differs from the POSIX build's conversion")
        for name in absent:
            if (wine.work / name).exists():
                problems.append(f"{name} was created")
        if (wine.work / "in.xml").read_bytes() != original:
            problems.append("in.xml was changed")
        results.check(f"command line {line!r}: {reason}", problems)


# The exit status tells a complete conversion (0) from one in which a line that held text
# came out empty (2); neither shows a box. Each row: the input, the status, and why.
EXIT_STATUSES = [
    (b"ok\n\nok\r\n", 0, "empty lines of the input lose nothing"),
    (b"\xEF\xBB\xBF\nok\n", 0, "a first line of only the byte-order mark loses nothing"),
    (b"ok\n\xC3\x28 bad\nok\n", 2, "a line that is not UTF-8 comes out empty"),
    ("<a>Привет</a>\n".encode("cp1251"), 2, "a file that is Windows-1251 already"),
]


def check_exit_statuses(wine, results):
    for index, (data, want_status, reason) in enumerate(EXIT_STATUSES):
        name = f"status{index}.xml"
        (wine.work / name).write_bytes(data)
        status, _, trace = wine.run(["vandrel.exe", name, f"status{index}.out"], HOST_1251,
                                    relay=True)
        problems = []
        if status != want_status:
            problems.append(f"exit status {status}, wanted {want_status}")
        if boxes_shown(trace):
            problems.append(f"boxes {boxes_shown(trace)!r}, wanted none")
        results.check(f"exit status {want_status}: {reason}", problems)


def check_batch(wine, results):
    """The batch file of the readme tells the three statuses apart through errorlevel."""
    (wine.work / "batch").mkdir(exist_ok=True)
    for name, data in (("good.xml", b"<a/>\n"), ("bad.xml", b"<a>\xC3\x28</a>\n")):
        (wine.work / "batch" / name).write_bytes(data)
    script = "\r\n".join([
        "@echo off",
        "for %%f in (good.xml bad.xml missing.xml) do (",
        '    start "" /wait vandrel.exe "batch\\%%f" "batch\\%%f.out"',
        "    if errorlevel 2 (echo emptied: %%f) else if errorlevel 1 (echo failed: %%f) else echo ok: %%f",
        ")",
    ]) + "\r\n"
    (wine.work / "statuses.bat").write_bytes(script.encode("ascii"))
    status, out, _ = wine.run(["cmd", "/c", "statuses.bat"], HOST_1251, timeout=WINE_TIMEOUT)
    lines = [line.strip() for line in out.decode(errors="replace").splitlines() if line.strip()]
    problems = []
    for want in ("ok: good.xml", "emptied: bad.xml", "failed: missing.xml"):
        if want not in lines:
            problems.append(f"wanted {want!r}, got {lines!r}")
    results.check("batch file: errorlevel 0, 2 and 1 told apart", problems)


def check_box(wine, results):
    """Under a virtual display: one box titled vdrl, which holds the process until dismissed."""
    if shutil.which("xvfb-run") is None or shutil.which("xdotool") is None:
        results.check("failure box under Xvfb", ["xvfb-run or xdotool missing"])
        return
    script = r"""
"$VANDREL_WINE" vandrel.exe missing.xml box-out.xml &
pid=$!
windows=$(timeout 60 xdotool search --sync --onlyvisible --name '^vdrl$' | sort -u)
echo "windows: $(echo $windows | wc -w)"
sleep 2
kill -0 "$pid" 2>/dev/null && echo "waiting: yes" || echo "waiting: no"
for w in $windows; do xdotool key --window "$w" Return; done
status=timeout
for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; break; }; sleep 1; done
[ "$status" = timeout ] && kill "$pid"
echo "status: $status"
"""
    # The box needs wine's desktop on the virtual display: no process of the prefix may
    # linger from the calls without one.
    wine.kill(keep=False)
    env = wine.env(HOST_1251, display=True)
    env["VANDREL_WINE"] = wine.loader
    # The X server makes its socket folder, always in /tmp; where it was not there before,
    # it goes again afterwards.
    sockets = Path("/tmp/.X11-unix")
    sockets_before = sockets.exists()
    try:
        done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "bash", "-c", script],
                              cwd=wine.work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=240)
        report = done.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        report = "timed out"
    if not sockets_before:
        try:
            sockets.rmdir()
        except OSError:
            pass
    wine.kill()
    problems = []
    for want in ("windows: 1", "waiting: yes", "status: 1"):
        if want not in report.splitlines():
            problems.append(f"wanted {want!r}, got {report.strip()!r}")
    if (wine.work / "box-out.xml").exists():
        problems.append("box-out.xml was created")
    results.check("failure box under Xvfb: one window vdrl, held until Return, status 1", problems)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe-dir", type=Path, required=True)
    parser.add_argument("--posix", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--cases", type=Path, default=Path(__file__).parent.parent / "cases")
    # The 64-bit loader itself spares a 64-bit program the start through the 32-bit one,
    # which `wine` takes first where both are installed.
    parser.add_argument("--wine", default="wine", help="the wine loader to run programs with")
    parser.add_argument("--quick", action="store_true",
                        help="only the bundled sample and every unit, under both hosts, "
                             "and ten minutes a call")
    parser.add_argument("--samples", type=Path,
                        default=Path(__file__).parent.parent.parent / "samples")
    args = parser.parse_args()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shutil.copy(args.exe_dir / "vandrel.exe", work)
    shutil.copy(args.exe_dir / "tools" / "windows" / "vandrel_launch.exe", work)
    posix = args.posix.resolve()

    fixtures_dir = work / "fixtures"
    fixtures_dir.mkdir()
    fixtures = []
    for name, data in generated_fixtures().items():
        (fixtures_dir / name).write_bytes(data)
        fixtures.append((name, fixtures_dir / name))
    if args.cases.is_dir():
        # Every stored file is an input here, expected outputs too: the check is only that
        # both builds give the same bytes.
        fixtures += [(f"cases/{p.relative_to(args.cases)}", p)
                     for p in sorted(args.cases.rglob("*")) if p.is_file()]
    if args.samples.is_dir():
        fixtures += [(f"samples/{p.name}", p) for p in sorted(args.samples.glob("*.xml"))]

    if args.quick:
        fixtures = [(name, path) for name, path in fixtures
                    if name in QUICK_FIXTURES or name.startswith("samples/")]

    wine = Wine(work, args.wine, 600 if args.quick else WINE_TIMEOUT)
    results = Results()
    try:
        wine.set_up()
        check_acp(wine, results)
        check_fixtures(wine, posix, fixtures, results)
        sample = fixtures_dir / "declaration_bom_crlf.xml"
        expected = work / "sample.expected"
        subprocess.run([posix, sample, expected], check=True, timeout=WINE_TIMEOUT)
        if args.quick:
            print("quick: the command lines, the exit statuses and the failure box are not checked")
        else:
            check_command_lines(wine, sample, expected.read_bytes(), results)
            check_exit_statuses(wine, results)
            check_batch(wine, results)
            check_box(wine, results)
    finally:
        wine.kill(keep=False)
    print(f"wine: {results.passed} passed, {len(results.failed)} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
