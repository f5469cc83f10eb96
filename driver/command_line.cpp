// vandrel: splitting a raw command line into words, measured in one pass, copied in another.
#include "driver/command_line.h"

#include <cstring>

#include "driver/messages.h"

namespace {

constexpr char Quote = '"';

bool IsSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x01 && byte <= 0x20;
}

// Walks one word from p; appends its bytes to word when it is not null. Gives the
// position after the word and, through size, its length.
const char* WalkWord(const char* p, char* word, size_t& size) {
  size = 0;
  auto take = [&](const char* from) {
    if (word != nullptr) word[size] = *from;
    ++size;
    return from + 1;
  };
  while (static_cast<unsigned char>(*p) > 0x20) {
    if (*p == Quote) {
      ++p;
      while (*p != 0 && *p != Quote) p = take(p);
      if (*p == Quote) ++p;  // a section left open runs to the end of the line
    } else {
      p = take(p);
    }
  }
  return p;
}

}  // namespace

AnsiText TakeCommandWord(const char*& position) {
  const char* p = position;
  for (;;) {
    if (IsSeparator(*p)) {
      ++p;
    } else if (p[0] == Quote && p[1] == Quote) {
      p += 2;
    } else {
      break;
    }
  }
  size_t size;
  WalkWord(p, nullptr, size);
  AnsiText word(size, '\0');
  position = WalkWord(p, &word[0], size);
  return word;
}

TCommandOptions ReadOptions(const std::vector<AnsiText>& words) {
  TCommandOptions options;
  if (words.size() < 3) return options;  // two words are two paths, whatever they hold
  size_t i = 0;
  for (; i < words.size() && words[i].size() > 1 && words[i][0] == '-'; ++i) {
    if (words[i] == EndOfOptions) {
      ++i;
      break;
    }
    if (words[i] != XmlOption) {
      options.known = false;
      break;
    }
    options.xml = true;
  }
  options.firstPath = i;
  return options;
}
