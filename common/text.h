// vandrel: the text types every layer passes around.
#pragma once

#include <string>

// A counted byte string in the program's narrow encoding; may hold the byte 0.
// An empty text and an absent text are the same.
using AnsiText = std::string;

// A counted string of UTF-16 code units; may hold 0000 and unpaired surrogates.
using WideText = std::u16string;
