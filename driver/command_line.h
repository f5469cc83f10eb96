// vandrel: the words of a raw Windows command line.
#pragma once

#include "common/text.h"

// Takes one word from position and leaves position after it. Words are separated by bytes
// 01-20; double quotes enclose sections (separators included) and are removed; an empty
// pair of quotes where a word would begin is skipped; there is no escape character. The
// word comes out empty only at the end of the line. The line is stepped byte by byte: in
// UTF-8 no byte of a multi-byte character is a separator or a quote.
AnsiText TakeCommandWord(const char*& position);
