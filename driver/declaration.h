// vandrel: making line 1's XML declaration name the encoding the output is written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"

// What the start of line 1 shows of an input that is not UTF-8.
enum TNotUtf8Kind : uint8_t {
  nuNone,         // nothing: the input is converted
  nuUtf32LeMark,  // the byte-order mark of UTF-32LE, FF FE 00 00
  nuUtf32BeMark,  // the byte-order mark of UTF-32BE, 00 00 FE FF
  nuUtf16LeMark,  // the byte-order mark of UTF-16LE, FF FE
  nuUtf16BeMark,  // the byte-order mark of UTF-16BE, FE FF
  nuNulByte,      // a byte 0 in line 1, as UTF-16 and UTF-32 without a mark have
  nuDeclared,     // an XML declaration that names another encoding
};

struct TNotUtf8Sign {
  TNotUtf8Kind kind = nuNone;
  std::string_view encoding;  // nuDeclared: the encoding named, a part of the line given
};

// Looks at line, the start of line 1 as read (a UTF-8 byte-order mark included), for a sign
// that the input is not UTF-8: the byte-order mark of UTF-16 or UTF-32, a byte 0, or an
// XML declaration opening the line (after a UTF-8 mark) whose encoding is neither UTF-8, in
// a spelling the rewrite knows, nor US-ASCII (or ASCII), in any letter case. A declaration
// whose encoding cannot be read on line tells nothing.
TNotUtf8Sign FindNotUtf8Sign(std::string_view line);

// Rewrites line, the recoded first line. When it opens with an XML declaration ("<?xml"
// and a blank) whose "?>" is on the line, only that declaration changes: the searched
// declaration inside it becomes the replacement; else an encoding of UTF-8 in another
// spelling (any letter case, with or without the hyphen, either quote, blanks around '=')
// gets the value windows-1251; else a declaration that names no encoding, which means
// UTF-8, gets the attribute after its version. The text after the declaration never
// changes. A line that does not open with a declaration has the first exact occurrence of
// the searched declaration, anywhere in it, replaced.
void RewriteDeclaration(AnsiText& line, const AnsiText& declarationText);

// The first bytes of a line that tell whether it opens with an XML declaration.
constexpr size_t DeclarationOpeningSize = 6;
// True when line opens with an XML declaration's "<?xml" and a blank.
bool OpensWithDeclaration(std::string_view line);
// Where the "?>" of an XML declaration that opens line stands: the end of what
// RewriteDeclaration may change. npos when line does not open with one that closes on it.
size_t DeclarationClosing(std::string_view line);
// True when line, line 1 as written (its first DeclarationOpeningSize bytes suffice), opens
// with markup, '<' followed by an ASCII letter, '_', ':', '!' or a byte above 0x7F, that is
// no XML declaration. Such an output is read as XML, and without a declaration as UTF-8.
bool OpensWithUndeclaredMarkup(std::string_view line);
