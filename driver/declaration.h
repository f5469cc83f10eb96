// vandrel: making line 1's XML declaration name the encoding the output is written in.
#pragma once

#include "common/text.h"

// Rewrites line, the recoded first line. The first exact occurrence of the searched
// declaration anywhere in the line becomes the replacement. Without one, an XML
// declaration at the start of the line whose encoding is UTF-8 in another spelling (any
// letter case, either quote, blanks around '=') gets the value windows-1251, and one that
// names no encoding, which means UTF-8, gets the attribute after its version. Any other
// line is left as it is.
void RewriteDeclaration(AnsiText& line, const AnsiText& declarationText);
