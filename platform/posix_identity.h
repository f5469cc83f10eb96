// vandrel: on POSIX hosts, when two names are one file, when an input changed while it was
// read, and the lock that carries the share mode to other processes.
//
// The rules are pure functions of what was noted of each file, so that tests can put any
// pair of files before them; taking the notes and the locks asks the host.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

namespace platform {

enum TNodeKind : uint8_t { nkOther, nkRegular, nkBlockDevice };

// A file that holds a file system's blocks: the backing file of the loop device that the
// file system is mounted from, or the file that a FUSE daemon serves it from.
struct TImageFile {
  uint64_t device = 0;  // the file system that holds the image: itself on a loop device, maybe
  uint64_t inode = 0;
  // Its size and times, where a name that leads to it was found: the image reached through
  // a FUSE view shows another device and inode, and is then known as any mirrored file is.
  bool seen = false;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  // Not a file but a block device, whose number is `device`: a FUSE daemon serves the file
  // system from a disk.
  bool blockDevice = false;
};

// How many images within images are followed down from a file's own file system.
constexpr int MaxNestedImages = 8;

// What the host tells of an open file: enough to know it under another name, and to see
// whether it changed.
struct TFileIdentity {
  uint64_t device = 0;  // the file system that holds it (st_dev)
  uint64_t inode = 0;
  TNodeKind kind = nkOther;
  uint64_t deviceNumber = 0;  // a block device: the device it stands for (st_rdev)
  int64_t size = 0;
  int64_t modified = 0;    // nanoseconds since 1970: the last change of the data
  int64_t changed = 0;     // nanoseconds since 1970: the last change of the data or the entry
  bool onOverlay = false;  // seen through an overlay, which shows its layers' files
  // False on file systems whose sizes the system does not keep (proc, sysfs, debugfs and
  // their kin show 0 or 4096): their reads do not follow the size.
  bool sizeKept = true;
  bool newlyMade = false;  // made by the open that noted it: no view of an older file
  // A loop device bound to a file: that file, by device and inode as the device gives
  // them, and by size and times where sysfs names it by a path that leads to it.
  bool loopBacked = false;
  TImageFile backing;
  // The images that hold this file's blocks, innermost first: the backing file of the loop
  // device `device` (or the file or disk that a FUSE daemon serves it from), then the one
  // under that image's file system, and so on.
  TImageFile images[MaxNestedImages];
  uint8_t imageCount = 0;
};

// Why two open files are one: each way in which writing one would change the other.
enum TAlias : uint8_t {
  alNone,
  alSameFile,          // equal device and inode: a link, a symlink, another spelling
  alMirroredFile,      // one file shown by two file systems (FUSE, a network mount, an overlay
                       // and its layer): the same size and both times, to the nanosecond
  alOverlayLayer,      // a layer's file as an overlay shows it: the size and the inode number
                       // kept (the layer's number added in the top bits where the layers lie
                       // on several file systems), the device the overlay's, any times
  alFileSystemDevice,  // a block device that holds the other file's file system, or one of
                       // the images under it
  alSameBlockDevice,   // two device nodes for one block device
  alLoopBacking,       // a loop device whose backing file is the other file
  alSharedBacking,     // two loop devices over one backing file
  alFileSystemImage,   // the file, or a loop device over the file, that holds the file system
                       // of the other file, or one of the images under it
};

// The source of a FUSE file system, from one line of /proc/self/mountinfo: true, with the
// path in source (capacity bytes, zero-terminated), when the line is that of the file
// system on device major:minor, of a FUSE type, and its source an absolute path (the
// octal escapes of the table undone). The source is whatever the daemon chose: only such a
// path may name the file the daemon serves.
bool FuseSourceOf(const char* mountInfoLine, unsigned major, unsigned minor, char* source,
                  size_t capacity);

// The reason why a and b are one file, or alNone; the order of the two does not matter.
TAlias AliasOf(const TFileIdentity& a, const TFileIdentity& b);

// The reason why making a file in the folder `folder` would write the file `held`: a block
// device or image under the folder's file system; alNone otherwise.
TAlias AliasOfNewFile(const TFileIdentity& held, const TFileIdentity& folder);

// True when a regular file, noted when it was opened, is now in another state: its data
// were written, appended to or cut short, or it was replaced in place.
bool ChangedSince(const TFileIdentity& noted, const TFileIdentity& now);

// True when the data of a regular file, noted when it was opened, ended at offset (a read
// gave 0 there) below the size it had then: a FUSE or network file system can end a read
// early, and the bytes after it were never read.
bool EndedEarly(const TFileIdentity& noted, int64_t offset);

// fstat of the open file fd, with the size, times and mode asked of the file system itself
// where it can cache them (FUSE, network file systems); false with errno set on failure.
bool FreshStat(int fd, struct stat& info);

// What info, the host's fstat of the open file fd, tells of it; a block device is asked
// whether it is a loop device, and a file on a loop device for its backing file, and so on
// down through nested images.
TFileIdentity IdentityOf(int fd, const struct stat& info);

// True when the regular file open at fd is still as noted; false when it changed or the
// host cannot tell.
bool StillAsNoted(int fd, const TFileIdentity& noted);

enum TLockOutcome : uint8_t {
  loHeld,         // the lock is held until the file is closed
  loUnsupported,  // the file system takes no locks: the file is used without one
  loConflict,     // another open of the file holds a lock that excludes this one
  loFailed,       // the host refused for another reason, left in errno
};

// Locks the whole of the file open at fd for as long as that open lasts: shared for
// reading, exclusive for writing. A reader's lock belongs to this open, not to the process,
// so it also excludes the process's own other opens of the file; a writer's belongs to the
// process, so that no other process excludes it by sharing the open (an inherited `>>`).
// The process's own handles are kept apart by its share table either way.
TLockOutcome LockForShareMode(int fd, bool writing);

}  // namespace platform
