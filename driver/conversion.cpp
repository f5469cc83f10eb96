// vandrel: the conversion run.
#include "driver/conversion.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "driver/command_line.h"
#include "driver/declaration.h"
#include "driver/line_stream.h"
#include "driver/messages.h"
#include "platform/platform.h"
#include "recode/recode.h"

using platform::Platform;

TTextChannel InputChannel;
TTextChannel OutputChannel;
AnsiText CurrentLine;
AnsiText LinePrefix;
AnsiText DeclarationText;

namespace {

constexpr uint32_t ModuleNameSize = 261;

const char* StepCharacter(const char* position) {
  return Platform().CharNextA(position);
}

// The words after the program's own. A host that splits the words itself may hand over
// empty ones; they are skipped, as an empty pair of quotes is on a raw command line.
std::vector<AnsiText> SplitWordsAfterProgram() {
  std::vector<AnsiText> words;
  if (const char* raw = Platform().GetCommandLineA()) {
    TakeCommandWord(raw, StepCharacter);  // the program's own, however it is written
    for (AnsiText word = TakeCommandWord(raw, StepCharacter); !word.empty();
         word = TakeCommandWord(raw, StepCharacter))
      words.push_back(std::move(word));
    return words;
  }
  for (AnsiText& word : Platform().GetArgumentWords())
    if (!word.empty()) words.push_back(std::move(word));
  return words;
}

Exception Failure(std::string_view message, const AnsiText& word = AnsiText()) {
  AnsiText text;
  text.reserve(message.size() + word.size());
  text.append(message).append(word);
  return Exception(std::move(text));
}

void ReadCurrentLine() {
  ReadLineText(InputChannel, CurrentLine);
  SkipLineEnd(InputChannel);
  RaiseIfIoError();
}

void WriteCurrentLine() {
  WriteText(OutputChannel, CurrentLine);
  // A write-out that failed within the text has lost a block of it, and the channel would
  // take the line end after the gap, to be written at the next flush or at close: the cut
  // line would end as if whole. So a line whose text failed gets no line end.
  if (PendingIoError == 0) WriteLineEnd(OutputChannel);
  RaiseIfIoError();
}

// What the run found besides failures.
struct TRunNotes {
  bool answered = false;  // a question was answered: no file was bound
  bool linesEmptied = false;
};

// One word asking for help or the version is answered on standard output, as commands of
// a POSIX host do. Gives false where the word asks nothing or the host answers no question.
bool AnswerQuestion(const AnsiText& word) {
  std::string_view answer;
  if (word == HelpWord || word == ShortHelpWord) {
    answer = HelpText;
  } else if (word == VersionWord) {
    answer = VersionText;
  } else {
    return false;
  }
  platform::TPlatform& host = Platform();
  const platform::THandle output = host.GetStdOutputHandle();
  if (output == platform::InvalidHandle) return false;
  if (!host.WriteFile(output, answer.data(), static_cast<uint32_t>(answer.size()))) {
    const int32_t code = host.GetLastError();
    SetPendingIoError(code != 0 ? code : platform::ecGenFailure);
    RaiseIfIoError();
  }
  return true;
}

// Recodes CurrentLine; notes a line that held text and comes out empty. A line that was
// empty to begin with (or only a byte-order mark) lost nothing.
void RecodeCurrentLine(TRunNotes& notes) {
  const bool hadText = !CurrentLine.empty();
  RecodeLine(CurrentLine);
  if (hadText && CurrentLine.empty()) notes.linesEmptied = true;
}

// With stream, a long line 1 is streamed too; a shorter one is held whole, for the rules of
// its mark and declaration.
void ConvertFirstLine(TRunNotes& notes, TLineStream* stream) {
  if (stream == nullptr) {
    ReadCurrentLine();
  } else if (ReadLineTextUpTo(InputChannel, CurrentLine,
                              std::max(LongLineBytes(), ByteOrderMark.size()))) {
    SkipLineEnd(InputChannel);
    RaiseIfIoError();
  } else {
    RaiseIfIoError();
    LinePrefix.assign(CurrentLine, 0, ByteOrderMark.size());
    const bool marked = LinePrefix == ByteOrderMark;
    if (marked) CurrentLine.erase(0, ByteOrderMark.size());
    DeclarationText = SearchedDeclaration;
    stream->ConvertLongFirstLine(CurrentLine, marked ? ByteOrderMark.size() : 0, DeclarationText);
    return;
  }
  LinePrefix.assign(CurrentLine, 0, ByteOrderMark.size());
  if (LinePrefix == ByteOrderMark) CurrentLine.erase(0, ByteOrderMark.size());
  RecodeCurrentLine(notes);
  DeclarationText = SearchedDeclaration;
  RewriteDeclaration(CurrentLine, DeclarationText);
  WriteCurrentLine();
}

bool InputEnded() {
  const bool ended = AtInputEnd(InputChannel);
  RaiseIfIoError();
  return ended;
}

void ConvertRemainingLines(TRunNotes& notes) {
  while (!InputEnded()) {
    ReadCurrentLine();
    RecodeCurrentLine(notes);
    WriteCurrentLine();
  }
}

void Convert(TRunNotes& notes) {
  const int wordCount = CommandWordCount();
  if (wordCount == 1 && AnswerQuestion(CommandWord(1))) {
    notes.answered = true;
    return;
  }
  if (wordCount != 2) throw Failure(UsageMessage);
  if (!FileIsPresent(CommandWord(1))) throw Failure(NotFoundMessage, CommandWord(1));
  BindChannel(InputChannel, CommandWord(1));
  BindChannel(OutputChannel, CommandWord(2));
  // Whatever fails while opening, the user is told which file could not be opened. The
  // output is created or emptied only once the input is open.
  try {
    OpenChannelForReading(InputChannel);
    RaiseIfIoError();
  } catch (...) {
    throw Failure(CannotReadMessage, CommandWord(1));
  }
  try {
    OpenChannelForWriting(OutputChannel);
    RaiseIfIoError();
  } catch (...) {
    throw Failure(CannotWriteMessage, CommandWord(2));
  }
  // Where the host narrows by a table, the lines stream through the channels' buffers,
  // narrowed by it directly; elsewhere each is held, recoded and written in turn.
  const unsigned char* const table = Platform().NarrowingTable();
  if (table == nullptr) {
    ConvertFirstLine(notes, nullptr);
    ConvertRemainingLines(notes);
    return;
  }
  TLineStream stream(InputChannel, OutputChannel, table);
  ConvertFirstLine(notes, &stream);
  stream.ConvertRemainingLines();
  if (stream.linesEmptied) notes.linesEmptied = true;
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

}  // namespace

int CommandWordCount() {
  return static_cast<int>(SplitWordsAfterProgram().size());
}

AnsiText CommandWord(int n) {
  if (n < 0) return AnsiText();
  if (n == 0) {
    char path[ModuleNameSize];
    const uint32_t size = Platform().GetModuleFileNameA(path, ModuleNameSize);
    return AnsiText(path, size < ModuleNameSize ? size : ModuleNameSize);
  }
  std::vector<AnsiText> words = SplitWordsAfterProgram();
  return static_cast<size_t>(n) <= words.size() ? std::move(words[n - 1]) : AnsiText();
}

bool FileIsPresent(const AnsiText& path) {
  platform::TPlatform& host = Platform();
  platform::TFindData found;
  const platform::THandle search = host.FindFirstFileA(path.c_str(), found);
  if (search == platform::InvalidHandle) return false;
  host.FindClose(search);
  if ((found.attributes & platform::AttributeDirectory) != 0) return false;
  platform::TFileTime local = 0;
  host.FileTimeToLocalFileTime(found.lastWriteTime, local);
  return host.FileTimeToDosDateTime(local);
}

void ReportFailure(const Exception& failure) {
  platform::TPlatform& host = Platform();
  const AnsiText* text = &failure.Message();
  AnsiText described;
  // An I/O failure the host reported gets the host's own words for it after the text.
  if (const auto* ioFailure = dynamic_cast<const EInOutError*>(&failure)) {
    try {
      const AnsiText words = host.DescribeError(ioFailure->ioErrorCode);
      if (!words.empty()) {
        described.append(*text).append(" (").append(words).append(")");
        text = &described;
      }
    } catch (const std::bad_alloc&) {
      // Without storage for the words, the text alone still tells what failed.
    }
  }
  host.MessageBoxA(text->c_str(), ReportCaption, ReportStyle);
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
    failed = RunReported(RaiseIfIoError);
  }
  Platform().ExitProcess(failed ? esFailed : notes.linesEmptied ? esLinesEmptied : esComplete);
}
