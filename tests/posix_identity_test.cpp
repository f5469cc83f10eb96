// vandrel: the POSIX host's rules for one file under two identities and for a changed input.
#include "platform/posix_identity.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>

namespace platform {
// A failed check names the reason, not the byte that stands for it.
void PrintTo(TAlias alias, std::ostream* out) {
  // The entries are indexed by the enumerator's value, so they must stand in the order in which
  // TAlias declares them. A new enumerator needs its name at the same position. A value past the
  // end prints "?" instead of reading beyond the table. googletest finds this function by
  // argument-dependent lookup, which is why it lives in TAlias's namespace.
  static const char* const Names[] = {"alNone",         "alSameFile",         "alMirroredFile",
                                      "alOverlayLayer", "alFileSystemDevice", "alSameBlockDevice",
                                      "alLoopBacking",  "alSharedBacking",    "alFileSystemImage"};
  *out << (alias < sizeof Names / sizeof Names[0] ? Names[alias] : "?");
}
}  // namespace platform

namespace {

using namespace platform;

// The defaults matter to the rows below: two calls that name just a device and an inode agree in
// size 100 and both times 5, so such a pair differs in nothing but its numbers. The change time
// does not follow the modification time. File(3, 900, 100, 4) moves the modification time alone
// and leaves the change time at 5.
TFileIdentity File(uint64_t device, uint64_t inode, int64_t size = 100, int64_t modified = 5,
                   int64_t changed = 5) {
  // Fields not set here keep the defaults of TFileIdentity. InImages counts up from imageCount, so
  // that default has to be zero.
  TFileIdentity file;
  file.device = device;
  file.inode = inode;
  file.kind = nkRegular;
  file.size = size;
  file.modified = modified;
  file.changed = changed;
  return file;
}

// A file seen through an overlay: the overlay's device, a layer's file's inode number, size
// and times.
TFileIdentity Overlay(uint64_t device, uint64_t inode, int64_t size = 100, int64_t modified = 5,
                      int64_t changed = 5) {
  // Built through File so that an overlay's view and a layer's file agree in size and times unless
  // a row says otherwise.
  TFileIdentity file = File(device, inode, size, modified, changed);
  file.onOverlay = true;
  return file;
}

// The inode number that an overlay whose layers lie on several file systems (xino) shows
// for a layer's file: the layer's number in the top bits.
constexpr uint64_t Renumbered(uint64_t inode, uint64_t topBits) {
  // The shift binds tighter than the or, so topBits moves up first. Renumbered(10, 0x8000) gives
  // 0x800000000000000A, which is bit 63 plus inode 10, and 0x4000 sets bit 62 instead. The inode
  // must stay below 2^48, or its own bits would mix with the layer's.
  return inode | topBits << 48;
}

// A FIFO, a terminal, a character device: a node with no data of its own on disk.
TFileIdentity Node(uint64_t device, uint64_t inode) {
  // Size and times stay those of File, so two nodes agree in them just as two views of one file
  // would. The kind is what sets them apart from regular files.
  TFileIdentity node = File(device, inode);
  node.kind = nkOther;
  return node;
}

// A block device node in the file system `device` for the block device `number`.
TFileIdentity Block(uint64_t device, uint64_t inode, uint64_t number) {
  // Two numbers must not be confused here: device and inode say where the node lies, deviceNumber
  // says which disk it opens. Block(5, 300, 8) and Block(1, 77, 8) are different nodes for one
  // disk.
  TFileIdentity block;
  block.device = device;
  block.inode = inode;
  block.kind = nkBlockDevice;
  block.deviceNumber = number;
  return block;
}

// A loop device node in /dev, file system 5, whose backing file is known by device and inode
// alone. Loop(301, 0x700, 1, 10) is node 301 for device 0x700 over file 10 of file system 1. Use
// SeenLoop where a row needs the backing file's size and times too.
TFileIdentity Loop(uint64_t inode, uint64_t number, uint64_t backingDevice, uint64_t backingInode) {
  TFileIdentity loop = Block(5, inode, number);
  loop.loopBacked = true;
  loop.backing = {backingDevice, backingInode};
  return loop;
}

// A file of the file system on a loop device whose backing file is (device, inode).
TFileIdentity InImage(uint64_t inode, uint64_t device, uint64_t imageInode) {
  // Size 40 and times 2 differ from the defaults of File, so a row that pairs this file with a
  // plain one cannot match by size and times by accident.
  TFileIdentity file = File(7, inode, 40, 2, 2);
  file.images[0] = {device, imageInode};
  file.imageCount = 1;
  return file;
}

// A file, or a folder, of the file system on the loop device `device`, over images nested
// as listed, innermost first.
TFileIdentity InImages(uint64_t device, uint64_t inode, std::initializer_list<TImageFile> images,
                       TNodeKind kind = nkRegular) {
  TFileIdentity file = File(device, inode, 40, 2, 2);
  file.kind = kind;
  // The count grows with each image stored, so an empty list leaves a file on a plain file system.
  // The list must fit the images array, since nothing here checks its length; the rows use at most
  // two.
  for (const TImageFile& image : images) file.images[file.imageCount++] = image;
  return file;
}

// An image found under a name: known by its size and times as well.
TImageFile SeenImage(uint64_t device, uint64_t inode, int64_t size, int64_t modified,
                     int64_t changed) {
  TImageFile image{device, inode};
  // This flag says that the size and times below were really read. An image without it is expected
  // to match by device and inode alone, even against a file whose size and times are all zero.
  image.seen = true;
  image.size = size;
  image.modified = modified;
  image.changed = changed;
  return image;
}

// A loop device over file 20 of file system 1, seen by sysfs's name for it.
TFileIdentity SeenLoop(uint64_t inode, uint64_t number, int64_t size, int64_t modified,
                       int64_t changed) {
  TFileIdentity loop = Block(5, inode, number);
  loop.loopBacked = true;
  // Unlike in Loop, the backing file carries its size and times, so it can be matched with a view
  // of the same file that shows another device and inode number.
  loop.backing = SeenImage(1, 20, size, modified, changed);
  return loop;
}

// The disk that a FUSE daemon serves a file system from.
TImageFile ServedFromDisk(uint64_t number) {
  // The disk's number takes the place of the device and the inode is left at 0. The flag set next
  // keeps the pair from being read as a file: a row below expects File(0x801, 0) to be no image of
  // a file system served from disk 0x801.
  TImageFile disk{number, 0};
  disk.blockDevice = true;
  return disk;
}

// Loop devices 0x700 and 0x701: a file in the file system of 0x701, whose image is file 21
// of the file system of 0x700, whose image is file 20 of file system 1.
const TFileIdentity InNestedImage = InImages(0x701, 10, {{0x700, 21}, {1, 20}});

// Rows in which both times and the size agree expect a mirrored file, even when the inode numbers
// differ. For a copied-up overlay file the change time no longer helps: Overlay(2, 10, 100, 5, 7)
// against File(1, 10) differs there, 7 against 5, but the inode number and size 100 agree, which
// gives alOverlayLayer. With size 101 the shared inode number counts for nothing.
TEST(PosixIdentity, KnowsOneFileUnderEveryIdentityBothWaysRound) {
  // Device numbers: 1 and 2 are file systems, 8 the disk under file system 8, 5 /dev.
  const struct {
    const char* reason;
    TFileIdentity a;
    TFileIdentity b;
    // One expected value serves both orders of the pair, so a row can't describe a relation that
    // depends on which file comes first.
    TAlias alias;
  } rows[] = {
      {"one file by two names", File(1, 10), File(1, 10), alSameFile},
      {"two files of one file system, changed within one tick", File(1, 10), File(1, 11), alNone},
      {"a device node by two names", Node(5, 40), Node(5, 40), alSameFile},
      {"a FUSE or network mount's view of a file: its own device and inode number", File(3, 900),
       File(1, 10), alMirroredFile},
      {"a copy that kept the times: its change time is its own", File(3, 900, 100, 5, 9),
       File(1, 10), alNone},
      {"both times shared by chance, the size differs", File(3, 900, 101), File(1, 10), alNone},
      {"the modification time a nanosecond apart", File(3, 900, 100, 4), File(1, 10), alNone},
      {"the change time a nanosecond apart", File(3, 900, 100, 5, 6), File(1, 10), alNone},
      {"nodes that hold no data, with the same size and times", Node(3, 900), Node(1, 10), alNone},
      {"a file just made, as empty as a file of /proc opened in the same tick",
       [] {
         // Size 0 and both times 5 equal those of the other file, the pattern that elsewhere in
         // this table means a mirrored view. The row sets newlyMade to show that a file just made
         // is not taken for one.
         TFileIdentity made = File(3, 900, 0);
         made.newlyMade = true;
         return made;
       }(),
       File(1, 10, 0), alNone},
      {"an overlay's view of a layer's file", Overlay(2, 10), File(1, 10), alMirroredFile},
      {"an overlay's view of a file copied up, under the lower layer's inode number",
       Overlay(2, 10), File(1, 12), alMirroredFile},
      {"an overlay's view of a file whose metadata alone were copied up, and the lower one",
       Overlay(2, 10, 100, 5, 7), File(1, 10), alOverlayLayer},
      {"the same with layers on two file systems: the layer's number in the top bit",
       Overlay(2, Renumbered(10, 0x8000), 100, 5, 7), File(1, 10), alOverlayLayer},
      {"the same with layers on three file systems", Overlay(2, Renumbered(10, 0x4000), 100, 5, 7),
       File(1, 10), alOverlayLayer},
      {"a layer's number added to another file's inode number",
       Overlay(2, Renumbered(11, 0x8000), 100, 5, 7), File(1, 10), alNone},
      {"an inode number that differs below the layer's number",
       Overlay(2, 10 | uint64_t{1} << 40, 100, 5, 7), File(1, 10), alNone},
      {"an inode number shared by chance, the size differs", Overlay(2, 10, 101), File(1, 10, 100),
       alNone},
      {"a file whose metadata alone were copied up, a new time set through the overlay",
       Overlay(2, 10, 100, 6, 6), File(1, 10, 100, 5), alOverlayLayer},
      {"the same with layers on two file systems", Overlay(2, Renumbered(10, 0x8000), 100, 9, 9),
       File(1, 10, 100, 5), alOverlayLayer},
      {"size and modification time shared by chance, changed at another time",
       Overlay(2, 10, 100, 5, 6), File(1, 12, 100, 5), alNone},
      {"a copy with its times kept, under its inode number on another file system", File(1, 10),
       File(2, 10, 100, 5, 9), alNone},
      {"two files of one overlay with the same size and times", Overlay(2, 10), Overlay(2, 11),
       alNone},
      {"nodes that hold no data are no overlay's files", Node(1, 10), Node(2, 10), alNone},
      {"the disk under the file's file system", File(8, 10), Block(5, 300, 8), alFileSystemDevice},
      {"the disk under another file system", File(8, 10), Block(5, 300, 9), alNone},
      {"a FIFO on the disk: writing the disk overwrites its file system", Node(8, 10),
       Block(5, 300, 8), alFileSystemDevice},
      {"two nodes for one block device", Block(5, 300, 8), Block(1, 77, 8), alSameBlockDevice},
      {"nodes for two block devices", Block(5, 300, 8), Block(1, 77, 9), alNone},
      {"a loop device over the file", File(1, 10), Loop(301, 0x700, 1, 10), alLoopBacking},
      {"a loop device over another file", File(1, 10), Loop(301, 0x700, 1, 11), alNone},
      {"a loop device over a file of that inode on another device", File(1, 10),
       Loop(301, 0x700, 2, 10), alNone},
      {"two loop devices over one file", Loop(301, 0x700, 1, 10), Loop(302, 0x701, 1, 10),
       alSharedBacking},
      {"two loop devices over two files", Loop(301, 0x700, 1, 10), Loop(302, 0x701, 1, 11), alNone},
      {"the image that holds the file's file system", InImage(10, 1, 20), File(1, 20),
       alFileSystemImage},
      {"a loop device over that image", InImage(10, 1, 20), Loop(302, 0x701, 1, 20),
       alFileSystemImage},
      {"another image", InImage(10, 1, 20), File(1, 21), alNone},
      {"nested: the image of the file's file system", InNestedImage, File(0x700, 21),
       alFileSystemImage},
      {"nested: the image that holds that image", InNestedImage, File(1, 20), alFileSystemImage},
      {"nested: another loop device over the outer image", InNestedImage, Loop(302, 0x702, 1, 20),
       alFileSystemImage},
      {"nested: the loop device of the file's file system", InNestedImage, Block(5, 301, 0x701),
       alFileSystemDevice},
      {"a loop device over a file no name leads to, the image seen through a view",
       InImages(0x700, 10, {SeenImage(3, 900, 8 << 20, 2, 2)}), Loop(302, 0x701, 1, 20),
       alFileSystemImage},
      {"a loop device over a file no name leads to, the image another file of its file system",
       InImages(0x700, 10, {SeenImage(1, 21, 8 << 20, 2, 2)}), Loop(302, 0x701, 1, 20), alNone},
      {"nested: the loop device under the inner image", InNestedImage, Block(5, 300, 0x700),
       alFileSystemDevice},
      {"nested: the disk under the outer image", InNestedImage, Block(5, 302, 1),
       alFileSystemDevice},
      {"nested: another file beside the outer image", InNestedImage, File(1, 22), alNone},
      {"nested: another loop device", InNestedImage, Block(5, 303, 0x703), alNone},
      {"an image seen through a FUSE view: the file itself, its size and times",
       InImages(0x700, 10, {SeenImage(40, 900, 4096, 7, 8)}), File(1, 20, 4096, 7, 8),
       alFileSystemImage},
      {"the same, another file of that size changed at another time",
       InImages(0x700, 10, {SeenImage(40, 900, 4096, 7, 8)}), File(1, 20, 4096, 7, 9), alNone},
      {"the same, another size", InImages(0x700, 10, {SeenImage(40, 900, 4096, 7, 8)}),
       File(1, 20, 4095, 7, 8), alNone},
      {"the same: another loop device over the image by its own path",
       InImages(0x700, 10, {SeenImage(40, 900, 4096, 7, 8)}), SeenLoop(302, 0x701, 4096, 7, 8),
       alFileSystemImage},
      {"the same: a loop device over another file of that size, changed at another time",
       InImages(0x700, 10, {SeenImage(40, 900, 4096, 7, 8)}), SeenLoop(302, 0x701, 4096, 7, 9),
       alNone},
      {"a loop device over a FUSE view of the file", File(1, 10, 100, 5, 5),
       [] {
         TFileIdentity loop = Loop(301, 0x700, 40, 900);
         // Replaces the backing file that Loop set by the same pair, 40 and 900, now with size 100
         // and times 5. Device and inode differ from those of File(1, 10), so the match has to
         // come from the size and times.
         loop.backing = SeenImage(40, 900, 100, 5, 5);
         return loop;
       }(),
       alLoopBacking},
      {"two loop devices, over the file and over a FUSE view of it",
       SeenLoop(301, 0x700, 100, 5, 5),
       [] {
         TFileIdentity loop = Loop(302, 0x701, 40, 900);
         // The two backing files are 1/20 and 40/900, which share no number, but both show size
         // 100 and times 5. Neither side is the file itself, hence alSharedBacking and not
         // alLoopBacking.
         loop.backing = SeenImage(40, 900, 100, 5, 5);
         return loop;
       }(),
       alSharedBacking},
      {"an image known by device and inode alone: another file of that size and times",
       InImages(0x700, 10, {{40, 900}}), File(1, 20, 0, 0, 0), alNone},
      {"a file system served by FUSE from a disk: that disk",
       InImages(0x2d, 10, {ServedFromDisk(0x801)}), Block(5, 300, 0x801), alFileSystemDevice},
      {"the same: a file of the disk's inode number is no image",
       InImages(0x2d, 10, {ServedFromDisk(0x801)}), File(0x801, 0), alNone},
  };
  for (const auto& row : rows) {
    // Adds the row's reason to each failure reported in this pass of the loop, since the line
    // number is the same for all rows.
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(AliasOf(row.a, row.b), row.alias);
    // The same pair the other way round: a rule that looks at the images or the backing file of
    // its first argument alone would pass one of these two checks and fail the other.
    EXPECT_EQ(AliasOf(row.b, row.a), row.alias);
  }
}

// The new file has no identity yet, so its folder stands in for it. What counts is what lies
// beneath the folder's file system: its device, its images and their devices. Loop(302, 0x702, 1,
// 20) is reported because its backing file 1/20 equals the folder's outer image, while File(0x701,
// 10), a neighbour in the same file system, is not.
TEST(PosixIdentity, KnowsTheFilesThatANewFileWouldWrite) {
  // A folder in the file system of loop device 0x701, nested as in InNestedImage.
  const TFileIdentity folder = InImages(0x701, 5, {{0x700, 21}, {1, 20}}, nkOther);
  // No images, so the file system lies directly on device 8. Block device 8 is then its disk, and
  // block device 9 has nothing to do with it.
  const TFileIdentity plainFolder = InImages(8, 5, {}, nkOther);
  const struct {
    const char* reason;
    TFileIdentity held;
    TFileIdentity folder;
    TAlias alias;
  } rows[] = {
      {"the image that holds the folder's file system", File(0x700, 21), folder, alFileSystemImage},
      {"the image under that image", File(1, 20), folder, alFileSystemImage},
      {"a loop device over the outer image", Loop(302, 0x702, 1, 20), folder, alFileSystemImage},
      {"the folder's own device", Block(5, 301, 0x701), folder, alFileSystemDevice},
      {"the disk under a plain file system", Block(5, 300, 8), plainFolder, alFileSystemDevice},
      {"a file of the same file system, which a new file leaves alone", File(0x701, 10), folder,
       alNone},
      {"another image", File(1, 22), folder, alNone},
      {"another disk", Block(5, 300, 9), plainFolder, alNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Asked one way only, because the arguments have different roles: the file already held comes
    // first, the folder second.
    EXPECT_EQ(AliasOfNewFile(row.held, row.folder), row.alias);
  }
}

// Size and modification time are not enough to see a change, since a program can set the
// modification time back. In that row size 100 and time 5 are as noted and the change time alone
// has moved from 5 to 6, yet a change is expected. For a pipe all three values differ and none is.
TEST(PosixIdentity, SeesEveryChangeOfARegularInput) {
  // The change time is left at its default of 5, which the row "as it was" repeats. Changing that
  // default in File would break the row.
  const TFileIdentity noted = File(1, 10, 100, 5);
  TFileIdentity pipe = Node(1, 10);
  const struct {
    const char* reason;
    TFileIdentity noted;
    int64_t size;
    int64_t modified;
    int64_t changed;
    bool change;
  } rows[] = {
      {"as it was", noted, 100, 5, 5, false},
      {"appended to", noted, 120, 6, 6, true},
      {"cut short", noted, 50, 6, 6, true},
      {"written in place", noted, 100, 6, 6, true},
      {"written in place, the time set back", noted, 100, 5, 6, true},
      {"a pipe has no state of its own", pipe, 120, 6, 6, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Starts from a copy so that device, inode and kind stay as noted, and a reported change can
    // come from nothing but the size and the two times set next.
    TFileIdentity now = row.noted;
    now.size = row.size;
    now.modified = row.modified;
    now.changed = row.changed;
    EXPECT_EQ(ChangedSince(row.noted, now), row.change);
  }
}

// The offset is where the data ended. For a regular file of size 100, ending at 99 is early, while
// 100 and 150 are not. A size of 0 can't be undercut, so an empty file never counts.
TEST(PosixIdentity, KnowsDataThatEndedBeforeTheSizeNotedAtTheOpen) {
  TFileIdentity kernelFile = File(1, 10, 4096);
  // Without this, the data's end at offset 5 would lie far below the size of 4096 and look like a
  // file cut short.
  kernelFile.sizeKept = false;
  const struct {
    const char* reason;
    TFileIdentity noted;
    int64_t offset;
    bool early;
  } rows[] = {
      {"at the size", File(1, 10, 100), 100, false},
      {"a byte short", File(1, 10, 100), 99, true},
      {"at the start of a file that had data", File(1, 10, 100), 0, true},
      {"past the size: the file grew, which the change check sees", File(1, 10, 100), 150, false},
      {"an empty file", File(1, 10, 0), 0, false},
      {"a sysfs file, whose size its reads never reach", kernelFile, 5, false},
      {"a pipe has no size of its own", Node(1, 10), 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(EndedEarly(row.noted, row.offset), row.early);
  }
}

// The lines have the form of Linux's mountinfo: the third field is the device as major:minor, and
// the file system type and source follow a lone "-". Before the separator the number of optional
// fields varies, so the type can't be found by counting from the start. A source is expected only
// for fuseblk, fuse or a type beginning with "fuse.", and only if it is an absolute path.
TEST(PosixIdentity, TakesAFuseFileSystemsSourceOnlyWhereItNamesAPath) {
  const char* const fuse2fs =
      "66 46 0:40 / /srv/mnt rw,relatime shared:7 - fuse.ext4 /srv/my\\040disk.img rw,user_id=0";
  const struct {
    const char* reason;
    const char* line;
    // In decimal, as the line shows them: 8:17 is major 8, minor 17. Both must match as whole
    // numbers, so minor 4 does not match 0:40.
    unsigned major, minor;
    const char* source;  // null: the line tells nothing
  } rows[] = {
      {"a served image, a space escaped in its name", fuse2fs, 0, 40, "/srv/my disk.img"},
      {"another file system's line", fuse2fs, 0, 41, nullptr},
      {"a device number that only begins the same", fuse2fs, 0, 4, nullptr},
      {"a disk served by a fuseblk file system",
       "70 46 8:17 / /mnt/win rw - fuseblk /dev/sdb1 rw,user_id=0", 8, 17, "/dev/sdb1"},
      {"a plain fuse type", "70 46 0:50 / /m rw - fuse /img rw", 0, 50, "/img"},
      {"a relative source, which is the daemon's to read",
       "66 46 0:40 / /m rw - fuse.ext4 fs.img rw", 0, 40, nullptr},
      {"a network source", "66 46 0:40 / /m rw - fuse.sshfs me@host:/srv rw", 0, 40, nullptr},
      {"no FUSE file system", "30 1 0:40 / /tmp rw - tmpfs /tmp rw", 0, 40, nullptr},
      {"a type that only begins with fuse", "30 1 0:40 / /m rw - fusefake /img rw", 0, 40, nullptr},
      {"an escaped 0 byte", "66 46 0:40 / /m rw - fuse.x /a\\000b rw", 0, 40, nullptr},
      {"no separator", "66 46 0:40 / /m rw fuse.x /img rw", 0, 40, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Begins as a valid string, so if the call reports success without writing a source, the
    // comparison below fails on known text instead of reading uninitialized bytes.
    char source[64] = "untouched";
    const bool found = FuseSourceOf(row.line, row.major, row.minor, source, sizeof source);
    EXPECT_EQ(found, row.source != nullptr);
    // The check above has already reported a wrong answer. The text is compared only where a
    // source was both found and expected.
    if (found && row.source != nullptr) {
      EXPECT_STREQ(source, row.source);
    }
  }
  // The unescaped source "/srv/my disk.img" has 16 characters and needs 17 bytes with its
  // terminator. The first row reads the same line into 64 bytes with success, so the size of the
  // buffer is what makes this call fail. A shortened path must not be returned, as it could name
  // another file.
  char small[8];
  EXPECT_FALSE(FuseSourceOf(fuse2fs, 0, 40, small, sizeof small)) << "a source too long to hold";
}

}  // namespace
