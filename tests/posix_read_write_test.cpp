// vandrel: the POSIX host's own blocks behind small reads and writes, on real files and pipes.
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
constexpr uint32_t Large = 1 << 20;       // more than any block the host keeps

class PosixBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vandrel-block-XXXXXX";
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

TEST_F(PosixBlockTest, SmallWritesAndReadsMoveEveryByteInOrder) {
  platform::TPlatform& host = HostPlatform();
  // Enough 128-byte writes to fill several blocks, one write larger than a block among
  // them, and an odd tail.
  const std::string data = Pattern(3 * Large + 77);
  const THandle out = host.CreateFileA(Path("file").c_str(), platform::acWriteAlways);
  ASSERT_NE(out, InvalidHandle);
  size_t at = 0;
  while (at < data.size()) {
    const size_t piece = at == 128 * 1000 ? Large : std::min<size_t>(128, data.size() - at);
    ASSERT_TRUE(host.WriteFile(out, data.data() + at, static_cast<uint32_t>(piece)));
    at += piece;
  }
  ASSERT_TRUE(host.CloseHandle(out));
  EXPECT_EQ(ReadWhole(Path("file")), data);

  const THandle in = host.CreateFileA(Path("file").c_str(), platform::acReadExisting);
  ASSERT_NE(in, InvalidHandle);
  std::string back;
  std::string buffer(Large, '\0');
  for (;;) {
    uint32_t got = 0;
    // Mostly 128 bytes a call, as the channel asks; now and then more than a block.
    const uint32_t ask = back.size() % 5000 == 0 ? Large : 128;
    ASSERT_TRUE(host.ReadFile(in, &buffer[0], ask, got));
    ASSERT_LE(got, ask);
    if (got == 0) break;
    back.append(buffer, 0, got);
  }
  EXPECT_TRUE(host.CloseHandle(in));
  EXPECT_EQ(back, data);
}

TEST_F(PosixBlockTest, WriteFailureHeldInTheBlockIsReportedByClose) {
  platform::TPlatform& host = HostPlatform();
  const int reader = MakePipeWithReader(Path("pipe"));
  ASSERT_GE(reader, 0);
  const THandle out = host.CreateFileA(Path("pipe").c_str(), platform::acWriteAlways);
  ASSERT_NE(out, InvalidHandle);
  close(reader);  // the reader goes: every write to the pipe now fails
  ASSERT_TRUE(host.WriteFile(out, "held in the block", 17));
  EXPECT_FALSE(host.CloseHandle(out));
  EXPECT_EQ(host.GetLastError(), BrokenPipeWrite);
}

TEST_F(PosixBlockTest, WriteFailureHeldInTheBlockIsReportedByTheWriteThatOverflowsIt) {
  platform::TPlatform& host = HostPlatform();
  const int reader = MakePipeWithReader(Path("pipe"));
  ASSERT_GE(reader, 0);
  const THandle out = host.CreateFileA(Path("pipe").c_str(), platform::acWriteAlways);
  ASSERT_NE(out, InvalidHandle);
  close(reader);
  ASSERT_TRUE(host.WriteFile(out, "held in the block", 17));
  const std::string more = Pattern(Large);
  EXPECT_FALSE(host.WriteFile(out, more.data(), Large));
  EXPECT_EQ(host.GetLastError(), BrokenPipeWrite);
  // The failed bytes are gone with the failure: nothing is left for the close to write.
  EXPECT_TRUE(host.CloseHandle(out));
}

TEST_F(PosixBlockTest, CharacterDeviceIsWrittenThrough) {
  platform::TPlatform& host = HostPlatform();
  // /dev/full fails every write: a write held back would seem to succeed.
  const THandle out = host.CreateFileA("/dev/full", platform::acWriteAlways);
  ASSERT_NE(out, InvalidHandle);
  ASSERT_EQ(host.GetFileType(out), platform::ftChar);
  EXPECT_FALSE(host.WriteFile(out, "one line\r\n", 10));
  EXPECT_EQ(host.GetLastError(), platform::ecDiskFull);
  EXPECT_TRUE(host.CloseHandle(out));
}

TEST_F(PosixBlockTest, PipeReadGivesWhatIsReadyWithoutWaitingForMore) {
  platform::TPlatform& host = HostPlatform();
  const int keeper = MakePipeWithReader(Path("pipe"));  // lets the writer open at once
  ASSERT_GE(keeper, 0);
  const int writer = open(Path("pipe").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const THandle in = host.CreateFileA(Path("pipe").c_str(), platform::acReadExisting);
  ASSERT_NE(in, InvalidHandle);
  close(keeper);

  char buffer[128];
  uint32_t got = 0;
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  ASSERT_TRUE(host.ReadFile(in, buffer, sizeof buffer, got));  // would hang if it waited
  EXPECT_EQ(std::string(buffer, got), "0123456789");

  const std::string more = Pattern(300);
  ASSERT_EQ(write(writer, more.data(), more.size()), 300);
  std::string back;
  while (back.size() < more.size()) {
    ASSERT_TRUE(host.ReadFile(in, buffer, sizeof buffer, got));
    ASSERT_GT(got, 0u);
    back.append(buffer, got);
  }
  EXPECT_EQ(back, more);

  close(writer);
  ASSERT_TRUE(host.ReadFile(in, buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(host.CloseHandle(in));
}

}  // namespace
