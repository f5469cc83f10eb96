// vandrel: the POSIX host's reads and writes on real files and pipes, at the channel's sizes
// and at an offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace {

using platform::HostPlatform;
using platform::InvalidHandle;
using platform::THandle;

constexpr int32_t BrokenPipeWrite = 232;  // EPIPE, as the host reports it
constexpr uint32_t Large = 1 << 20;       // more than a channel moves in one call

class PosixReadWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vandrel-read-write-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // As the program does at start: a write to a pipe without a reader fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    // A test that would wait on a pipe forever fails instead.
    alarm(60);
  }
  void TearDown() override {
    alarm(0);
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  std::string Path(const char* name) const { return folder_ + "/" + name; }

  // A named pipe with a reader of our own held open, so that opening it for writing
  // does not wait; gives the reader's descriptor.
  int MakePipeWithReader(const std::string& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }

  std::string folder_;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST_F(PosixReadWriteTest, SmallWritesAndReadsMoveEveryByteInOrder) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  // Writes of 128 bytes, of more than a channel moves in one call, and an odd tail.
  const std::string data = Pattern(3 * Large + 77);
  const THandle out = host.CreateOutput(Path("file").c_str(), failure);
  ASSERT_NE(out, InvalidHandle);
  size_t at = 0;
  while (at < data.size()) {
    const size_t piece = at == 128 * 1000 ? Large : std::min<size_t>(128, data.size() - at);
    ASSERT_TRUE(host.Write(out, data.data() + at, static_cast<uint32_t>(piece), failure));
    at += piece;
  }
  ASSERT_TRUE(host.Close(out, failure));
  EXPECT_EQ(ReadWhole(Path("file")), data);

  const THandle in = host.OpenInput(Path("file").c_str(), failure);
  ASSERT_NE(in, InvalidHandle);
  std::string back;
  std::string buffer(Large, '\0');
  for (;;) {
    uint32_t got = 0;
    // Mostly 128 bytes a call; now and then more than a channel asks for.
    const uint32_t ask = back.size() % 5000 == 0 ? Large : 128;
    ASSERT_TRUE(host.Read(in, &buffer[0], ask, got, failure));
    ASSERT_LE(got, ask);
    if (got == 0) break;
    back.append(buffer, 0, got);
  }
  EXPECT_TRUE(host.Close(in, failure));
  EXPECT_EQ(back, data);
}

// Nothing is held back below the channel: a write fails in the call that makes it, and
// the close that follows has nothing left to report.
TEST_F(PosixReadWriteTest, AWriteFailsInTheCallThatMakesIt) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  const int reader = MakePipeWithReader(Path("pipe"));
  ASSERT_GE(reader, 0);
  const THandle out = host.CreateOutput(Path("pipe").c_str(), failure);
  ASSERT_NE(out, InvalidHandle);
  close(reader);  // the reader goes: every write to the pipe now fails
  EXPECT_FALSE(host.Write(out, "one line\r\n", 10, failure));
  EXPECT_EQ(failure.code, BrokenPipeWrite);
  EXPECT_TRUE(host.Close(out, failure));

  // /dev/full fails every write, a device's as a file's.
  const THandle full = host.CreateOutput("/dev/full", failure);
  ASSERT_NE(full, InvalidHandle);
  ASSERT_EQ(host.KindOf(full), platform::ftChar);
  EXPECT_FALSE(host.Write(full, "one line\r\n", 10, failure));
  EXPECT_EQ(failure.code, platform::ecDiskFull);
  EXPECT_TRUE(host.Close(full, failure));
}

TEST_F(PosixReadWriteTest, ReadAtAnOffsetLeavesTheReadingPlaceAsItWas) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  const std::string data = Pattern(1000);
  std::ofstream(Path("file"), std::ios::binary) << data;
  const THandle in = host.OpenInput(Path("file").c_str(), failure);
  ASSERT_NE(in, InvalidHandle);
  char buffer[128];
  uint32_t got = 0;
  EXPECT_TRUE(host.CanReadAt(in));
  ASSERT_TRUE(host.Read(in, buffer, 10, got, failure));
  EXPECT_EQ(std::string(buffer, got), data.substr(0, 10));
  ASSERT_TRUE(host.ReadAt(in, 500, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(std::string(buffer, got), data.substr(500, 128));
  ASSERT_TRUE(host.ReadAt(in, 990, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(std::string(buffer, got), data.substr(990));
  ASSERT_TRUE(host.ReadAt(in, 1000, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(host.Read(in, buffer, 10, got, failure));
  EXPECT_EQ(std::string(buffer, got), data.substr(10, 10));
  EXPECT_TRUE(host.Close(in, failure));
}

// A line read a second time must be the line that was read: a file written since its
// opening fails the read, as the end of its data would.
TEST_F(PosixReadWriteTest, ReadAtAnOffsetFailsOnceTheFileHasChanged) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  std::ofstream(Path("file"), std::ios::binary) << Pattern(1000);
  const THandle in = host.OpenInput(Path("file").c_str(), failure);
  ASSERT_NE(in, InvalidHandle);
  char buffer[128];
  uint32_t got = 0;
  ASSERT_TRUE(host.ReadAt(in, 0, buffer, sizeof buffer, got, failure));
  std::ofstream(Path("file"), std::ios::binary | std::ios::app) << "appended";
  EXPECT_FALSE(host.ReadAt(in, 0, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(failure.code, platform::ecSharingViolation);
  EXPECT_TRUE(host.Close(in, failure));
}

TEST_F(PosixReadWriteTest, APipeCannotBeReadAtAnOffset) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  const int keeper = MakePipeWithReader(Path("pipe"));
  ASSERT_GE(keeper, 0);
  const int writer = open(Path("pipe").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const THandle in = host.OpenInput(Path("pipe").c_str(), failure);
  ASSERT_NE(in, InvalidHandle);
  close(keeper);
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  char buffer[16];
  uint32_t got = 0;
  EXPECT_FALSE(host.CanReadAt(in));
  EXPECT_FALSE(host.ReadAt(in, 0, buffer, sizeof buffer, got, failure));
  EXPECT_NE(failure.code, 0);
  close(writer);
  EXPECT_TRUE(host.Close(in, failure));
}

// ftruncate leaves the offset where it was: the next write must land at the cut, with no
// gap of zeros before it. A pipe cannot be cut back.
TEST_F(PosixReadWriteTest, CuttingBackAFileWritesNextWhereItWasCut) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  const THandle out = host.CreateOutput(Path("out").c_str(), failure);
  ASSERT_NE(out, InvalidHandle);
  EXPECT_TRUE(host.CanCutBack(out));
  ASSERT_TRUE(host.Write(out, "kept|taken back", 15, failure));
  ASSERT_TRUE(host.CutBackTo(out, 5, failure));
  uint64_t size = 0;
  ASSERT_TRUE(host.SizeOf(out, size, failure));
  EXPECT_EQ(size, 5u) << "the size read back is the cut's";
  ASSERT_TRUE(host.Write(out, "next", 4, failure));
  EXPECT_TRUE(host.Close(out, failure));
  std::ifstream file(Path("out"), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "kept|next");

  const int keeper = MakePipeWithReader(Path("pipe"));
  ASSERT_GE(keeper, 0);
  const THandle pipe = host.CreateOutput(Path("pipe").c_str(), failure);
  ASSERT_NE(pipe, InvalidHandle);
  EXPECT_FALSE(host.CanCutBack(pipe));
  EXPECT_TRUE(host.Close(pipe, failure));
  close(keeper);
}

TEST_F(PosixReadWriteTest, PipeReadGivesWhatIsReadyWithoutWaitingForMore) {
  platform::TPlatform& host = HostPlatform();
  platform::TFailure failure;
  const int keeper = MakePipeWithReader(Path("pipe"));  // lets the writer open at once
  ASSERT_GE(keeper, 0);
  const int writer = open(Path("pipe").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const THandle in = host.OpenInput(Path("pipe").c_str(), failure);
  ASSERT_NE(in, InvalidHandle);
  close(keeper);

  char buffer[128];
  uint32_t got = 0;
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  ASSERT_TRUE(host.Read(in, buffer, sizeof buffer, got, failure));  // would hang if it waited
  EXPECT_EQ(std::string(buffer, got), "0123456789");

  const std::string more = Pattern(300);
  ASSERT_EQ(write(writer, more.data(), more.size()), 300);
  std::string back;
  while (back.size() < more.size()) {
    ASSERT_TRUE(host.Read(in, buffer, sizeof buffer, got, failure));
    ASSERT_GT(got, 0u);
    back.append(buffer, got);
  }
  EXPECT_EQ(back, more);

  close(writer);
  ASSERT_TRUE(host.Read(in, buffer, sizeof buffer, got, failure));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(host.Close(in, failure));
}

}  // namespace
