// vandrel: a slow, plain model of the step that takes many plain lines at once, for the
// tests and the fuzz target alike.
//
// Written from the step's contract, byte by byte: a line is taken when it ends in LF or
// CR LF and every sequence of its text is one the step takes (ASCII other than LF, CR and
// 26; C2-DF with a continuation, or E1-EF with two, whose unit has a form of its own). Each
// line taken is what RecodeInto makes of its text, followed by CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "recode/recode.h"
#include "recode/unit_map.h"

// The lines a step took: how many, where they end in the bytes, and what was written for
// them.
struct TPlainLines {
  uint64_t count = 0;
  size_t bytesAfter = 0;
  std::string out;
  bool operator==(const TPlainLines& other) const {
    return count == other.count && bytesAfter == other.bytesAfter && out == other.out;
  }
};

inline bool IsPlainContinuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// The length of the sequence at bytes[p] when the step takes it, else 0 (a line end
// included: the lines are split before this is asked).
inline size_t PlainSequenceLength(const std::string& bytes, size_t p) {
  const auto at = [&](size_t k) {
    return p + k < bytes.size() ? static_cast<unsigned char>(bytes[p + k]) : 0;
  };
  const unsigned char lead = at(0);
  const TUnitMap& map = UnitMap();
  if (lead < 0x80) return lead == '\n' || lead == '\r' || lead == 0x1A ? 0 : 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!IsPlainContinuation(at(1))) return 0;
    return map.Exact(static_cast<char16_t>((lead & 0x1F) << 6 | (at(1) & 0x3F))) ? 2 : 0;
  }
  if (lead >= 0xE1 && lead <= 0xEF) {
    if (!IsPlainContinuation(at(1)) || !IsPlainContinuation(at(2))) return 0;
    const char16_t unit =
        static_cast<char16_t>((lead & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F));
    return map.Exact(unit) ? 3 : 0;
  }
  return 0;
}

// The lines the step must take: the longest run of whole lines at the start that hold only
// sequences it takes, each recoded by RecodeInto. Where the contract and RecodeInto
// disagree, fault says how: a line taken must decode with nothing replaced, and a line
// left that would decode with nothing replaced and holds no CR or 26 must hold a sequence
// that only the one-sequence step reads (led by E0, F0-FF or a continuation byte).
inline TPlainLines ReferencePlainLines(const std::string& bytes, const unsigned char* table,
                                       std::string& fault) {
  TPlainLines expected;
  fault.clear();
  for (size_t at = 0;;) {
    const size_t lf = bytes.find('\n', at);
    if (lf == std::string::npos) break;
    const size_t textEnd = lf > at && bytes[lf - 1] == '\r' ? lf - 1 : lf;
    const std::string text = bytes.substr(at, textEnd - at);
    size_t p = at;
    while (p < textEnd) {
      const size_t length = PlainSequenceLength(bytes, p);
      if (length == 0) break;
      p += length;
    }
    std::string out(text.size() + RecodeSlack, '\0');
    uint64_t replaced = 0;
    const size_t written = RecodeInto(text.data(), text.size(), &out[0], table, false, &replaced);
    const bool clean = written != RecodeFailed && replaced == 0 &&
                       text.find_first_of(std::string("\r\x1A", 2)) == std::string::npos;
    if (p < textEnd) {
      const unsigned char lead = static_cast<unsigned char>(bytes[p]);
      if (clean && !(lead == 0xE0 || lead >= 0xF0 || IsPlainContinuation(lead)))
        fault = "a line that needs nothing more is left at byte " + std::to_string(p);
      break;
    }
    if (!clean) {
      fault = "the line at byte " + std::to_string(at) + " is taken but is not plain";
      break;
    }
    expected.out.append(out, 0, written);
    expected.out += "\r\n";
    ++expected.count;
    expected.bytesAfter = lf + 1;
    at = lf + 1;
  }
  return expected;
}

// What the step does from bytes[from] on with lines asked for: where it stops, the bytes
// it writes (for the lines it takes and the start of the one it stops in), and its lines.
struct TPlainRun {
  size_t p = 0;
  std::string out;
  TPlainLines lines;
};

inline TPlainRun ReferencePlainRun(const std::string& bytes, size_t from,
                                   const unsigned char* table) {
  TPlainRun run;
  size_t p = from;
  while (p < bytes.size()) {
    const bool crLf = bytes[p] == '\r' && p + 1 < bytes.size() && bytes[p + 1] == '\n';
    if (bytes[p] == '\n' || crLf) {
      p += crLf ? 2 : 1;
      run.out += "\r\n";
      ++run.lines.count;
      run.lines.bytesAfter = p;
      run.lines.out = run.out;
      continue;
    }
    const size_t length = PlainSequenceLength(bytes, p);
    if (length == 0) break;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[p + k]); };
    const char16_t unit =
        length == 1 ? b(0)
        : length == 2
            ? static_cast<char16_t>((b(0) & 0x1F) << 6 | (b(1) & 0x3F))
            : static_cast<char16_t>((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
    run.out += static_cast<char>(table[unit]);
    p += length;
  }
  run.p = p;
  return run;
}
