#!/usr/bin/env python3
"""vandrel: end-to-end checks of vandrel.exe and vandrelc.exe under wine, against the POSIX
build's bytes, statuses and lines on standard error.

    check_exe.py --exe-dir build/mingw --posix build/dev/vandrel --work build/mingw/wine-checks

Every wine call runs with WINEDEBUG quiet, in a fresh prefix under --work, and under a
timeout, so that a box nobody dismisses fails a check instead of hanging the run. The
message a failing run shows is read from wine's relay trace of MessageBoxW, as the wide
text the user sees; a box through MessageBoxA is traced too, and fails every check.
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
# And this one's 1252, with file names kept in UTF-8, as a user's system keeps them (under
# plain C, wine reads no name outside ASCII).
HOST_OTHER = "C.UTF-8"

# Each host's ANSI code page, in which it hands over command lines and file names.
HOST_CODE_PAGE = {HOST_1251: "cp1251", HOST_OTHER: "cp1252"}

# The box texts, as the user reads them on every host.
USAGE = "Вызов: vandrel.exe file1.xml file2.xml"
NOT_FOUND = "Файл не найден: "
CANNOT_READ = "Не удается открыть на чтение файл: "
CANNOT_WRITE = "Не удается открыть на запись файл: "
NOT_UTF8 = "Файл не в кодировке UTF-8: "
# The reason the device rule gives.
DEVICE = "это имя устройства, а не файла"
# Stands, after a message, for a line of the system's own words: they come in the host's
# language, as wine words them.
SYSTEM_WORDS = "\n<system words>"
# Stands for the help box: the usage, --xml, the exit statuses and the readme's path beside
# the program, in an information box.
HELP_BOX = "<help box>"

REPOSITORY = Path(__file__).resolve().parent.parent.parent


def project_version():
    """The version of `project(vandrel VERSION …)` in CMakeLists.txt."""
    text = (REPOSITORY / "CMakeLists.txt").read_text()
    return re.search(r"^project\(vandrel VERSION ([0-9.]+)", text, re.M).group(1)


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

    def run(self, args, locale, relay=False, timeout=None, stdin=None):
        """Gives (exit status, stdout, stderr); status None when the call timed out. stdin
        names a file to read standard input from (default: none)."""
        timeout = max(timeout or 0, self.timeout)
        # Files, not pipes: wine's own services inherit them and outlive the call, and a
        # pipe would be waited on until they end.
        self.calls += 1
        out_path = self.work / "logs" / f"{self.calls}.out"
        err_path = self.work / "logs" / f"{self.calls}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err, \
                open(stdin or os.devnull, "rb") as given:
            try:
                status = subprocess.run([self.loader, *args], cwd=self.work,
                                        env=self.env(locale, relay=relay), stdin=given,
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
                     "REG_SZ", "/d", "user32.MessageBoxW;user32.MessageBoxA", "/f"],
                    HOST_OTHER)[0] != 0:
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
    """The texts of the boxes in a relay trace: a wide box's text as a str, a narrow box's
    as bytes (which no expected text equals)."""
    texts = []
    for match in re.finditer(rb'Call user32\.MessageBox([AW])\([0-9a-f]+,[0-9a-f]+ (L?)"((?:[^"\\]|\\.)*)"',
                             stderr):
        wide, text = match.group(1) == b"W", match.group(3)
        texts.append(unescape_wide(text) if wide else unescape(text))
    return texts


def box_problems(boxes, want_box):
    """What is wrong with the boxes shown, where one box of want_box (or none) is wanted."""
    if want_box is None:
        return [] if not boxes else [f"boxes {boxes!r}, wanted none"]
    # The trace shows a box's first 300 characters or so: the usage and --xml. The rest (the
    # statuses, the readme's path) is the unit tests' to check, through the double.
    if len(boxes) == 1 and want_box == HELP_BOX and isinstance(boxes[0], str):
        text = boxes[0]
        if text.startswith("Usage: vandrel.exe [--xml] INPUT OUTPUT\n") and "\n--xml" in text:
            return []
    if len(boxes) == 1 and want_box.endswith(SYSTEM_WORDS) and isinstance(boxes[0], str):
        message, _, words = boxes[0].partition("\n")
        if message == want_box[:-len(SYSTEM_WORDS)] and words and "\n" not in words:
            return []
    if boxes == [want_box]:
        return []
    return [f"boxes {boxes!r}, wanted {want_box!r}"]


def box_styles(stderr):
    """The style of each box in a relay trace: 0x10 a failure, 0x40 an information box."""
    return [int(m.group(1), 16) for m in re.finditer(
        rb'Call user32\.MessageBox[AW]\([0-9a-f]+,[0-9a-f]+ L?"(?:[^"\\]|\\.)*"(?:\.\.\.)?,[0-9a-f]+ L?"vdrl",'
        rb'([0-9a-f]+)\)',
        stderr)]


SIMPLE_ESCAPES = {ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("\\"): 92, ord('"'): 34}


def unescape(text):
    """A narrow string of the trace: \\xNN escapes, as bytes."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == ord("\\"):
            if text[i + 1] == ord("x"):
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(SIMPLE_ESCAPES[text[i + 1]])
            i += 2
            continue
        out.append(text[i])
        i += 1
    return bytes(out)


def unescape_wide(text):
    """A wide string of the trace: \\NNNN escapes of UTF-16 units, as a str."""
    units = []
    i = 0
    while i < len(text):
        if text[i] == ord("\\"):
            if text[i + 1] in SIMPLE_ESCAPES:
                units.append(SIMPLE_ESCAPES[text[i + 1]])
                i += 2
                continue
            units.append(int(text[i + 1:i + 5], 16))
            i += 5
            continue
        units.append(text[i])
        i += 1
    return b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "surrogatepass")


def unit_line(unit):
    """A UTF-16 unit as the bytes of one line: the unit's own byte below 0x80, else the
    three-byte sequence that the decoder takes back to that unit. LF, CR and 26 cannot be
    a line's own bytes, and a 0 byte on line 1 refuses the input: they are written in three
    bytes too, which empties their line."""
    if unit < 0x80 and unit not in (0, 10, 13, 26):
        return bytes([unit])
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
        "ctrl_z_then_line_ends.txt": b"one\ntwo\x1a\r\n\x1a" + b"\0" * 200,
        "ctrl_z_then_text_past_buffer.txt": b"one\x1a" + b"\n" * 300 + b"three\n",
        "empty.txt": b"",
        "specials_1251.txt": "Ёё Ђђ №€‚„…†‡‰‹›‘’“”•–—™ «»¤¦§©®°±µ¶·\u00a0\n".encode(),
        # Units without a Windows-1251 byte: look-alike substitutes, and markup look-alikes
        # that must come out as '?'.
        "substitutes.txt": "é ü Ā ő ℃ Ａｚ ０ ＜b＞ ← → ◄ ► ♂ ＂ ＇ ＆ <&>\"'\n".encode(),
        "above_ffff.txt": "😀 𝄞 x\n".encode() + b"\xED\xA0\x80 lone high, \xED\xB0\x80 lone low\n",
        "malformed_lines.txt": b"ok\n\xC3\x28 bad\n\xC0\xAF overlong\nok\n\xF0\x9F\x98",
        # What --xml writes as references, composes or keeps, in short lines and in lines
        # past the 2046 units that the narrowing's first capacity holds.
        "references.xml": ("<a n=\"Семе\u0308нов и\u0306 І\u0308\" s=\"100 ₽ −5 é\">😀 a\u0308</a>\n"
                           + "ж\u0306" * 1500 + "\n" + "😀" * 700 + "é" * 50 + "\n").encode()
        + b"\xED\xA0\xBD\xED\xB8\x80 \xED\xA0\x80 \xEF\xBF\xBE\xEF\xBF\xBF\n",
        "long_lines.txt": (cyrillic * 90 + "\n" + "x" * 300 + "\n" + "€" * 2046 + "\n").encode(),
        # Every unit, one a line.
        "every_unit.txt": b"\n".join(unit_line(u) for u in range(0x10000)) + b"\n",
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


def check_version_resource(wine, results):
    """The version resource, as Windows reads it for Explorer's properties."""
    version = project_version()
    status, out, _ = wine.run(["vandrel_launch.exe", "--version-info", "vandrel.exe"], HOST_OTHER)
    fields = dict(line.split("=", 1) for line in out.decode("utf-8").splitlines() if "=" in line)
    wanted = {
        "fixed": ".".join((version.split(".") + ["0"] * 4)[:4]),
        "ProductName": "vandrel",
        "ProductVersion": version,
        "FileVersion": version,
        "OriginalFilename": "vandrel.exe",
    }
    problems = [] if status == 0 else [f"status {status}: no version resource"]
    for name, value in wanted.items():
        if fields.get(name) != value:
            problems.append(f"{name} {fields.get(name)!r}, wanted {value!r}")
    if not fields.get("FileDescription"):
        problems.append("no FileDescription")
    if "MIT License" not in fields.get("LegalCopyright", ""):
        problems.append(f"LegalCopyright {fields.get('LegalCopyright')!r} names no licence")
    results.check(f"version resource: vandrel {version}, its description and licence", problems)


def stderr_lines(data):
    """The lines on standard error, as UTF-8 text, whatever their line ends."""
    try:
        return data.decode("utf-8").splitlines()
    except UnicodeDecodeError:
        return [f"not UTF-8: {data!r}"]


def check_fixtures(wine, posix, fixtures, results, console):
    """Each input converted by the POSIX build and by the .exe under both hosts, and with
    --xml under the host whose code page is not 1251: the same bytes, status and lines on a
    redirected standard error (vandrel.exe writes there too). With console, vandrelc.exe as
    well, in both modes."""
    runs = [("vandrel.exe", [], HOST_1251), ("vandrel.exe", [], HOST_OTHER),
            ("vandrel.exe", ["--xml"], HOST_OTHER)]
    if console:
        runs += [("vandrelc.exe", [], HOST_1251), ("vandrelc.exe", ["--xml"], HOST_OTHER)]
    for name, source in fixtures:
        local = wine.work / "in.dat"
        shutil.copyfile(source, local)
        for program, options, locale in runs:
            # Both run from the same folder on the same names, so that their lines name the
            # same paths.
            out = wine.work / "out.dat"
            out.unlink(missing_ok=True)
            posix_run = subprocess.run([posix, *options, "in.dat", "out.dat"], cwd=wine.work,
                                       capture_output=True, timeout=WINE_TIMEOUT)
            expected = out.read_bytes() if out.exists() else None
            out.unlink(missing_ok=True)
            status, _, err = wine.run([program, *options, "in.dat", "out.dat"], locale)
            got = out.read_bytes() if out.exists() else None
            problems = []
            if status != posix_run.returncode:
                problems.append(f"exit status {status}, POSIX build {posix_run.returncode}")
            if got != expected:
                problems.append(first_difference(got, expected))
            if stderr_lines(err) != stderr_lines(posix_run.stderr):
                problems.append(f"standard error {stderr_lines(err)!r}, POSIX build "
                                f"{stderr_lines(posix_run.stderr)!r}")
            results.check(f"same bytes and lines as POSIX: {program} {' '.join(options + [name])} "
                          f"under LC_ALL={locale}", problems)


def first_difference(got, expected):
    if got is None or expected is None:
        return f"output {'missing' if got is None else 'present'}, POSIX build's " \
               f"{'missing' if expected is None else 'present'}"
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"byte {i}: {a:#04x}, POSIX build {b:#04x} (line {got[:i].count(10) + 1})"
    return f"length {len(got)}, POSIX build {len(expected)}"


# Names outside ASCII, in each host's code page: a missing input, and one that is there.
ACP_NAMES = {
    HOST_1251: {"acp_missing": "нет такого.xml", "acp_input": "входной.xml"},
    HOST_OTHER: {"acp_missing": "café manquant.xml", "acp_input": "entrée.xml"},
}

# Command lines handed over exactly as written, through the launcher, in the host's code
# page; {acp_missing} and {acp_input} stand for that host's ACP_NAMES. Each row: the line,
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
    ('vandrel.exe "C:\\dir\\" out8.xml', 1, NOT_FOUND + "C:\\dir\\", None, ["out8.xml"],
     "a backslash does not protect the closing quote: two words, the first C:\\dir\\"),
    ('vandrel.exe in.xml "out9.xml tail', 0, None, "out9.xml tail", [],
     "the unclosed section is all of word 2"),
    ('vandrel.exe', 1, USAGE, None, [], "no words"),
    ('vandrel.exe in.xml', 1, USAGE, None, [], "one word"),
    ('vandrel.exe in.xml out10.xml more', 1, USAGE, None, ["out10.xml"], "three words"),
    ('vandrel.exe --help', 0, HELP_BOX, None, [], "--help in an information box"),
    ('vandrel.exe -h', 0, HELP_BOX, None, [], "and -h"),
    ('vandrel.exe --version', 0, "vandrel " + project_version(), None, [], "--version too"),
    ('vandrel.exe "in.xml out11.xml"', 1, USAGE, None, ["out11.xml"],
     "a closed section keeps its blank: one word"),
    ('vandrel.exe missing.xml out12.xml', 1, NOT_FOUND + "missing.xml", None, ["out12.xml"],
     "input not present"),
    ('vandrel.exe "My Files" out13.xml', 1, NOT_FOUND + "My Files\nэто папка", None,
     ["out13.xml"], "input is a folder, the reason below"),
    ('vandrel.exe in*.xml out14.xml', 1, CANNOT_READ + "in*.xml" + SYSTEM_WORDS, None,
     ["out14.xml"], "a wildcard pattern whose first match is a file passes the presence test only"),
    ('vandrel.exe in.xml in.xml', 1, CANNOT_WRITE + "in.xml" + SYSTEM_WORDS, None, [],
     "same path for input and output: the input holds the file"),
    ('vandrel.exe in.xml "My Files"', 1, CANNOT_WRITE + "My Files" + SYSTEM_WORDS, None, [],
     "the output is a folder"),
    ('vandrel.exe in.xml no-folder\\out.xml', 1, CANNOT_WRITE + "no-folder\\out.xml" + SYSTEM_WORDS,
     None, [], "a missing folder: the system's words below the message"),
    ('vandrel.exe in.xml nul.xml', 1, CANNOT_WRITE + "nul.xml\n" + DEVICE, None, [],
     "a device name as the output"),
    ('vandrel.exe aux.xml out21.xml', 1, CANNOT_READ + "aux.xml\n" + DEVICE, None, ["out21.xml"],
     "a device name as the input: never opened, no wait"),
    ('vandrel.exe "{acp_missing}" out15.xml', 1, NOT_FOUND + "{acp_missing}", None,
     ["out15.xml"], "the box shows a path in the host's code page as the user wrote it"),
    ('vandrel.exe "{acp_input}" out16.xml', 0, None, "out16.xml", [],
     "a file named in the host's code page is opened"),
    ('vandrel.exe utf16.xml out17.xml', 1, NOT_UTF8 + "utf16.xml\nметка порядка байтов UTF-16LE",
     None, ["out17.xml"], "an input with the UTF-16 byte-order mark is refused, why below"),
    ('vandrel.exe declared.xml in.xml', 1,
     NOT_UTF8 + "declared.xml\nобъявлена кодировка windows-1251", None, [],
     "the paths swapped: the output given as input declares windows-1251"),
    ('vandrel.exe --xml -- in.xml out18.xml', 0, None, None, [],
     "options before the paths, -- ending them"),
    ('vandrel.exe --xsl in.xml out19.xml', 1, USAGE, None, ["out19.xml"],
     "an unknown option"),
    ('vandrel.exe in.xml out20.xml --xml', 1, USAGE, None, ["out20.xml"],
     "an option after the paths"),
]


def check_command_lines(wine, sample, expected, results):
    """Every line under both hosts: the box reads the same, in Russian, on each."""
    (wine.work / "My Files").mkdir(exist_ok=True)
    shutil.copyfile(sample, wine.work / "My Files" / "in.xml")
    (wine.work / "utf16.xml").write_bytes('\ufeff<?xml version="1.0"?>\n<a/>\n'.encode("utf-16-le"))
    (wine.work / "declared.xml").write_bytes(expected)
    original = sample.read_bytes()
    for locale in (HOST_1251, HOST_OTHER):
        names = ACP_NAMES[locale]
        # Wine keeps file names in Unicode: the host's ANSI calls find them by their text.
        shutil.copyfile(sample, wine.work / names["acp_input"])
        for index, row in enumerate(COMMAND_LINES):
            line, want_status, want_box, output, absent, reason = row
            line = line.format(**names)
            want_box = want_box.format(**names) if want_box is not None else None
            shutil.copyfile(sample, wine.work / "in.xml")
            for name in [output, *absent]:
                if name:
                    (wine.work / name).unlink(missing_ok=True)
            line_file = wine.work / f"line{index}.txt"
            line_file.write_bytes(line.encode(HOST_CODE_PAGE[locale]))
            status, _, trace = wine.run(["vandrel_launch.exe", "vandrel.exe", line_file.name],
                                        locale, relay=True)
            boxes = boxes_shown(trace)
            problems = []
            if status != want_status:
                problems.append(f"exit status {status}, wanted {want_status}")
            problems += box_problems(boxes, want_box)
            want_style = 0x40 if want_status == 0 and want_box else 0x10
            if want_box and box_styles(trace) != [want_style]:
                problems.append(f"box styles {box_styles(trace)}, wanted {want_style:#x}")
            if output and (wine.work / output).read_bytes() != expected:
                problems.append(f"{output} differs from the POSIX build's conversion")
            for name in absent:
                if (wine.work / name).exists():
                    problems.append(f"{name} was created")
            if (wine.work / "in.xml").read_bytes() != original:
                problems.append("in.xml was changed")
            results.check(f"command line {line!r} under LC_ALL={locale}: {reason}", problems)


# Folders of an accountant's path: 171 characters and 286 bytes of UTF-8 with its file.
ACCOUNTS = ("Бухгалтерия/Первичные документы/Счета-фактуры поставщиков/2024 год/"
            "Четвёртый квартал/Декабрь/")
WINDOWS_ACCOUNTS = ACCOUNTS.replace("/", "\\")

# Command lines handed over as wide text, which may hold what neither host's code page
# has. Each row: the line, the exit status, the box text (None: no box), the output that
# must hold in.xml converted (or None), the files that must not exist afterwards, the files
# made before the run (each must be left as it was), and why.
WIDE_COMMAND_LINES = [
    ('vandrel.exe "Счёт-фактура №1042.xml" "Счёт-фактура №1042-1251.xml"', 0, None,
     "Счёт-фактура №1042-1251.xml", [], {"Счёт-фактура №1042.xml": "sample"},
     "a Cyrillic name, whatever the host's code page"),
    ('vandrel.exe 請求書.xml 出力.xml', 0, None, "出力.xml", [], {"請求書.xml": "sample"},
     "CJK names, which neither code page has"),
    ('vandrel.exe 😀.xml 😀-1251.xml', 0, None, "😀-1251.xml", [], {"😀.xml": "sample"},
     "a character above U+FFFF: a surrogate pair"),
    ('vandrel.exe résumé.xml out-r.xml', 1, NOT_FOUND + "résumé.xml", None, ["out-r.xml"],
     {"resume.xml": b"another file\n"}, "no best-fit look-alike opens resume.xml"),
    ('vandrel.exe in.xml résumé.xml', 0, None, "résumé.xml", [],
     {"resume.xml": b"another file\n"}, "nor is resume.xml written in its place"),
    ('vandrel.exe \uff02in.xml out-q.xml\uff02', 1, NOT_FOUND + "\uff02in.xml", None,
     ["out-q.xml", "in.xml out-q.xml"], {}, "a fullwidth quote is no quote: two words"),
    ('vandrel.exe 存在しない.xml out-c.xml', 1, NOT_FOUND + "存在しない.xml", None, ["out-c.xml"],
     {}, "the box shows a CJK path as typed"),
    ('vandrel.exe "Нет такого — ½.xml" out-n.xml', 1, NOT_FOUND + "Нет такого — ½.xml", None,
     ["out-n.xml"], {}, "and a path of Cyrillic and Latin-1 characters"),
    (f'vandrel.exe "{WINDOWS_ACCOUNTS}Счёт-фактура №1042.xml" '
     f'"{WINDOWS_ACCOUNTS}Счёт-фактура №1042-1251.xml"', 0, None,
     ACCOUNTS + "Счёт-фактура №1042-1251.xml", [], {ACCOUNTS + "Счёт-фактура №1042.xml": "sample"},
     "a path of 286 bytes and 171 characters: Windows counts characters"),
    ('vandrel.exe - out-d.xml', 1, NOT_FOUND + "-", None, ["out-d.xml"], {},
     "- is a file name here: no standard streams"),
    ('vandrel.exe - out-d.xml', 0, None, "out-d.xml", [], {"-": "sample"},
     "a file named - is read"),
]


def check_wide_command_lines(wine, sample, expected, results):
    """Names outside the host's code page under both hosts, handed over as wide text."""
    original = sample.read_bytes()
    for locale in (HOST_1251, HOST_OTHER):
        for index, row in enumerate(WIDE_COMMAND_LINES):
            line, want_status, want_box, output, absent, made, reason = row
            shutil.copyfile(sample, wine.work / "in.xml")
            for name in [output, *absent]:
                if name:
                    (wine.work / name).unlink(missing_ok=True)
            contents = {}
            for name, data in made.items():
                contents[name] = original if data == "sample" else data
                (wine.work / name).parent.mkdir(parents=True, exist_ok=True)
                (wine.work / name).write_bytes(contents[name])
            line_file = wine.work / f"wide{index}.txt"
            line_file.write_bytes(line.encode("utf-8"))
            status, _, trace = wine.run(["vandrel_launch.exe", "--wide", "vandrel.exe",
                                         line_file.name], locale, relay=True)
            boxes = boxes_shown(trace)
            problems = []
            if status != want_status:
                problems.append(f"exit status {status}, wanted {want_status}")
            problems += box_problems(boxes, want_box)
            if output and (not (wine.work / output).exists()
                           or (wine.work / output).read_bytes() != expected):
                problems.append(f"{output} is missing or differs from the POSIX build's conversion")
            for name in absent:
                if (wine.work / name).exists():
                    problems.append(f"{name} was created")
            for name, data in contents.items():
                if (wine.work / name).read_bytes() != data:
                    problems.append(f"{name} was changed")
                (wine.work / name).unlink()
            if (wine.work / "in.xml").read_bytes() != original:
                problems.append("in.xml was changed")
            if output:
                (wine.work / output).unlink(missing_ok=True)
            results.check(f"wide command line {line!r} under LC_ALL={locale}: {reason}", problems)


# The exit status tells a complete conversion (0) from one whose output lacks text of the
# input (2): a line that held text came out empty, or a byte 26 ended the data with text
# after it. Neither shows a box. Each row: the input, the status, and why.
EXIT_STATUSES = [
    (b"ok\n\nok\r\n", 0, "empty lines of the input lose nothing"),
    (b"\xEF\xBB\xBF\nok\n", 0, "a first line of only the byte-order mark loses nothing"),
    (b"ok\n\xC3\x28 bad\nok\n", 2, "a line that is not UTF-8 comes out empty"),
    ("<a>Привет</a>\n".encode("cp1251"), 2, "a file that is Windows-1251 already"),
    ("<a>Москва\x1a</a>\n".encode(), 2, "text after a byte 26 is not converted"),
    (b"<a/>\n\x1a" + b"\r\n\x1a\0" * 100 + b"x", 2, "text after a 26 and padding past the buffer"),
    (b"<a/>\r\n\x1a\r\n\x1a\0\0", 0, "26s, line ends and 0s after a 26 lose nothing"),
    ("<a>Москва</a>\n".encode(), 0, "an output without a declaration: no box, status 0"),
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


def readme_batch():
    """The batch file of README.md, as a user copies it."""
    text = (REPOSITORY / "README.md").read_text()
    return re.search(r"^```\n(@echo off\n.*?)^```", text, re.M | re.S).group(1)


def check_batch(wine, results):
    """The batch file of the readme tells the statuses apart through errorlevel, and gives an
    output its final name only after status 0."""
    batch = wine.work / "batch"
    shutil.rmtree(batch, ignore_errors=True)
    (batch / "export").mkdir(parents=True)
    (batch / "send").mkdir()
    for name, data in (("good.xml", b"<a/>\n"), ("bad.xml", b"<a>\n<b>\xC3\x28</b>\n</a>\n"),
                       ("utf16.xml", "\ufeff<a/>\n".encode("utf-16-le"))):
        (batch / "export" / name).write_bytes(data)
    script = readme_batch().replace("C:\\export", "batch\\export").replace("C:\\send", "batch\\send")
    (wine.work / "statuses.bat").write_bytes(script.replace("\n", "\r\n").encode("ascii"))
    status, out, _ = wine.run(["cmd", "/c", "statuses.bat"], HOST_1251, timeout=WINE_TIMEOUT)
    lines = [line.strip() for line in out.decode(errors="replace").splitlines() if line.strip()]
    problems = []
    for want in ("text missing, left as batch\\send\\bad.xml.part: batch\\export\\bad.xml",
                 "failed: batch\\export\\utf16.xml"):
        if want not in lines:
            problems.append(f"wanted {want!r}, got {lines!r}")
    sent = sorted(p.name for p in (batch / "send").iterdir())
    if sent != ["bad.xml.part", "good.xml"]:
        problems.append(f"the send folder holds {sent}, wanted bad.xml.part and good.xml")
    results.check("the readme's batch file: errorlevel 0, 2 and 1 told apart, final names after 0",
                  problems)


def readme_block(first_line):
    """The README.md block of code that begins with first_line, as a user copies it."""
    text = (REPOSITORY / "README.md").read_text()
    start = text.index("```\n" + first_line) + 4
    return text[start:text.index("```", start)]


def check_drop_batch(wine, results):
    """The README's batch file that files are dropped on: each converted beside itself, the
    failures told, and vandrelc.exe found beside the batch file, wherever cmd stands."""
    drop = wine.work / "drop"
    shutil.rmtree(drop, ignore_errors=True)
    drop.mkdir()
    (drop / "good.xml").write_bytes("<a>Привет</a>\n".encode())
    (drop / "with blank.xml").write_bytes(b"<a/>\n")
    (drop / "utf16.xml").write_bytes("\ufeff<a/>\n".encode("utf-16-le"))
    script = readme_block("@echo off\nrem convert.bat")
    (wine.work / "convert.bat").write_bytes(script.replace("\n", "\r\n").encode("ascii"))
    status, out, err = wine.run(["cmd", "/c", "convert.bat", "drop\\good.xml",
                                 "drop\\with blank.xml", "drop\\utf16.xml"], HOST_1251,
                                timeout=WINE_TIMEOUT)
    problems = []
    made = sorted(p.name for p in drop.iterdir())
    if made != ["good-1251.xml", "good.xml", "utf16.xml", "with blank-1251.xml", "with blank.xml"]:
        problems.append(f"the folder holds {made}")
    if "utf16.xml: not converted whole, status 1" not in out.decode(errors="replace"):
        problems.append(f"no line for the failure in {out!r}")
    if "метка порядка байтов UTF-16LE" not in err.decode(errors="replace"):
        problems.append(f"no reason on standard error: {err!r}")
    results.check("the readme's drop batch file: outputs beside the inputs, %~1 with a blank",
                  problems)


# vandrelc.exe's own runs: each row the command words, the files made first, the status, the
# lines wanted on standard error (None: not looked at), what standard output must hold, the
# files that must not exist afterwards, and why.
CONSOLE_RUNS = [
    (["-", "-"], {"stdin": "<a>Привет</a>\n".encode()}, 0,
     ["vdrl: -: в выходном файле нет объявления кодировки windows-1251; с ключом --xml оно "
      "будет добавлено"], "<a>Привет</a>\r\n".encode("cp1251"), [],
     "- reads standard input and writes standard output"),
    (["--help"], {}, 0, [], "Usage: vandrelc.exe [--xml] INPUT OUTPUT\r\n", [],
     "--help on standard output"),
    (["--version"], {}, 0, [], f"vandrel {project_version()}\r\n".encode(), [],
     "--version on standard output"),
    (["a", "b", "c"], {}, 1,
     ["vdrl: Вызов: vandrelc.exe file1.xml file2.xml (справка: vandrelc.exe --help)"], b"", [],
     "the usage names the program's file and its help"),
    (["in.xml", "nul.xml"], {"in.xml": b"<a/>\n"}, 1,
     [f"vdrl: {CANNOT_WRITE}nul.xml ({DEVICE})"], b"", ["nul.xml"],
     "an output named nul.xml is no file on Windows before 11: refused, nothing written"),
    (["in.xml", "AUX.txt. "], {"in.xml": b"<a/>\n"}, 1,
     [f"vdrl: {CANNOT_WRITE}AUX.txt.  ({DEVICE})"], b"", ["AUX.txt. ", "AUX.txt"],
     "any case, an extension, a trailing dot and blank"),
    (["in.xml", "CON"], {"in.xml": b"<a/>\n"}, 1, [f"vdrl: {CANNOT_WRITE}CON ({DEVICE})"], b"",
     ["CON"], "the console by name is a device: - is the way to standard output"),
    (["in.xml", "\\\\.\\C:"], {"in.xml": b"<a/>\n"}, 1,
     [f"vdrl: {CANNOT_WRITE}\\\\.\\C: ({DEVICE})"], b"", [], "the device namespace"),
    (["aux.xml", "out.xml"], {}, 1, [f"vdrl: {CANNOT_READ}aux.xml ({DEVICE})"], b"",
     ["out.xml"], "an input named aux.xml: never opened, so never waited on"),
    (["COM1", "out.xml"], {}, 1, [f"vdrl: {CANNOT_READ}COM1 ({DEVICE})"], b"", ["out.xml"],
     "a port"),
    (["CONIN$", "out.xml"], {}, 1, [f"vdrl: {CANNOT_READ}CONIN$ ({DEVICE})"], b"", ["out.xml"],
     "the console's input by name"),
]


def check_console_runs(wine, results):
    """vandrelc.exe as a command: standard streams, answers, its usage and the device names,
    with no box ever."""
    for index, row in enumerate(CONSOLE_RUNS):
        words, made, want_status, want_err, want_out, absent, reason = row
        stdin = None
        for name, data in made.items():
            if name == "stdin":
                stdin = wine.work / "console-stdin.dat"
                stdin.write_bytes(data)
            else:
                (wine.work / name).write_bytes(data)
        for name in absent:
            (wine.work / name).unlink(missing_ok=True)
        status, out, trace = wine.run(["vandrelc.exe", *words], HOST_1251, relay=True, stdin=stdin)
        err = b"\n".join(line for line in trace.splitlines() if not re.match(rb"[0-9a-f]{4}:", line))
        problems = []
        if status != want_status:
            problems.append(f"exit status {status}, wanted {want_status}")
        if boxes_shown(trace):
            problems.append(f"boxes {boxes_shown(trace)!r}: the console program shows none")
        if want_err is not None and stderr_lines(err) != want_err:
            problems.append(f"standard error {stderr_lines(err)!r}, wanted {want_err!r}")
        if isinstance(want_out, str):
            text = out.decode("utf-8", errors="replace")
            if not text.startswith(want_out) or not re.search(r"[A-Z]:\\.*\\readme\.txt\r\n$", text):
                problems.append(f"standard output {text[:80]!r}…, wanted {want_out!r}… and the "
                                f"readme's path")
        elif out != want_out:
            problems.append(f"standard output {out!r}, wanted {want_out!r}")
        for name in absent:
            if (wine.work / name).exists():
                problems.append(f"{name} was made")
        results.check(f"vandrelc.exe {' '.join(words)}: {reason}", problems)


def check_console_text(wine, results):
    """To a console vandrelc.exe writes Unicode: its Russian reads right where the console's
    code page has no Cyrillic (the host whose code page is 1252). Wine gives a program started
    on a terminal a console: script(1) makes the terminal."""
    if shutil.which("script") is None:
        results.check("console text under a terminal", ["script (util-linux) missing"])
        return
    (wine.work / "console16.xml").write_bytes("\ufeff<a/>\n".encode("utf-16-le"))
    command = f"'{wine.loader}' vandrelc.exe console16.xml console-out.xml"
    try:
        done = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=wine.work,
                              env=wine.env(HOST_OTHER), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WINE_TIMEOUT)
        shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", done.stdout).replace(b"\r", b"")
        status = done.returncode
    except subprocess.TimeoutExpired:
        wine.kill()
        shown, status = b"timed out", None
    want = f"vdrl: {NOT_UTF8}console16.xml (метка порядка байтов UTF-16LE)".encode()
    problems = [] if want in shown.splitlines() and status == 1 else [
        f"the terminal shows {shown!r} (status {status}), wanted {want.decode()!r}"]
    results.check("vandrelc.exe on a console: Russian as Unicode, under a code page without it",
                  problems)


def check_windowless_stderr(wine, results):
    """vandrel.exe writes its line, and its notes, to a standard error redirected to a file,
    as UTF-8, besides its box; a note alone shows no box."""
    (wine.work / "stderr16.xml").write_bytes("\ufeff<a/>\n".encode("utf-16-le"))
    (wine.work / "stderr-note.xml").write_bytes("<r>Привет</r>\n".encode())
    rows = [
        ("stderr16.xml", 1, [f"vdrl: {NOT_UTF8}stderr16.xml (метка порядка байтов UTF-16LE)"], 1,
         "a failure: the line, and the box"),
        ("stderr-note.xml", 0, ["vdrl: stderr-note.xml: в выходном файле нет объявления "
                                "кодировки windows-1251; "
                                "с ключом --xml оно будет добавлено"], 0, "a note: the line alone"),
    ]
    for name, want_status, want_err, want_boxes, reason in rows:
        status, _, trace = wine.run(["vandrel.exe", name, "stderr-out.xml"], HOST_1251, relay=True)
        err = b"\n".join(line for line in trace.splitlines() if not re.match(rb"[0-9a-f]{4}:", line))
        problems = []
        if status != want_status:
            problems.append(f"exit status {status}, wanted {want_status}")
        if stderr_lines(err) != want_err:
            problems.append(f"standard error {stderr_lines(err)!r}, wanted {want_err!r}")
        if len(boxes_shown(trace)) != want_boxes:
            problems.append(f"boxes {boxes_shown(trace)!r}, wanted {want_boxes}")
        results.check(f"vandrel.exe with standard error in a file: {reason}", problems)


def check_own_station(wine, results):
    """On a window station of its own, which is not visible (as a service's is not), a failure
    ends with status 1 and no box: none would be seen, and the run would never end."""
    line_file = wine.work / "station-line.txt"
    line_file.write_bytes(b"vandrel.exe missing.xml station-out.xml")
    status, out, trace = wine.run(["vandrel_launch.exe", "--own-station", "vandrel.exe",
                                   line_file.name], HOST_1251, relay=True)
    if status == 202:
        print(f"skipped: wine makes no window station of its own here: {trace[-200:]!r}")
        return
    problems = []
    if b"station visible=0" not in out:
        problems.append(f"the launcher's station is not reported invisible: {out!r}")
    if status != 1:
        problems.append(f"exit status {status}, wanted 1")
    if boxes_shown(trace):
        problems.append(f"boxes {boxes_shown(trace)!r}, wanted none")
    results.check("a window station that is not visible: status 1, no box", problems)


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
    shutil.copy(args.exe_dir / "vandrelc.exe", work)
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
        check_version_resource(wine, results)
        check_fixtures(wine, posix, fixtures, results, console=not args.quick)
        sample = fixtures_dir / "declaration_bom_crlf.xml"
        expected = work / "sample.expected"
        subprocess.run([posix, sample, expected], check=True, timeout=WINE_TIMEOUT)
        if args.quick:
            print("quick: the command lines, the exit statuses and the failure box are not checked")
        else:
            check_command_lines(wine, sample, expected.read_bytes(), results)
            check_wide_command_lines(wine, sample, expected.read_bytes(), results)
            check_exit_statuses(wine, results)
            check_batch(wine, results)
            check_drop_batch(wine, results)
            check_console_runs(wine, results)
            check_console_text(wine, results)
            check_windowless_stderr(wine, results)
            check_own_station(wine, results)
            check_box(wine, results)
    finally:
        wine.kill(keep=False)
    print(f"wine: {results.passed} passed, {len(results.failed)} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
