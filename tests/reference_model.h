// vandrel tests: a slow, plain model of a whole conversion, from a file's bytes to the output,
// the exit status and what is said on standard error. It shares no code with the program:
// its rules are written here again, one line at a time, so that a fault in the program's
// tables, steps or buffers shows as a difference from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// The unit of each Windows-1251 byte.
char16_t CodePageUnit(unsigned char byte);

// What Windows' conversion gives for unit, a byte of Windows-1251 (its look-alike for
// many a unit outside the code page, else '?'), before the markup guard: read from
// tests/data/windows-1251-units.txt.
unsigned char WindowsByte(char16_t unit);

// True when the unit is one of the code page's own: its byte converts back to it.
bool HasOwnForm(char16_t unit);
// The same with references (--xml), but U+0098: its byte 0x98 is no character to iconv's or
// Python's Windows-1251, so a parser of the output that reads by them refuses the document.
bool HasOwnForm(char16_t unit, bool references);

// What the program writes for a unit that it narrows: Windows' byte, except that a
// look-alike that would be markup (< > & " ') becomes '?'.
unsigned char NarrowedByte(char16_t unit);
// The same with references, where U+0098, which has no form then, gives '?'.
unsigned char NarrowedByte(char16_t unit, bool references);

// Decodes one line's bytes as UTF-8 by the program's lenient reading into units; false
// when the line is malformed (units are then worthless).
bool WidenUtf8(std::string_view line, std::u16string& units);

// The units in Windows-1251. With references, each character without a form of its own
// that XML can reference is written "&#N;" (a surrogate pair one reference). replaced gets
// the characters written as a substitute (a surrogate pair one character); first, where it
// is not null, the code point of the first of them.
std::string NarrowToAnsi(const std::u16string& units, bool references, uint64_t& replaced,
                         uint32_t* first = nullptr);

// With references, a letter that Windows-1251 has only composed and its combining mark
// become the one letter.
std::u16string ComposeLetters(const std::u16string& units);

// One line's text recoded; an empty text for a malformed line. malformed tells which.
std::string RecodeLine(std::string_view text, bool references, uint64_t& replaced, bool& malformed);

// The texts of input's lines as reading gives them: the data end at the first 26, an LF
// ends a line, and no CR is text (one before an LF is its line end, any other is dropped;
// with xml, any other ends a line, as XML reads it). Line 1 is there even when the data
// are empty; a final line end begins no line. dropped, where given, gets the number of
// CRs dropped and the line of the first (0 for none).
struct TDropped {
  uint64_t count = 0;
  uint64_t firstLine = 0;
};
std::vector<std::string> SplitLines(std::string_view input, bool xml = false,
                                    TDropped* dropped = nullptr);

// What a run of the program makes of input, named name on its command line. readAgain: the
// host can read the input again at an offset (a disk file on POSIX), so that a note of
// replaced characters knows whether --xml would keep them.
struct TRun {
  bool refused = false;  // line 1 shows that the input is not UTF-8: no output is made
  std::string message;   // the failure's message when refused
  std::string output;
  uint32_t status = 0;
  std::string standardError;  // the notes of a run that did not fail
  // The characters written as substitutes, with --xml those where no reference stands too.
  uint64_t replaced = 0;
};
TRun Convert(std::string_view input, bool xml, std::string_view name = "in.xml",
             bool readAgain = true);

}  // namespace model
