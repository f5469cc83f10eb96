// vandrel: making line 1's XML declaration name the encoding the output is written in.
#pragma once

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
