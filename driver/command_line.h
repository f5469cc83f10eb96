// vandrel: the words of a raw Windows command line.
#pragma once

#include "common/text.h"

// Steps one character of the ANSI code page; never past the terminating 0.
using TCharStep = const char* (*)(const char* position);

// Takes one word from position and leaves position after it. Words are separated by bytes
// 01-20; double quotes enclose sections (separators included) and are removed; an empty
// pair of quotes where a word would begin is skipped; there is no escape character. The
// word comes out empty only at the end of the line.
AnsiText TakeCommandWord(const char*& position, TCharStep step);
