// vandrel: making line 1's XML declaration name the encoding the output is written in.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.h"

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
