// vandrel: the share mode among the program's own handles, under every identity of a file,
// as the POSIX host keeps it: through the double, which holds its files by the same table.
#include <gtest/gtest.h>

#include "platform/platform_double.h"

namespace {

using namespace platform;

// Size and modified time are the same for every file made here, so two files differ only in
// device, inode and changed time; with the default, both times agree.
TFileIdentity Regular(uint64_t device, uint64_t inode, int64_t changed = 5) {
  TFileIdentity file;
  file.device = device;
  file.inode = inode;
  file.kind = nkRegular;
  file.size = 5;
  file.modified = 5;
  file.changed = changed;
  return file;
}

// A file of the file system held by the image (device 1, inode 20).
TFileIdentity InImage() {
  // The changed time 7 differs from the default 5, so a match with a Regular file can come only
  // through the image entry, not through equal times.
  TFileIdentity file = Regular(0x700, 10, 7);
  file.images[0] = {1, 20};
  file.imageCount = 1;
  return file;
}

// Equal size and times count only across devices: (1, 10) and (3, 900) clash at 5, 5, 5, a changed
// time of 9 parts them, and (1, 11) passes though all three agree.
TEST(ShareTable, HoldsTheInputUnderEachOfItsIdentities) {
  const struct {
    const char* reason;
    TFileIdentity input;
    TFileIdentity output;
    bool refused;
  } rows[] = {
      {"a hard link: one device and inode", Regular(1, 10), Regular(1, 10), true},
      {"a FUSE view of the input: its size and both times", Regular(1, 10), Regular(3, 900), true},
      {"a copy that kept the times, made later", Regular(1, 10), Regular(3, 900, 9), false},
      {"another file of the same file system", Regular(1, 10), Regular(1, 11), false},
      {"the image that holds the input's file system", InImage(), Regular(1, 20), true},
      {"another file beside that image", InImage(), Regular(1, 21), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TPlatformDouble host;
    host.files["in.xml"].content = "keep\n";
    host.files["in.xml"].identity = row.input;
    host.files["out.xml"].content = "old\n";
    host.files["out.xml"].identity = row.output;
    platform::TFailure failure;
    // The input stays open while the output is created, since only a held handle can cause the
    // refusal.
    const THandle input = host.OpenInput("in.xml", failure);
    ASSERT_NE(input, InvalidHandle);
    const THandle output = host.CreateOutput("out.xml", failure);
    if (row.refused) {
      EXPECT_EQ(output, InvalidHandle);
      EXPECT_EQ(failure.code, ecSharingViolation);
      // The refusal has to come before the old content is cut off.
      EXPECT_EQ(host.files["out.xml"].content, "old\n");
    } else {
      EXPECT_NE(output, InvalidHandle);
    }
    // Readers share.
    const THandle second = host.OpenInput("in.xml", failure);
    // In the accepted rows the output is still open here, so a writer of another file must not
    // block this reader either.
    EXPECT_NE(second, InvalidHandle);
    host.Close(second, failure);
    host.Close(input, failure);
    if (output != InvalidHandle) host.Close(output, failure);
  }
}

TEST(ShareTable, FreesAFileWhenItsHandleCloses) {
  TPlatformDouble host;
  platform::TFailure failure;
  host.files["in.xml"].content = "keep\n";
  host.files["view.xml"].identity = Regular(3, 900);
  host.files["in.xml"].identity = Regular(1, 10);
  const THandle input = host.OpenInput("in.xml", failure);
  // This refused creation must leave no hold of its own, or the one after the close would fail
  // too.
  EXPECT_EQ(host.CreateOutput("view.xml", failure), InvalidHandle);
  host.Close(input, failure);
  const THandle output = host.CreateOutput("view.xml", failure);
  EXPECT_NE(output, InvalidHandle);
  EXPECT_EQ(host.OpenInput("in.xml", failure), InvalidHandle) << "while it is written";
}

}  // namespace
