// vandrel: the test double of the platform.
#include "platform/platform_double.h"

#include <cstring>

#include "platform/codepage_1251.h"

namespace platform {

// Serves the platform's calls from a map of files in memory and keeps a log of them for tests.
// Recorded services first pass through Record, which logs the call and gives back the failure code
// planned for it, if any; where the service can report a failure, Fail turns that code into one.
// Open checks a path against the files and the share rules and gives a handle, through which the
// reading and writing services find the path and then its content. The constructor installs the
// double and the destructor restores the platform before it, so overlapping doubles must end in
// reverse order.
TPlatformDouble::TPlatformDouble() {
  previous_ = ReplacePlatform(this);
}

TPlatformDouble::~TPlatformDouble() {
  ReplacePlatform(previous_);
}

// The occurrence counts from the double's creation, not from this call: after two Reads, 3 means
// the next one. Planning the same occurrence again replaces its code.
void TPlatformDouble::FailCall(const std::string& service, int occurrence, int32_t code) {
  failByOccurrence_[{service, occurrence}] = code;
}

// The index is a position in calls, so a test that clears calls starts it again from 0, while the
// occurrence counts run on.
void TPlatformDouble::FailCallAt(size_t index, int32_t code) {
  failByIndex_[index] = code;
}

std::vector<std::string> TPlatformDouble::CallNames() const {
  std::vector<std::string> names;
  for (const TRecordedCall& call : calls) names.push_back(call.name);
  return names;
}

std::vector<TRecordedCall> TPlatformDouble::CallsOf(const std::string& service) const {
  std::vector<TRecordedCall> found;
  for (const TRecordedCall& call : calls)
    if (call.name == service) found.push_back(call);
  return found;
}

int32_t TPlatformDouble::Record(const std::string& name, THandle handle, uint32_t count,
                                AnsiText data) {
  TRecordedCall call;
  call.name = name;
  call.handle = handle;
  call.count = count;
  call.data = std::move(data);
  // Counted before the lookup, so the first call of a service is occurrence 1.
  const int occurrence = ++occurrences_[call.name];
  int32_t code = 0;
  // The call is not yet in the list, so the list's size is the index it is about to take.
  auto byIndex = failByIndex_.find(calls.size());
  if (byIndex != failByIndex_.end()) code = byIndex->second;
  // Looked up last, so a plan by occurrence wins over a plan by index for the same call, even when
  // its code is 0.
  auto byOccurrence = failByOccurrence_.find({call.name, occurrence});
  if (byOccurrence != failByOccurrence_.end()) code = byOccurrence->second;
  // Marks planned failures only. A call that fails later for its own reasons, such as a missing
  // file, keeps false here.
  call.failed = code != 0;
  calls.push_back(std::move(call));
  return code;
}

// The result is false so that a service can fill in the failure and return in one statement. A
// code without an entry in refusals carries rfNone.
bool TPlatformDouble::Fail(TFailure& failure, int32_t code) const {
  const auto refusal = refusals.find(code);
  failure = {code, refusal != refusals.end() ? refusal->second : rfNone, code};
  return false;
}

const char* TPlatformDouble::CommandLine() {
  Record("CommandLine");
  // The pointer leads into commandLine itself, so it holds only until the test changes that
  // string.
  return commandLine ? commandLine->c_str() : nullptr;
}

std::vector<AnsiText> TPlatformDouble::ArgumentWords() {
  Record("ArgumentWords");
  return argumentWords;
}

uint32_t TPlatformDouble::ProgramPath(char* buffer, uint32_t capacity) {
  if (Record("ProgramPath") != 0) return 0;
  uint32_t n = static_cast<uint32_t>(moduleFileName.size());
  // A long path is cut and no terminating zero is added; the result is the only length. With the
  // default 20-byte name and a capacity of 8, the buffer gets "/opt/van" and the result is 8.
  if (n > capacity) n = capacity;
  std::memcpy(buffer, moduleFileName.data(), n);
  return n;
}

TProgramKind TPlatformDouble::ProgramKind() {
  return programKind;
}

void TPlatformDouble::WriteReport(const char* text, size_t wordStart, size_t wordLength,
                                  const char* reason, const char* caption) {
  AnsiText shown(text);
  // An empty reason means none; the pointer is read without a check, so it must not be null.
  if (*reason != 0) shown.append(" (").append(reason).append(")");
  Record("WriteReport", 0, 0, AnsiText(caption) + "|" + shown);
  messages.push_back(shown);
  // The word is cut from text, where its offsets count, and not from shown.
  messageWords.push_back(AnsiText(text).substr(wordStart, wordLength));
}

void TPlatformDouble::ShowBox(const char* text, size_t wordStart, size_t wordLength,
                              const char* reason, const char* caption, uint32_t style) {
  AnsiText shown(text);
  if (*reason != 0) shown.append("\n").append(reason);
  // The style travels in the record's count field.
  Record("ShowBox", 0, style, AnsiText(caption) + "|" + shown);
  boxes.push_back(shown);
  boxStyles.push_back(style);
  boxWords.push_back(AnsiText(text).substr(wordStart, wordLength));
}

bool TPlatformDouble::WindowStationVisible() {
  Record("WindowStationVisible");
  return windowStationVisible;
}

uint32_t TPlatformDouble::SessionId() {
  Record("SessionId");
  return sessionId;
}

// Control returns to the caller, so code after the call still runs in a test, and a second call
// overwrites the status.
void TPlatformDouble::Exit(uint32_t status) {
  Record("Exit", 0, status);
  exitStatus = status;
}

THandle TPlatformDouble::StandardOutput() {
  Record("StandardOutput");
  return hasStandardOutput ? StdOutputHandle : InvalidHandle;
}

THandle TPlatformDouble::StandardError() {
  Record("StandardError");
  return hasStandardError ? StdErrorHandle : InvalidHandle;
}

bool TPlatformDouble::LookUp(const char* path, TEntry& entry, TFailure& failure) {
  if (const int32_t code = Record("LookUp", 0, 0, path)) return Fail(failure, code);
  // Paths match byte for byte: "a" and "./a" are two entries.
  auto file = files.find(path);
  if (file == files.end()) return Fail(failure, ecFileNotFound);
  entry.folder = file->second.directory;
  return true;
}

THandle TPlatformDouble::OpenInput(const char* path, TFailure& failure) {
  if (const int32_t code = Record("OpenInput", 0, 0, path)) {
    Fail(failure, code);
    return InvalidHandle;
  }
  return Open(path, false, failure);
}

THandle TPlatformDouble::CreateOutput(const char* path, TFailure& failure) {
  // A planned failure comes before Open, so an existing file keeps its content and no handle is
  // used up.
  if (const int32_t code = Record("CreateOutput", 0, 0, path)) {
    Fail(failure, code);
    return InvalidHandle;
  }
  return Open(path, true, failure);
}

// All refusals come before the file is emptied or a handle is taken, so a refused open changes no
// content. By path, two readers may share a file, but a writer shares it with nobody.
THandle TPlatformDouble::Open(const char* path, bool writing, TFailure& failure) {
  auto fail = [this, &failure](int32_t code) {
    Fail(failure, code);
    return InvalidHandle;
  };
  auto file = files.find(path);
  if (file == files.end() && !writing) return fail(ecFileNotFound);
  if (file != files.end() && file->second.directory) return fail(ecAccessDenied);
  if (file != files.end() && writing && file->second.readOnly) return fail(ecAccessDenied);
  // A file without an identity of its own is one file per path, on device 1.
  TFileIdentity identity;
  if (file != files.end() && file->second.identity) {
    identity = *file->second.identity;
  } else {
    identity.device = 1;
    // emplace keeps the number a path already has, so reopening gives the same identity. The first
    // path gets 1, the next new one 2.
    identity.inode = inodes_.emplace(path, inodes_.size() + 1).first->second;
    identity.kind = file == files.end() || file->second.type == ftDisk ? nkRegular : nkOther;
    identity.size = file == files.end() ? 0 : static_cast<int64_t>(file->second.content.size());
    identity.newlyMade = file == files.end();
  }
  // The double has no limit of handles: one past the table is held by its path alone.
  for (const auto& [handle, open] : handles_)
    if (open.path == path && (writing || open.writing)) return fail(ecSharingViolation);
  // Catches what the path comparison above cannot: one file held under two different paths.
  if (shared_.Admit(identity, writing) == adHeldHere) return fail(ecSharingViolation);
  // Indexing also creates the entry of a missing output, as an empty disk file.
  if (writing) files[path].content.clear();
  // Numbers are never used twice, so a closed handle cannot be mistaken for a newer one.
  const THandle handle = nextHandle_++;
  handles_[handle] = {path, writing, 0};
  shared_.Add(handle, identity, writing, 0);
  return handle;
}

bool TPlatformDouble::Read(THandle file, void* buffer, uint32_t count, uint32_t& got,
                           TFailure& failure) {
  got = 0;
  if (const int32_t code = Record("Read", file, count)) return Fail(failure, code);
  auto open = handles_.find(file);
  if (open == handles_.end() || open->second.writing) return Fail(failure, 6);  // invalid handle
  const AnsiText& content = files[open->second.path].content;
  // The position must not pass the content's end, or this unsigned difference wraps; a test must
  // not shorten a file that is being read.
  size_t n = content.size() - open->second.position;
  if (n > count) n = count;
  // With 10 bytes, a readLimit of 4 and a count of 8, successive calls give 4, 4, 2 and then 0.
  // That last success with nothing got marks the end.
  if (n > readLimit) n = readLimit;
  std::memcpy(buffer, content.data() + open->second.position, n);
  open->second.position += n;
  got = static_cast<uint32_t>(n);
  return true;
}

// The files of the double never change while they are read; a test fails the call to
// stand for one that did.
bool TPlatformDouble::ConfirmDataEnd(THandle file, TFailure& failure) {
  const int32_t code = Record("ConfirmDataEnd", file);
  return code == 0 || Fail(failure, code);
}

bool TPlatformDouble::Write(THandle file, const void* data, uint32_t count, TFailure& failure) {
  const AnsiText bytes(static_cast<const char*>(data), count);
  if (const int32_t code = Record("Write", file, count, bytes)) return Fail(failure, code);
  // When the stream is absent, its handle falls through to the table, which does not hold it, and
  // the write fails with 6.
  if (file == StdOutputHandle && hasStandardOutput) {
    standardOutput.append(bytes);
    return true;
  }
  if (file == StdErrorHandle && hasStandardError) {
    standardError.append(bytes);
    return true;
  }
  auto open = handles_.find(file);
  if (open == handles_.end() || !open->second.writing) return Fail(failure, 6);
  files[open->second.path].content.append(bytes);
  return true;
}

// A file of the double reads at an offset as a disk file does; a pipe or device does not.
bool TPlatformDouble::ReadAt(THandle file, uint64_t offset, void* buffer, uint32_t count,
                             uint32_t& got, TFailure& failure) {
  got = 0;
  const int32_t code = Record("ReadAt", file, count);
  // Set before the code is looked at, so that a failed call's record shows its offset too.
  calls.back().offset = offset;
  if (code != 0) return Fail(failure, code);
  auto open = handles_.find(file);
  if (open == handles_.end() || open->second.writing || files[open->second.path].type != ftDisk)
    return Fail(failure, 6);  // invalid handle
  const TFakeFile& read = files[open->second.path];
  const AnsiText& content = read.contentReadAgain ? *read.contentReadAgain : read.content;
  // Reading at or past the end succeeds with nothing got. The handle's own position is neither
  // used nor moved, and readLimit does not apply.
  if (offset >= content.size()) return true;
  size_t n = content.size() - static_cast<size_t>(offset);
  if (n > count) n = count;
  std::memcpy(buffer, content.data() + offset, n);
  got = static_cast<uint32_t>(n);
  return true;
}

// Not recorded, so asking does not shift the indexes that FailCallAt counts by.
bool TPlatformDouble::CanReadAt(THandle file) {
  auto open = handles_.find(file);
  return readsAtOffset && open != handles_.end() && !open->second.writing &&
         files[open->second.path].type == ftDisk;
}

// The double's files are written at their end, which the cut moves back.
bool TPlatformDouble::CutBackTo(THandle file, uint64_t size, TFailure& failure) {
  const int32_t code = Record("CutBackTo", file);
  calls.back().offset = size;
  if (code != 0) return Fail(failure, code);
  auto open = handles_.find(file);
  if (open == handles_.end() || !open->second.writing) return Fail(failure, 6);
  AnsiText& content = files[open->second.path].content;
  // Only shortens: a size at or beyond the end leaves the content alone and still succeeds.
  if (cutHolds && size < content.size()) content.resize(static_cast<size_t>(size));
  return true;
}

bool TPlatformDouble::SizeOf(THandle file, uint64_t& size, TFailure& failure) {
  if (const int32_t code = Record("SizeOf", file)) return Fail(failure, code);
  auto open = handles_.find(file);
  // Readers and writers are both answered, but the standard handles are not in the table and fail.
  if (open == handles_.end()) return Fail(failure, 6);
  size = files[open->second.path].content.size();
  return true;
}

bool TPlatformDouble::CanCutBack(THandle file) {
  auto open = handles_.find(file);
  return cutsBack && open != handles_.end() && open->second.writing &&
         files[open->second.path].type == ftDisk;
}

bool TPlatformDouble::Close(THandle file, TFailure& failure) {
  const int32_t code = Record("Close", file);
  handles_.erase(file);  // gone even when the close reports a failure
  // Frees the share entry as well, so the file can be opened again even after a failed close.
  shared_.Remove(file);
  return code == 0 || Fail(failure, code);
}

TFileType TPlatformDouble::KindOf(THandle file) {
  // There is no failure to fill in here, so a planned code shows only as ftUnknown.
  if (Record("KindOf", file) != 0) return ftUnknown;
  auto open = handles_.find(file);
  return open == handles_.end() ? ftUnknown : files[open->second.path].type;
}

uint32_t TPlatformDouble::ChannelCapacity() {
  return channelCapacity;
}

AnsiText TPlatformDouble::DescribeError(const TFailure& failure) {
  Record("DescribeError", 0, static_cast<uint32_t>(failure.code));
  // Looked up by hostError, while the record above holds code. A failure without words gives an
  // empty text.
  auto words = errorDescriptions.find(failure.hostError);
  return words != errorDescriptions.end() ? words->second : AnsiText();
}

namespace {

// Gives the made results of a conversion as a host with a code page of its own makes them:
// each item that `as` names converts to what it names.
template <typename TFrom, typename TTo>
void TakeOwnCodePage(const std::map<TFrom, TTo>& as, const TFrom* from, TTo* to, int32_t made) {
  if (as.empty()) return;
  // Needs one result for each source item, in the same order, as a single-byte code page gives:
  // to[i] is replaced by what from[i] names. Items not listed keep the table's result.
  for (int32_t i = 0; i < made; ++i) {
    const auto other = as.find(from[i]);
    if (other != as.end()) to[i] = other->second;
  }
}

}  // namespace

int32_t TPlatformDouble::NarrowUnits(const char16_t* units, int32_t count, char* dest,
                                     int32_t capacity, TFailure& failure) {
  const int32_t code = Record("NarrowUnits", 0, static_cast<uint32_t>(count));
  calls.back().capacity = capacity;
  // The units as bytes, two a unit; not the program's one call over every unit, which every
  // run makes and no test reads.
  if (count > 0 && count < 0x10000)
    calls.back().data.assign(reinterpret_cast<const char*>(units), 2 * static_cast<size_t>(count));
  if (code != 0) {
    // A planned failure leaves dest unwritten and reports 0 made.
    Fail(failure, code);
    return 0;
  }
  const int32_t made = NarrowTo1251(units, count, dest, capacity);
  // Runs after the table, so its entries win: with u'A' mapped to 'b', the units "AC" become "bC".
  TakeOwnCodePage(narrowedAs, units, dest, made);
  return made;
}

int32_t TPlatformDouble::WidenBytes(const char* bytes, int32_t count, char16_t* units,
                                    int32_t capacity, TFailure& failure) {
  // Only the count and capacity are kept here; the bytes themselves are not recorded, unlike the
  // units in NarrowUnits.
  const int32_t code = Record("WidenBytes", 0, static_cast<uint32_t>(count));
  calls.back().capacity = capacity;
  if (code != 0) {
    Fail(failure, code);
    return 0;
  }
  const int32_t made = WidenFrom1251(bytes, count, units, capacity);
  TakeOwnCodePage(widenedAs, bytes, units, made);
  return made;
}

}  // namespace platform
