// vandrel: fuzzes the splitting of a raw command line against a plain splitter.
//
// The bytes up to the first 0 are the command line, held in a block of exactly that size
// and its terminator, so AddressSanitizer stops any read past the terminator. Every word
// must be the reference's, and the driver's count and words must agree with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/command_line.h"
#include "driver/conversion.h"
#include "platform/platform_double.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsSeparator(unsigned char c) {
  return c >= 0x01 && c <= 0x20;
}

// The rules read plainly: blanks and empty quote pairs before a word are skipped; in a
// word, quotes open and close sections that keep separators; nothing escapes.
std::vector<AnsiText> ReferenceWords(const char* line) {
  std::vector<AnsiText> words;
  size_t p = 0;
  for (;;) {
    while (IsSeparator(line[p]) || (line[p] == '"' && line[p + 1] == '"'))
      p += IsSeparator(line[p]) ? 1 : 2;
    if (line[p] == 0) return words;
    AnsiText word;
    bool quoted = false;
    while (line[p] != 0 && (quoted || !IsSeparator(line[p]))) {
      if (line[p] == '"')
        quoted = !quoted;
      else
        word += line[p];
      ++p;
    }
    if (word.empty()) return words;  // an unclosed quote at the very end
    words.push_back(word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> line(new char[length + 1]);
  std::memcpy(line.get(), data, length);
  line[length] = 0;
  const char* end = line.get() + length;

  const std::vector<AnsiText> expected = ReferenceWords(line.get());
  std::vector<AnsiText> words;
  const char* position = line.get();
  for (;;) {
    AnsiText word = TakeCommandWord(position);
    Check(position >= line.get() && position <= end);
    if (word.empty()) break;
    words.push_back(word);
  }
  Check(position == end);  // only the end of the line gives an empty word
  Check(words == expected);

  // The driver's count and words: word 0 is the program's own and is set aside.
  platform::TPlatformDouble host;
  host.commandLine = AnsiText(line.get(), length);
  const int count = CommandWordCount();
  Check(count == (expected.empty() ? 0 : static_cast<int>(expected.size()) - 1));
  for (int n : {1, 2, count, count + 1})
    if (n >= 1) Check(CommandWord(n) == (n <= count ? expected[n] : AnsiText()));
  return 0;
}
