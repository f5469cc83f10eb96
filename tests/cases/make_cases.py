#!/usr/bin/env python3
# vandrel: writes the end-to-end conversion cases, <name>.in.xml and <name>.out.xml, and
# the inputs that are refused, <name>.in.xml alone.
#
# Each expected output is built here from the conversion rules, never by running the
# program: text goes through Python's cp1251 codec with '?' for what it cannot hold, and
# the few decodings Python refuses (overlongs, surrogates, bare continuation bytes) are
# written out as bytes. The files are committed; rerun this only to change a case, and read
# the diff of the files it writes.
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
BOM = b"\xef\xbb\xbf"


def b(text):
    """The UTF-8 bytes of a text, as the input holds them."""
    return text.encode("utf-8") if isinstance(text, str) else text


def win(text):
    """A text as a Windows-1251 line: '?' for what the code page lacks."""
    return text.encode("cp1251", errors="replace") if isinstance(text, str) else text


def out(*lines):
    """Output lines, each ended by CR LF."""
    return b"".join(win(line) + b"\r\n" for line in lines)


MARKUP_LOOKALIKES = '<a cp="←" d="→">＜b＞＆＂＇◄►♂</a>'
PANGRAM = "Съешь же ещё этих мягких французских булок, да выпей чаю."
LONG = ["a" * 254, "b" * 255, "c" * 256, "d" * 510, "e" * 4096, "ж" * 2045, "з" * 2046, "и" * 3000]

CASES = {
    # Line ends and the end of the data.
    "empty": (b"", out("")),
    "one_line_no_line_end": (b"<a>x</a>", out("<a>x</a>")),
    "one_line_lf": (b"<a>x</a>\n", out("<a>x</a>")),
    "two_lines_lf": (b"<a>\n</a>\n", out("<a>", "</a>")),
    "two_lines_crlf": (b"<a>\r\n</a>\r\n", out("<a>", "</a>")),
    "mixed_line_ends": (b"a\nb\r\n\n\r\nc", out("a", "b", "", "", "c")),
    "lone_cr": (b"a\rb\r\r\nc\r", out("ab", "c")),
    # CR LF split by the first 128-byte block; a lone CR as the last byte of the second.
    "cr_at_buffer_edges": (
        b"a" * 127 + b"\r\n" + b"b" * 126 + b"\rc\n",
        out("a" * 127, "b" * 126 + "c"),
    ),
    "ctrl_z_mid_line": (b"<a>\nte\x1axt</a>\nnext\n", out("<a>", "te")),
    "ctrl_z_line_start": (b"<a/>\n\x1a\nafter\n", out("<a/>")),
    "ctrl_z_in_second_buffer": (
        b"x" * 150 + b"\n" + b"y" * 50 + b"\x1az\nmore\n",
        out("x" * 150, "y" * 50),
    ),
    # After the 26 only what loses nothing: the old end-of-file mark, line ends, padding.
    "ctrl_z_then_padding": (b"<a/>\r\n\x1a\r\n\x1a\x1a" + b"\0" * 300, out("<a/>")),
    # Markup opening line 1 with no declaration, Windows-1251 bytes further on.
    "undeclared_markup": (b("<r>\n<a>Привет</a>\n</r>\n"), out("<r>", "<a>Привет</a>", "</r>")),
    "undeclared_comment_ctrl_z": (
        b("<!-- отчёт -->\n<r>") + b"\xd0 " + b("кусок\x1a</r>\n"),
        out("<!-- отчёт -->", ""),
    ),
    # The byte-order mark: removed at the start of line 1 only.
    "bom_only": (BOM, out("")),
    "bom_partial": (BOM[:2] + b"\n<a/>\n", out("", "<a/>")),
    "bom_declaration": (
        BOM + b('<?xml version="1.0" encoding="UTF-8"?>\n<a>Привет</a>\n'),
        out('<?xml version="1.0" encoding="windows-1251"?>', "<a>Привет</a>"),
    ),
    "bom_twice": (BOM + BOM + b"<a/>\n", out("?<a/>")),
    "bom_on_second_line": (b"<a>\n" + BOM + b"<b/>\n</a>\n", out("<a>", "?<b/>", "</a>")),
    # The declaration on line 1.
    "declaration_twice": (
        b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a='encoding=\"UTF-8\"'/>\n",
        out("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r a='encoding=\"UTF-8\"'/>"),
    ),
    # A minified document: the declaration and everything else on one line.
    "declaration_then_text_on_one_line": (
        b'<?xml version="1.0" encoding="utf-8"?><a>encoding="UTF-8" \xd1\x8f</a>\n',
        out('<?xml version="1.0" encoding="windows-1251"?><a>encoding="UTF-8" я</a>'),
    ),
    # Line 1 opens a declaration that closes on line 2: left as it is, and told of.
    "declaration_over_two_lines": (
        b('<?xml version="1.0"\n encoding="UTF-8"?>\n<a>я</a>\n'),
        out('<?xml version="1.0"', ' encoding="UTF-8"?>', "<a>я</a>"),
    ),
    "declaration_on_second_line": (
        b'<!-- header -->\n<?xml version="1.0" encoding="UTF-8"?>\n',
        out("<!-- header -->", '<?xml version="1.0" encoding="UTF-8"?>'),
    ),
    "declaration_lowercase_single_quotes": (
        b"<?xml version=\"1.0\" encoding='utf-8'?>\n<a/>\n",
        out("<?xml version=\"1.0\" encoding='windows-1251'?>", "<a/>"),
    ),
    "declaration_blanks_around_equals": (
        b"<?xml version='1.0' encoding = \"Utf-8\" standalone=\"yes\"?>\n",
        out("<?xml version='1.0' encoding = \"windows-1251\" standalone=\"yes\"?>"),
    ),
    "declaration_without_encoding": (
        b'<?xml version="1.0" standalone="yes"?>\n<a/>\n',
        out('<?xml version="1.0" encoding="windows-1251" standalone="yes"?>', "<a/>"),
    ),
    "declaration_us_ascii": (
        b'<?xml version="1.0" encoding="US-ASCII"?>\n<a/>\n',
        out('<?xml version="1.0" encoding="US-ASCII"?>', "<a/>"),
    ),
    "first_line_without_declaration": (
        b"<root encoding='utf-8'>\n<?xml version=\"1.0\"?>\n</root>\n",
        out("<root encoding='utf-8'>", '<?xml version="1.0"?>', "</root>"),
    ),
    # Decoding.
    # A lone continuation byte, Windows-1251 text, sequences cut short, a lead before ASCII.
    "malformed_lines": (
        b"ok\nab\x80\n\x80ab\n" + "Привет".encode("cp1251") + b"\nab\xd0\nab\xe2\x84\n\xc3a\n"
        + b("конец\n"),
        out("ok", "", "", "", "", "", "", "конец"),
    ),
    "malformed_first_line": (
        b'\xc3<?xml version="1.0" encoding="UTF-8"?>\n<a/>\n',
        out("", "<a/>"),
    ),
    # A Windows-1251 file without a declaration: only its Cyrillic lines show it.
    "windows_1251_undeclared": (
        b"<a>\n" + "Привет".encode("cp1251") + b"\n</a>\n",
        out("<a>", "", "</a>"),
    ),
    # E0 90 9F and E0 82 98 are overlong forms of U+041F and U+0098: they decode, as every
    # form of a unit from U+0080 up does.
    "overlongs": (b"a\xe0\x90\x9fb\xe0\x82\x98c\n", out(b"a\xcfb\x98c")),
    # A form of two or more bytes for a unit below U+0080 empties its line: markup written
    # as C0 BC (<), C0 BE (>), E0 80 BC, A0 80 BC (continuation lead), F0 80 BC (F0 a
    # three-byte lead), 80 A6 (&), C0 A2 ("), C0 A7 ('); the line after it keeps its text.
    "overlong_markup": (
        b"<a>\xc0\xbcscript\xc0\xbe</a>\n\xe0\x80\xbc\n\xa0\x80\xbc\n\xf0\x80\xbc\n"
        b"x\x80\xa6y\nx=\xc0\xa2y\xc0\xa2\nx=\xc0\xa7y\xc0\xa7\n<b/>\n",
        out("", "", "", "", "", "", "", "<b/>"),
    ),
    # Control bytes written in two or three bytes: an LF (C0 8A, and 80 8A), a CR (C0 8D),
    # a zero byte (C0 80, 80 80), a 26 (C0 9A: the data do not end there), a tab (E0 80 89).
    "overlong_control_bytes": (
        b"x\xc0\x8ay\nx\x80\x8ay\nx\xc0\x8dy\n\xc0\x80\n\x80\x80\n\xc0\x9a\nx\xe0\x80\x89y\nend\n",
        out("", "", "", "", "", "", "", "end"),
    ),
    # 82 98 is U+0098, 9F BF U+07FF, BF BF BF U+FFFF, ED A0 80 the lone surrogate D800,
    # F7 BF BF U+7FFF: only the first has a Windows-1251 byte.
    "continuation_bytes_as_leads": (
        b"\x82\x98|\x9f\xbf|\xbf\xbf\xbf|\xed\xa0\x80|\xf7\xbf\xbf\n",
        out(b"\x98|?|?|?|?"),
    ),
    # A character above U+FFFF is a surrogate pair, two units without a Windows-1251 byte.
    # F0 9F 98 at the end of a line is the three-byte unit U+07D8; a lone continuation byte
    # after a whole four-byte sequence, or a four-byte form above U+10FFFF, still empties
    # the line.
    "four_byte_sequences": (
        b("<a>😀</a>\n") + b"x\xf0\x9f\x98\n\xf0\x9f\x98\x80A\n\xf0\x9f\x98\x80\x80\n\xf4\x90\x80\x80\n",
        out("<a>??</a>", "x?", "??A", "", ""),
    ),
    # Look-alikes of < > & " ' must never become markup.
    "markup_lookalikes": (
        b(MARKUP_LOOKALIKES + "\n"),
        out(MARKUP_LOOKALIKES),
    ),
    "long_lines": (b("\n".join(LONG) + "\n"), out(*LONG)),
    "cyrillic_text": (
        b('<?xml version="1.0" encoding="UTF-8"?>\n<doc>\n<p>' + PANGRAM + "</p>\n"
          "<p>ЁЖИК № 5 — «кавычки» … €</p>\n<p>Ђђ Її Єє Ґґ Ўў</p>\n</doc>\n"),
        out('<?xml version="1.0" encoding="windows-1251"?>', "<doc>", "<p>" + PANGRAM + "</p>",
            "<p>ЁЖИК № 5 — «кавычки» … €</p>", "<p>Ђђ Її Єє Ґґ Ўў</p>", "</doc>"),
    ),
    # Line 1 holds none: a byte 0 there is refused (below).
    "nul_and_control_bytes": (
        b"<a>\na\x00b\n\x00\n\x01\x07\x1b\x1f\x7f\t\x0c\n",
        out("<a>", b"a\x00b", b"\x00", b"\x01\x07\x1b\x1f\x7f\t\x0c"),
    ),
    # The manual's examples: the stray continuation byte 90 with B0 after it is U+0430, F8 80
    # 80 is U+8000; F8 without the two continuation bytes it needs empties its line.
    "stray_bytes_with_continuations": (
        b"x\x90\xb0y \xf8\x80\x80\n\xf8y\n",
        out("x\u0430y ?", ""),
    ),
}

DECLARATION = '<?xml version="1.0" encoding="windows-1251"?>'


def xml_out(*lines):
    """Output lines with --xml: what Windows-1251 lacks as decimal character references."""
    return b"".join(
        (line.encode("cp1251", errors="xmlcharrefreplace") if isinstance(line, str) else line)
        + b"\r\n"
        for line in lines
    )


# The same inputs with --xml: nothing is lost; line 1 begins with a declaration. Decomposed
# letters whose composed form Windows-1251 has are written composed.
XML_CASES = {
    "losses": (
        b('<a sum="100 ₽" minus="−5" name="Семе\u0308нов" x="и\u0306 ü é 😀"/>\n')
        + b"<b>\xed\xa0\xbd\xed\xb8\x80 \xed\xa0\x80 \xef\xbf\xbf</b>\n",
        xml_out(DECLARATION + '<a sum="100 ₽" minus="−5" name="Семёнов" x="й ü é 😀"/>',
                b"<b>&#128512; ? ?</b>"),
    ),
    "declaration_rewritten": (
        BOM + b('<?xml version="1.0" encoding="UTF-8"?>\n<a>→</a>\n'),
        xml_out('<?xml version="1.0" encoding="windows-1251"?>', "<a>→</a>"),
    ),
    "declaration_added": (b("<a>caf\u00e9</a>\n<b/>"), xml_out(DECLARATION + "<a>café</a>", "<b/>")),
    "empty": (b"", xml_out(DECLARATION)),
    # A declaration over lines, as XML reads it: rewritten where its encoding stands, its
    # line ends written CR LF; one that names none gets it after its version, on line 1.
    "declaration_over_lines": (
        b('<?xml version="1.0"\r encoding="UTF-8"\n?>\n<a>я</a>\n'),
        xml_out('<?xml version="1.0"', ' encoding="windows-1251"', "?>", "<a>я</a>"),
    ),
    "declaration_over_lines_without_encoding": (
        b('<?xml version="1.0"\r\n  standalone="no"?><a>₽</a>\n'),
        xml_out('<?xml version="1.0" encoding="windows-1251"', '  standalone="no"?><a>₽</a>'),
    ),
    # A CR that no LF follows ends a line, as XML reads it, also before a CR LF and as the
    # last byte; each line end is written CR LF.
    "lone_cr": (
        b"<a>\r<b>x\r\r\n</b>\rc\r</a>\r",
        xml_out(DECLARATION + "<a>", "<b>x", "", "</b>", "c", "</a>"),
    ),
    # Lines are counted as XML counts them: the name after two lone CRs is on line 3.
    "lone_cr_lines_counted": (b("<a>\r<b/>\r<Ұ/>\n</a>"), xml_out(DECLARATION + "<a>", "<b/>", "<?/>", "</a>")),
}

UTF16_DOCUMENT = '<?xml version="1.0" encoding="UTF-16"?>\n<a>«x»</a>\n'

# Inputs whose line 1 shows that they are not UTF-8: refused before the output is touched.
REFUSED = {
    "utf16_input": ("\ufeff" + UTF16_DOCUMENT).encode("utf-16-le"),
    "utf16be_input": ("\ufeff" + UTF16_DOCUMENT).encode("utf-16-be"),
    "utf32_input": ("\ufeff" + UTF16_DOCUMENT.replace("16", "32")).encode("utf-32-le"),
    # Every ASCII byte followed by a 0: valid UTF-8 byte by byte.
    "utf16_without_mark": UTF16_DOCUMENT.encode("utf-16-le"),
    # A file given again, the two paths swapped: vandrel's own output.
    "converted_twice": b'<?xml version="1.0" encoding="windows-1251"?>\r\n<a>'
    + "Привет".encode("cp1251") + b"</a>\r\n",
    "declaration_other_encoding": b'<?xml version="1.0" encoding="KOI8-R"?>\n<a/>\n',
    # A CR: a blank to a parser, dropped by the conversion. Either reading names KOI8-R.
    "declaration_cr_blank": b'<?xml\rversion="1.0" encoding="KOI8-R"?>\n<a/>\n',
    "declaration_cr_in_name": b"<?xml version='1.0' encod\ring='KOI8-R'?>\r\n<a/>\r\n",
    "declaration_cr_in_mark": b'\xef\xbb\r\xbf<?xml version="1.0" encoding="windows-1251"?>\n<a/>\n',
}

if __name__ == "__main__":
    for name, (data, expected) in CASES.items():
        (HERE / f"{name}.in.xml").write_bytes(data)
        (HERE / f"{name}.out.xml").write_bytes(expected)
    for name, (data, expected) in XML_CASES.items():
        (HERE / f"xml_{name}.in.xml").write_bytes(data)
        (HERE / f"xml_{name}.out.xml").write_bytes(expected)
    for name, data in REFUSED.items():
        (HERE / f"{name}.in.xml").write_bytes(data)
        (HERE / f"{name}.out.xml").unlink(missing_ok=True)
    print(f"{len(CASES)} cases and {len(REFUSED)} refused inputs written to {HERE}")
