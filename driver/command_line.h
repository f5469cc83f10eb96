// vandrel: the words of a raw Windows command line.
#pragma once

#include <cstddef>
#include <vector>

#include "common/text.h"

// Takes one word from position and leaves position after it. Words are separated by bytes
// 01-20; double quotes enclose sections (separators included) and are removed; an empty
// pair of quotes where a word would begin is skipped; there is no escape character. The
// word comes out empty only at the end of the line. The line is stepped byte by byte: in
// UTF-8 no byte of a multi-byte character is a separator or a quote.
AnsiText TakeCommandWord(const char*& position);

// What the words after the program's own ask for. Options are read only in a command line
// of three or more words, from its start: "--xml"; "--" ends them; any other word that
// begins with '-' and is not "-" alone is an unknown option. The paths are the words after.
struct TCommandOptions {
  bool known = true;     // false: an unknown option
  bool xml = false;      // characters without a form become references
  size_t firstPath = 0;  // the index of the input's word
};
TCommandOptions ReadOptions(const std::vector<AnsiText>& words);
