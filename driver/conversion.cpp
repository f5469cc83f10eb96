// vandrel: the conversion run.
#include "driver/conversion.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#include "driver/command_line.h"
#include "driver/declaration.h"
#include "driver/line_stream.h"
#include "driver/messages.h"
#include "driver/xml_keeps.h"
#include "platform/platform.h"
#include "recode/recode.h"
#include "recode/unit_map.h"

using platform::Platform;

TTextChannel InputChannel;
TTextChannel OutputChannel;
AnsiText CurrentLine;
AnsiText LinePrefix;
AnsiText DeclarationText;

namespace {

// Windows' 261 UTF-16 units of a module's path, each up to three bytes of UTF-8.
constexpr uint32_t ModuleNameSize = 261 * 3;

// The words after the program's own. A host that splits the words itself may hand over
// empty ones; they are skipped, as an empty pair of quotes is on a raw command line.
std::vector<AnsiText> SplitWordsAfterProgram() {
  std::vector<AnsiText> words;
  if (const char* raw = Platform().CommandLine()) {
    TakeCommandWord(raw);  // the program's own, however it is written
    for (AnsiText word = TakeCommandWord(raw); !word.empty(); word = TakeCommandWord(raw))
      words.push_back(std::move(word));
    return words;
  }
  for (AnsiText& word : Platform().ArgumentWords())
    if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The message, the word after it, and the reason where there is one.
Exception Failure(std::string_view message, const AnsiText& word = AnsiText(),
                  const AnsiText& reason = AnsiText()) {
  AnsiText text;
  text.reserve(message.size() + word.size());
  text.append(message).append(word);
  return Exception(std::move(text), message.size(), word.size(), reason);
}

// Whether a box of the windowless program is seen by anyone: not on a window station that
// is not visible, nor in the services' session 0, where it would hold the run for ever.
bool BoxCanBeSeen() {
  platform::TPlatform& host = Platform();
  return host.ProgramKind() == platform::pkWindowless && host.WindowStationVisible() &&
         host.SessionId() != 0;
}

// Why the host failed as failure tells: the program's words for a rule of the host's own,
// or the host's words for the error it reported; empty when it has none.
AnsiText HostReason(const platform::TFailure& failure) {
  switch (failure.refusal) {
    case platform::rfReadOnly:
      return AnsiText(Reasons::ReadOnly);
    case platform::rfLockedElsewhere:
      return AnsiText(Reasons::LockedElsewhere);
    case platform::rfHeldHere:
      return AnsiText(Reasons::HeldHere);
    case platform::rfChanged:
      return AnsiText(Reasons::Changed);
    case platform::rfReadElsewhere:
      return AnsiText(Reasons::ReadElsewhere);
    case platform::rfNotEmptied:
      return AnsiText(Reasons::NotEmptied);
    case platform::rfDevice:
      return AnsiText(Reasons::Device);
    case platform::rfNone:
      break;
  }
  return Platform().DescribeError(failure);
}

// Why word could not be opened: a path longer than a channel holds, or the host's reason.
// Empty when nothing more is known (failure is null when the open failed otherwise).
AnsiText OpenFailureReason(const AnsiText& word, const EInOutError* failure) {
  static_assert(ChannelNameSize == 4096 || ChannelNameSize == 259 * 3 + 1,
                "the reasons for a path too long name 4095 bytes or 259 characters");
  if (word.size() >= ChannelNameSize) return AnsiText(Messages().pathTooLong);
  if (failure == nullptr) return AnsiText();
  return HostReason(failure->failure);
}

// Opens channel as open does, with the check; any failure becomes message followed by the
// command word n, so that the user is told which file could not be opened.
void OpenOrFail(void (*open)(TTextChannel&), TTextChannel& channel, std::string_view message,
                int n) {
  try {
    open(channel);
    RaiseIfIoError(channel);
  } catch (const EInOutError& failure) {
    const AnsiText word = CommandWord(n);
    throw Failure(message, word, OpenFailureReason(word, &failure));
  } catch (...) {
    const AnsiText word = CommandWord(n);
    throw Failure(message, word, OpenFailureReason(word, nullptr));
  }
}

// An encoding name as XML writes one: a letter, then letters, digits and . _ -. Only such
// a name is shown as it stands; the line's bytes may be anything.
bool IsEncodingName(std::string_view name) {
  constexpr size_t LongestShown = 40;
  if (name.empty() || name.size() > LongestShown) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')))
      return false;
  }
  return true;
}

AnsiText NotUtf8Reason(const TNotUtf8Sign& sign) {
  switch (sign.kind) {
    case nuUtf32LeMark:
      return AnsiText(Reasons::Utf32LeMark);
    case nuUtf32BeMark:
      return AnsiText(Reasons::Utf32BeMark);
    case nuUtf16LeMark:
      return AnsiText(Reasons::Utf16LeMark);
    case nuUtf16BeMark:
      return AnsiText(Reasons::Utf16BeMark);
    case nuNulByte:
      return AnsiText(Reasons::NulByte);
    case nuDeclared:
      if (!IsEncodingName(sign.encoding)) return AnsiText(Reasons::DeclaredOther);
      return AnsiText(Reasons::Declared).append(sign.encoding);
    case nuNone:
      break;
  }
  return AnsiText();
}

// An input whose line 1 shows that it is not UTF-8 would come out as empty lines, or as
// text full of 0 bytes with status 0; the user may have given the two paths the wrong way
// round. It is refused before the output is created or emptied. The look goes through the
// channel's buffer, so that its bytes are still there to be converted, from a pipe too.
// Line 1 is looked at twice: as it stands, which is how an XML parser reads the input (a
// CR is a blank to it), and as its text, every CR dropped, which is what the conversion
// writes. A CR inside a name or a mark must not let either one through.
void RefuseInputNotUtf8(int inputWord, bool xml) {
  const std::string_view line = PeekLine(InputChannel);
  RaiseIfIoError(InputChannel);
  // The text first, so that an encoding is named as the output would name it.
  const AnsiText text = LineTextOf(line);
  TNotUtf8Sign sign = FindNotUtf8Sign(text);
  if (sign.kind == nuNone) sign = FindNotUtf8Sign(line);
  // With --xml a declaration that line 1 leaves open is read over the lines it takes: the
  // encoding it names there, as far as the same look reaches, refuses the input as well.
  if (sign.kind == nuNone && xml && OpensDeclarationOverLines(WithoutByteOrderMark(text))) {
    const TNotUtf8Sign across = FindNotUtf8Sign(PeekLine(InputChannel, true));
    RaiseIfIoError(InputChannel);
    if (across.kind == nuDeclared) sign = across;
  }
  if (sign.kind != nuNone)
    throw Failure(Messages().notUtf8, CommandWord(inputWord), NotUtf8Reason(sign));
}

// The table the lines are narrowed by and the map of units with a form of their own, made
// from the host's conversion before the output is touched: a host that cannot convert
// fails the run there.
const unsigned char* MakeNarrowingOrFail() {
  platform::TFailure failure;
  if (MakeNarrowing(failure)) return NarrowingTable();
  RaiseFailure(failure);
}

void WriteCurrentLine() {
  WriteText(OutputChannel, CurrentLine);
  // A write-out that failed within the text has lost a block of it, and the channel would
  // take the line end after the gap, to be written at the next flush or at close: the cut
  // line would end as if whole. So a line whose text failed gets no line end.
  if (PendingIoError == 0) WriteLineEnd(OutputChannel);
  RaiseIfIoError(OutputChannel);
}

// What the run found besides failures: the lines it counted, and whether it answered.
struct TRunNotes : TLineTally {
  bool answered = false;  // a question was answered: no file was bound
  bool xml = false;       // characters without a form were written as references
  // The input line whose byte 26 ended the data with input after it, which no line holds;
  // 0 when none did. Or, with endMarkUnread, with bytes after it that decided nothing, read
  // no further than a pipe or device is read past a 26.
  uint64_t endMarkLine = 0;
  bool endMarkUnread = false;
  // Line 1 as written opens with markup and no declaration: the output reads as XML that
  // does not say it is Windows-1251.
  bool undeclaredMarkup = false;
  // By default: the CRs that no LF followed, which were dropped, and the line of the first;
  // whether line 1 opens an XML declaration that does not close on it, left unrewritten.
  uint64_t crsDropped = 0;
  uint64_t firstCrDropLine = 0;
  bool declarationLeftOpen = false;
  // By default, with characters replaced: whether --xml would have kept them all.
  TXmlKeeps xmlKeeps = xkUnknown;
  // The input's command word, which every note names.
  AnsiText input;
  // Text of the input is missing from the output: status 2.
  bool TextMissing() const { return linesEmptied != 0 || endMarkLine != 0 || misplaced != 0; }
};

// The readme's path: beside the program's own file.
AnsiText ReadmePath() {
  AnsiText path = CommandWord(0);
  const size_t folder = path.find_last_of("\\/");
  path.erase(folder == AnsiText::npos ? 0 : folder + 1);
  return path.append(ReadmeName);
}

// One word asking for help or the version is answered: on standard output, as commands of a
// POSIX host do, or in an information box by the windowless program. Gives false where the
// word asks nothing or the host answers no question.
bool AnswerQuestion(const AnsiText& word) {
  const TMessageSet& messages = Messages();
  AnsiText answer;
  size_t wordStart = 0;
  AnsiText readme;
  if (word == HelpWord || word == ShortHelpWord) {
    answer = messages.help;
    if (messages.namesReadme) readme = ReadmePath();
  } else if (word == VersionWord) {
    answer = VersionText;
  } else {
    return false;
  }
  platform::TPlatform& host = Platform();
  if (host.ProgramKind() == platform::pkWindowless) {
    // Where no one would see it, the box is left out: the status says the word was known.
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();  // a box ends itself
    wordStart = answer.size();
    answer.append(readme);
    if (BoxCanBeSeen())
      host.ShowBox(answer.c_str(), wordStart, readme.size(), "", ReportCaption, AnswerStyle);
    return true;
  }
  const platform::THandle output = host.StandardOutput();
  if (output == platform::InvalidHandle) return false;
  if (!readme.empty()) answer.append(readme).append("\n");
  platform::TFailure failure;
  if (!host.Write(output, answer.data(), static_cast<uint32_t>(answer.size()), failure))
    RaiseFailure(failure);
  return true;
}

// Recodes CurrentLine, held whole, by table; notes a line that does not decode, which comes
// out empty. A line that was empty to begin with (or only a byte-order mark) lost nothing.
void RecodeCurrentLine(TRunNotes& notes, const unsigned char* table, TXmlReader* reader) {
  AnsiText recoded(MostRecodedBytes(CurrentLine.size(), notes.xml) + RecodeSlack, '\0');
  uint64_t replaced = 0;
  uint32_t firstReplaced = 0;
  TMisplaced misplaced;
  const size_t written = RecodeInto(CurrentLine.data(), CurrentLine.size(), &recoded[0], table,
                                    notes.xml, &replaced, reader, &misplaced, &firstReplaced);
  const bool emptied = written == RecodeFailed;
  recoded.resize(emptied ? 0 : written);
  CurrentLine.swap(recoded);
  notes.Count(emptied, replaced, firstReplaced);
  notes.CountMisplaced(misplaced);
  if (reader != nullptr) reader->Step(LF);
}

// Line 1, recoded: its declaration rewritten; with --xml, one put before it where it opens
// with none, so that a parser reads the bytes as what they are.
void RewriteFirstLine(const TRunNotes& notes, AnsiText& line) {
  DeclarationText = SearchedDeclaration;
  // One that line 1 opens and leaves open stays alone: a second before it would be wrong.
  if (notes.xml && !OpensWithDeclaration(line) && !OpensDeclarationOverLines(line))
    line.insert(0, AddedDeclaration);
  else
    RewriteDeclaration(line, DeclarationText);
}

// Notes how line 1 opens, as written; the output is looked at for bytes above 0x7F only
// when it matters. leftOpen: it opens a declaration that does not close on it.
void NoteFirstLineOpening(TRunNotes& notes, std::string_view opening, bool leftOpen) {
  notes.undeclaredMarkup = OpensWithUndeclaredMarkup(opening);
  if (!notes.undeclaredMarkup) OutputChannel.highByteWatch = hwOff;
  notes.declarationLeftOpen = leftOpen && !notes.xml;
}

// With --xml, whether line 1 opens with a declaration, as the look at it shows.
bool LooksDeclared(const TRunNotes& notes) {
  if (!notes.xml) return false;
  const std::string_view look = WithoutByteOrderMark(PeekLine(InputChannel));
  return OpensWithDeclaration(look) || OpensDeclarationOverLines(look);
}

// With --xml, line 1, recoded and held, opens a declaration that it does not close: the
// lines after it are read, held and recoded, until one closes it, within the bound. Closed,
// the declaration is rewritten across them and they are written as one; else line 1 is
// rewritten alone, and each line after it is written as it is. read: line 1's bytes as read.
void ConvertDeclarationLines(TRunNotes& notes, TLineStream& stream, const unsigned char* table,
                             size_t read) {
  AnsiText first;
  first.swap(CurrentLine);
  AnsiText rest;  // the lines after line 1, each after its line end as written
  bool closed = false;
  while (!closed && read <= DeclarationLinesBound && !InputEnded(InputChannel)) {
    const uint64_t start = InputChannel.bufferOffset + InputChannel.cursorIndex;
    if (!ReadLineTextUpTo(InputChannel, CurrentLine, DeclarationLinesBound - read + 1)) {
      RaiseIfIoError(InputChannel);
      // Past the bound: no declaration over lines; this line streams as any long line.
      RewriteFirstLine(notes, first);
      WriteText(OutputChannel, first);
      WriteText(OutputChannel, rest);
      if (PendingIoError == 0) WriteLineEnd(OutputChannel);
      RaiseIfIoError(OutputChannel);
      stream.ConvertLongLine(CurrentLine, start);
      return;
    }
    SkipLineEnd(InputChannel);
    RaiseIfIoError(InputChannel);
    read += CurrentLine.size();
    RecodeCurrentLine(notes, table, stream.Reader());
    rest.append(WrittenLineEnd).append(CurrentLine);
    if (read <= DeclarationLinesBound) closed = ClosesDeclaration(first + rest);
  }
  if (closed) {
    first.append(rest);
    rest.clear();
  }
  RewriteFirstLine(notes, first);
  CurrentLine = first + rest;
  WriteCurrentLine();
}

// A long line 1 is streamed as every other line; a shorter one is held whole, for the rules
// of its mark and declaration; with --xml, one that opens with a declaration is held at
// least as far as a declaration over lines may reach.
void ConvertFirstLine(TRunNotes& notes, TLineStream& stream, const unsigned char* table) {
  size_t held = std::max(HeldLineBytes(), ByteOrderMark.size());
  if (LooksDeclared(notes)) held = std::max(held, DeclarationLinesBound + 1);
  if (!ReadLineTextUpTo(InputChannel, CurrentLine, held)) {
    RaiseIfIoError(InputChannel);
    LinePrefix.assign(CurrentLine, 0, ByteOrderMark.size());
    // The mark stays at the text's front, left out by the stream: no move of the text.
    const bool marked = LinePrefix == ByteOrderMark;
    DeclarationText = SearchedDeclaration;
    const AnsiText opening = stream.ConvertLongFirstLine(
        CurrentLine, marked ? ByteOrderMark.size() : 0, DeclarationText);
    NoteFirstLineOpening(notes, opening, stream.DeclarationLeftOpen());
    return;
  }
  SkipLineEnd(InputChannel);
  RaiseIfIoError(InputChannel);
  const size_t read = CurrentLine.size();
  LinePrefix.assign(CurrentLine, 0, ByteOrderMark.size());
  if (LinePrefix == ByteOrderMark) CurrentLine.erase(0, ByteOrderMark.size());
  RecodeCurrentLine(notes, table, stream.Reader());
  const bool leftOpen = LeavesDeclarationOpen(CurrentLine, AnsiText(SearchedDeclaration));
  NoteFirstLineOpening(notes, CurrentLine, leftOpen);
  if (notes.xml && OpensDeclarationOverLines(CurrentLine))
    return ConvertDeclarationLines(notes, stream, table, read);
  RewriteFirstLine(notes, CurrentLine);
  WriteCurrentLine();
}

// Data after a byte 26 are not converted: the run says so rather than lose them in silence.
// Only a byte that is no 26, CR, LF or 0 counts, so a file with the old end-of-file mark, a
// final line end or padding after it loses nothing.
void NoteInputAfterEndMark(TRunNotes& notes) {
  if (InputChannel.endMarkLine == 0) return;
  // The look past the 26 may wait for a pipe's writer: what was converted goes out first.
  DrainOutput(OutputChannel);
  RaiseIfIoError(OutputChannel);
  switch (LookAfterEndMark(InputChannel)) {
    case aeNothing:
      break;
    case aeUnread:
      notes.endMarkUnread = true;
      [[fallthrough]];
    case aeInput:
      notes.endMarkLine = InputChannel.endMarkLine;
      break;
  }
  RaiseIfIoError(InputChannel);
}

void Convert(TRunNotes& notes) {
  const int wordCount = CommandWordCount();
  if (wordCount == 1 && AnswerQuestion(CommandWord(1))) {
    notes.answered = true;
    return;
  }
  const TCommandOptions options = ReadOptions(SplitWordsAfterProgram());
  if (!options.known || static_cast<size_t>(wordCount) != options.firstPath + 2)
    throw Failure(Messages().usage);
  notes.xml = options.xml;
  const int inputWord = static_cast<int>(options.firstPath) + 1;
  const int outputWord = inputWord + 1;
  notes.input = CommandWord(inputWord);
  AnsiText absence;
  if (!FileIsPresent(CommandWord(inputWord), &absence))
    throw Failure(Messages().notFound, CommandWord(inputWord), absence);
  BindChannel(InputChannel, CommandWord(inputWord));
  // With --xml a lone CR is a line end, as a parser of the output reads it.
  InputChannel.lineMode = options.xml ? lmLoneCrEnds : lmDropLoneCr;
  BindChannel(OutputChannel, CommandWord(outputWord));
  // The output is created or emptied only once the input is open and its line 1 seen.
  OpenOrFail(OpenChannelForReading, InputChannel, Messages().cannotRead, inputWord);
  RefuseInputNotUtf8(inputWord, options.xml);
  const unsigned char* const table = MakeNarrowingOrFail();
  OpenOrFail(OpenChannelForWriting, OutputChannel, Messages().cannotWrite, outputWord);
  // With --xml line 1 always declares its encoding.
  if (!notes.xml) OutputChannel.highByteWatch = hwLooking;
  TLineStream stream(InputChannel, OutputChannel, table, notes.xml, notes);
  ConvertFirstLine(notes, stream, table);
  stream.ConvertRemainingLines();
  notes.crsDropped = InputChannel.crsDropped;
  notes.firstCrDropLine = InputChannel.firstCrDropLine;
  const uint64_t dataEnd = InputChannel.bufferOffset + InputChannel.cursorIndex;
  NoteInputAfterEndMark(notes);
  // Whether the note may point to --xml: only a run that replaced characters, emptied no
  // line and dropped no CR (where --xml ends a line) reads the input again, once what was
  // converted has gone out.
  if (!notes.xml && notes.replaced != 0 && notes.linesEmptied == 0 && notes.crsDropped == 0) {
    DrainOutput(OutputChannel);
    RaiseIfIoError(OutputChannel);
    notes.xmlKeeps =
        XmlWouldKeep(InputChannel.osHandle, dataEnd, notes.replaced, notes.firstReplaced, table);
  }
}

// Runs step and reports what it raises. Gives true when it failed.
template <typename TStep>
bool RunReported(TStep step) {
  try {
    step();
    return false;
  } catch (const Exception& failure) {
    ReportFailure(failure);
  } catch (const std::bad_alloc&) {
    ReportFailure(OutOfMemory());
  } catch (const std::length_error&) {  // a line longer than a text can hold
    ReportFailure(OutOfMemory());
  }
  return true;
}

// Lines of notes gathered in a fixed buffer, each opened by the caption and the name of the
// input, written out when the next might not fit and at the end.
class TNoteLine {
 public:
  TNoteLine(platform::THandle output, std::string_view input, bool showsCharacters)
      : output_(output), input_(input), showsCharacters_(showsCharacters) {}
  // Opens a note: "vdrl: NAME: ", the name as a failure shows a path (a control byte as its
  // escape, so that the note stays one line).
  void Begin() {
    if (bytes_.size() - used_ < NoteRoom) Flush();
    Add(ReportCaption);
    Add(": ");
    static const char Hex[] = "0123456789ABCDEF";
    static const char Named[] = "abtnvfr";  // the escapes of 7 to 13
    for (const char c : input_) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7F) {
        Add(std::string_view(&c, 1));
      } else if (byte >= 7 && byte <= 13) {
        const char escape[] = {'\\', Named[byte - 7]};
        Add(std::string_view(escape, 2));
      } else {
        const char escape[] = {'\\', 'x', Hex[byte >> 4], Hex[byte & 0xF]};
        Add(std::string_view(escape, 4));
      }
    }
    Add(": ");
  }
  void Add(std::string_view text) {
    const size_t room = bytes_.size() - used_;
    const size_t count = text.size() < room ? text.size() : room;
    text.copy(bytes_.data() + used_, count);
    used_ += count;
  }
  void AddNumber(uint64_t number) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    Add(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // "U+20BD", and the character after a blank where the messages show one and it shows as
  // itself alone.
  void AddCharacter(uint32_t code) {
    char text[16] = {'U', '+'};
    const auto end = std::to_chars(text + 2, text + sizeof text, code, 16).ptr;
    size_t count = static_cast<size_t>(end - text);
    for (size_t k = 2; k < count; ++k)
      if (text[k] >= 'a') text[k] = static_cast<char>(text[k] - 'a' + 'A');
    const size_t digits = count - 2;
    if (digits < 4) {  // at least four digits
      std::memmove(text + 2 + 4 - digits, text + 2, digits);
      std::memset(text + 2, '0', 4 - digits);
      count = 6;
    }
    Add(std::string_view(text, count));
    if (!showsCharacters_ || !ShowsAlone(code)) return;
    char utf8[5] = {' '};
    size_t n = 1;
    if (code < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | code >> 6);
    } else if (code < 0x10000) {
      utf8[n++] = static_cast<char>(0xE0 | code >> 12);
      utf8[n++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xF0 | code >> 18);
      utf8[n++] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    }
    utf8[n++] = static_cast<char>(0x80 | (code & 0x3F));
    Add(std::string_view(utf8, n));
  }
  void End() { Add("\n"); }
  // Writes out what is gathered; a failure is not reported: the status tells what matters.
  void Flush() {
    platform::TFailure failure;
    if (used_ > 0) Platform().Write(output_, bytes_.data(), static_cast<uint32_t>(used_), failure);
    used_ = 0;
  }

 private:
  // A note's words besides the name, and the name with every byte escaped.
  static constexpr size_t NoteRoom = 1024 + 4 * ChannelNameSize;

  // Whether the character, written alone, shows as itself: not a control, a surrogate or a
  // noncharacter, not one that is invisible, joins or turns the text around it, not a
  // combining mark, which would sit on the blank before it.
  static bool ShowsAlone(uint32_t code) {
    struct TRange {
      uint32_t first, last;
    };
    static constexpr TRange Hidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x061C, 0x061C},
        {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xDFFF},
        {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE0FFF},
    };
    if ((code & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF in every plane
    for (const TRange& range : Hidden)
      if (code >= range.first && code <= range.last) return false;
    return true;
  }

  std::array<char, NoteRoom + 2048> bytes_;
  size_t used_ = 0;
  platform::THandle output_;
  std::string_view input_;
  bool showsCharacters_;
};

// An output read as XML that went out with a byte above 0x7F and no declaration of its
// encoding.
bool OutputUndeclared(const TRunNotes& notes) {
  return notes.undeclaredMarkup && OutputChannel.highByteWatch == hwWritten;
}

// The form of a Russian count's words that follows n: one for 1, 21, 31…; few for 2–4,
// 22–24…; many for the rest.
std::string_view CountedForm(uint64_t n, std::string_view one, std::string_view few,
                             std::string_view many) {
  const uint64_t last = n % 10;
  const uint64_t lastTwo = n % 100;
  if (last == 1 && lastTwo != 11) return one;
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return few;
  return many;
}

// How many characters, and the first by its code point: the note's words up to its line.
void AddCharacterCount(TNoteLine& line, const TCountNote& note, uint64_t count, uint32_t code) {
  line.Begin();
  if (count == 1) {
    line.Add(note.one);
    line.AddCharacter(code);
    line.Add(note.oneAfter);
  } else {
    line.AddNumber(count);
    line.Add(CountedForm(count, note.formOne, note.formFew, note.formMany));
    line.Add(note.first);
    line.AddCharacter(code);
  }
}

// Replaced characters leave the status as it is: Windows' substitutes are the conversion's
// rule. One line says how many there were, which was the first and where it stands, so
// that no text is lost without a word; by default, what --xml would do with them; with
// --xml, what XML cannot reference.
void AddCharactersReplaced(TNoteLine& line, const TRunNotes& notes) {
  const TCountNote& note = notes.xml ? UnreferableNote : ReplacedNote;
  const bool one = notes.replaced == 1;
  AddCharacterCount(line, note, notes.replaced, notes.firstReplacedCode);
  line.Add(AtLine);
  line.AddNumber(notes.firstReplaced);
  line.Add(one ? note.oneEnd : note.manyEnd);
  if (!notes.xml && notes.xmlKeeps == xkAll) line.Add(one ? XmlHint::One : XmlHint::Many);
  if (!notes.xml && notes.xmlKeeps == xkUnknown)
    line.Add(one ? XmlHint::OneWhere : XmlHint::ManyWhere);
  line.End();
}

// With --xml, characters where no reference can stand: which was the first, where it
// stood, and its line.
void AddCharactersMisplaced(TNoteLine& line, const TRunNotes& notes) {
  const TCountNote& note = MisplacedNote;
  const std::string_view place = MisplacedPlaces[notes.misplacedPlace - xpElementName];
  AddCharacterCount(line, note, notes.misplaced, notes.firstMisplacedCode);
  line.Add(" ");
  line.Add(place);
  line.Add(AtLine);
  line.AddNumber(notes.firstMisplaced);
  line.End();
}

// By default, a declaration that line 1 opens and does not close, which stays as it was.
void AddDeclarationLeftOpen(TNoteLine& line) {
  line.Begin();
  line.Add(UnclosedDeclarationNote);
  line.End();
}

// A count of lines, or of bytes by their lines: how many, and the line of the first.
void AddLineCount(TNoteLine& line, const TLineCountNote& note, uint64_t count, uint64_t firstLine) {
  line.Begin();
  if (count == 1) {
    line.Add(note.one);
    line.AddNumber(firstLine);
    line.Add(note.oneEnd);
  } else {
    line.AddNumber(count);
    line.Add(CountedForm(count, note.formOne, note.formFew, note.formMany));
    line.Add(note.first);
    line.AddNumber(firstLine);
  }
  line.End();
}

// Status 2 alone would pass for success at a terminal or in a log, and an output that XML
// parsers misread would go unnoticed: where the program has a standard error, one line for
// each, naming the input, says what happened: how many lines came out empty and which was the
// first; the line whose byte 26 ended the data with more after it; by default, the lone CRs
// dropped; an output read as XML whose declaration does not say it is Windows-1251, or whose
// line 1 left its declaration open and unrewritten. Made without allocating, and a failure to
// write them
// is not reported: the status tells what matters.
void TellNotes(const TRunNotes& notes) {
  platform::TPlatform& host = Platform();
  const platform::THandle errorOutput = host.StandardError();
  if (errorOutput == platform::InvalidHandle) return;
  TNoteLine line(errorOutput, notes.input, Messages().showsCharacters);
  if (notes.linesEmptied != 0)
    AddLineCount(line, EmptiedNote, notes.linesEmptied, notes.firstEmptied);
  if (notes.endMarkLine != 0) {
    line.Begin();
    line.Add(EndMarkNote::Before);
    line.AddNumber(notes.endMarkLine);
    line.Add(notes.endMarkUnread ? EndMarkNote::Unread : EndMarkNote::After);
    line.End();
  }
  if (notes.crsDropped != 0)
    AddLineCount(line, LoneCrNote, notes.crsDropped, notes.firstCrDropLine);
  if (OutputUndeclared(notes)) {
    line.Begin();
    line.Add(UndeclaredNote);
    line.End();
  }
  if (notes.declarationLeftOpen) AddDeclarationLeftOpen(line);
  if (notes.replaced != 0) AddCharactersReplaced(line, notes);
  if (notes.misplaced != 0) AddCharactersMisplaced(line, notes);
  line.Flush();
}

}  // namespace

int CommandWordCount() {
  return static_cast<int>(SplitWordsAfterProgram().size());
}

AnsiText CommandWord(int n) {
  if (n < 0) return AnsiText();
  if (n == 0) {
    char path[ModuleNameSize];
    const uint32_t size = Platform().ProgramPath(path, ModuleNameSize);
    return AnsiText(path, size < ModuleNameSize ? size : ModuleNameSize);
  }
  std::vector<AnsiText> words = SplitWordsAfterProgram();
  return static_cast<size_t>(n) <= words.size() ? std::move(words[n - 1]) : AnsiText();
}

bool FileIsPresent(const AnsiText& path, AnsiText* why) {
  platform::TPlatform& host = Platform();
  platform::TEntry found;
  platform::TFailure failure;
  if (!host.LookUp(path.c_str(), found, failure)) {
    // A name that is simply not there needs no more words; any other failure (a name too
    // long, a folder on the way that may not be searched) is not what "not found" says.
    if (why != nullptr && failure.code != platform::ecFileNotFound) *why = HostReason(failure);
    return false;
  }
  // Only a folder is no input; a file's date plays no part, whatever it is.
  const bool folder = found.folder;
  if (folder && why != nullptr) *why = Reasons::Folder;
  return !folder;
}

const TMessageSet& Messages() {
  switch (Platform().ProgramKind()) {
    case platform::pkConsole:
      return ConsoleMessages;
    case platform::pkWindowless:
      return Windows1251Messages;
    case platform::pkCommand:
      break;
  }
  return Utf8Messages;
}

void ReportFailure(const Exception& failure) {
  platform::TPlatform& host = Platform();
  const AnsiText& text = failure.Message();
  const AnsiText* reason = &failure.Reason();
  AnsiText described;
  // An I/O failure the host reported gets the host's reason for it; one that the program
  // found itself, its own (after the host's, where both tell something).
  if (const auto* ioFailure = dynamic_cast<const EInOutError*>(&failure)) {
    try {
      if (ioFailure->ownReason.empty() || ioFailure->hostReasonToo)
        described = HostReason(ioFailure->failure);
      if (!ioFailure->ownReason.empty()) {
        if (!described.empty()) described.append("; ");
        described.append(ioFailure->ownReason);
      }
      reason = &described;
    } catch (const std::bad_alloc&) {
      // Without storage for the words, the text alone still tells what failed.
    }
  }
  host.WriteReport(text.c_str(), failure.WordStart(), failure.WordLength(), reason->c_str(),
                   ReportCaption);
  if (BoxCanBeSeen())
    host.ShowBox(text.c_str(), failure.WordStart(), failure.WordLength(), reason->c_str(),
                 ReportCaption, ReportStyle);
}

void RunConversion() {
  TRunNotes notes;
  bool failed = RunReported([&notes] { Convert(notes); });
  CloseChannel(InputChannel);
  // Nothing of the input's closing is reported: its data has all been read.
  TakePendingIoError();
  CloseChannel(OutputChannel);
  // Last bytes that never reached the disk make an incomplete output: a conversion that
  // went well so far fails here. After a reported failure, closing adds no second report;
  // after an answer, the channels were never bound and their closing tells nothing.
  if (notes.answered) {
    TakePendingIoError();
  } else if (!failed) {
    failed = RunReported([] { RaiseIfIoError(OutputChannel); });
  }
  if (!failed && (notes.TextMissing() || OutputUndeclared(notes) || notes.replaced != 0 ||
                  notes.crsDropped != 0 || notes.declarationLeftOpen))
    TellNotes(notes);
  Platform().Exit(failed ? esFailed : notes.TextMissing() ? esTextMissing : esComplete);
}
