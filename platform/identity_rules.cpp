// vandrel: the POSIX host's rules for one file under two identities, for a changed input
// and for a FUSE file system's source: pure functions of what was noted of each file, with
// no call of the operating system, so that they run wherever the tests do.
#include <cstdio>
#include <cstring>

#include "platform/posix_identity.h"

namespace platform {

namespace {

// The inode number bits below those in which an overlay with layers on several file
// systems (xino) puts the layer's number.
constexpr uint64_t LayerInodeBits = (uint64_t{1} << 48) - 1;

// Whether holder is the image file: by device and inode, or, where the image was seen under
// a name, by size and both times as a mirrored file is (one of the two through a FUSE view).
bool IsImage(const TFileIdentity& holder, const TImageFile& image) {
  if (image.blockDevice) return false;
  if (holder.device == image.device && holder.inode == image.inode) return true;
  return image.seen && holder.kind == nkRegular && !holder.newlyMade &&
         holder.device != image.device && holder.size == image.size &&
         holder.modified == image.modified && holder.changed == image.changed;
}

// Whether two images are one file, by the same rules.
bool SameImage(const TImageFile& a, const TImageFile& b) {
  if (a.blockDevice || b.blockDevice) return false;
  if (a.device == b.device && a.inode == b.inode) return true;
  return a.seen && b.seen && a.device != b.device && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

// Whether a loop device's backing file, known by device and inode alone (no name leads to it:
// deleted, or named by sysfs from another mount namespace's root, as within a chroot), may
// be the image, which was seen through a view of its own (a FUSE mount shows another device
// and inode). Which file it is cannot be told, and doubt refuses.
bool MayBeImage(const TImageFile& backing, const TImageFile& image) {
  return !backing.seen && !backing.blockDevice && !image.blockDevice && image.seen &&
         backing.device != image.device;
}

// Whether writing `holder` overwrites the blocks of the file system that holds `file`: the
// block device under it, or the image it is mounted or served from, and so on down.
TAlias HoldsFileSystemOf(const TFileIdentity& holder, const TFileIdentity& file) {
  uint64_t device = file.device;
  for (int level = 0;; ++level) {
    if (holder.kind == nkBlockDevice && holder.deviceNumber == device) return alFileSystemDevice;
    if (level == file.imageCount) return alNone;
    const TImageFile& image = file.images[level];
    // The image itself, or a loop device that reads and writes it.
    if (IsImage(holder, image) || (holder.loopBacked && (SameImage(holder.backing, image) ||
                                                         MayBeImage(holder.backing, image))))
      return alFileSystemImage;
    device = image.device;
  }
}

// The checks of AliasOf with a before b; AliasOf asks both ways round.
TAlias AliasInOrder(const TFileIdentity& a, const TFileIdentity& b) {
  // Every spelling of one file: hard links, symlinks, "./", bind mounts.
  if (a.device == b.device && a.inode == b.inode) return alSameFile;
  // A file just made shares its size and times with any empty file made in the same tick
  // of the clock (a file of /proc, made as it is opened), but it is no view of another.
  const bool regularPair = a.kind == nkRegular && b.kind == nkRegular && a.device != b.device &&
                           !a.newlyMade && !b.newlyMade;
  // A FUSE or network mount (bindfs, NFS of this host), or an overlay, shows another file
  // system's file with its size and times under a device and maybe an inode number of its
  // own. No one can set a change time: two distinct files agree in both times only when
  // both last changed within one tick of the clock (a copy that keeps the times gets a
  // change time of its own), so such a pair is refused rather than one file overwritten.
  if (regularPair && a.size == b.size && a.modified == b.modified && a.changed == b.changed)
    return alMirroredFile;
  // overlayfs shows a layer's file with the lower layer's inode number, also once it was
  // copied up, or its metadata alone were (metacopy: a chmod, a new time), which leaves the
  // data the lower file's whatever the times. With layers on several file systems (xino)
  // the layer's number is added in the inode number's top bits. Whether the upper file
  // holds data of its own is told only by the overlay's attributes, which the overlay hides
  // and its upper layer shows to CAP_SYS_ADMIN alone: the file of that size and inode
  // number is taken for the lower one, whatever its times. Two files of two other file
  // systems, one a copy of the other with its times kept, are two files.
  if (a.onOverlay && regularPair && a.size == b.size && (a.inode & b.inode) == b.inode &&
      ((a.inode ^ b.inode) & LayerInodeBits) == 0)
    return alOverlayLayer;
  // Another node (another name, another /dev) for the very device a is.
  if (a.kind == nkBlockDevice && b.kind == nkBlockDevice && a.deviceNumber == b.deviceNumber)
    return alSameBlockDevice;
  // A loop device reads and writes its backing file's bytes.
  if (b.loopBacked && IsImage(a, b.backing)) return alLoopBacking;
  // Two loop devices over one file are that file twice.
  if (a.loopBacked && b.loopBacked && SameImage(a.backing, b.backing)) return alSharedBacking;
  // A file system lives on its device, and a file system on a loop device in its backing
  // file, which may in turn lie in a file system on a loop device.
  return HoldsFileSystemOf(b, a);
}

}  // namespace

bool FuseSourceOf(const char* line, unsigned major, unsigned minor, char* source, size_t capacity) {
  // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
  char device[32];
  std::snprintf(device, sizeof device, "%u:%u", major, minor);
  const char* field = line;
  auto next = [&field] {
    while (*field != 0 && *field != ' ') ++field;
    while (*field == ' ') ++field;
  };
  next();
  next();
  const size_t deviceLength = std::strlen(device);
  if (std::strncmp(field, device, deviceLength) != 0 || field[deviceLength] != ' ') return false;
  do next();
  while (*field != 0 && !(field[0] == '-' && field[1] == ' '));
  if (*field == 0) return false;
  next();
  // fuse, fuseblk, fuse.NAME
  if (std::strncmp(field, "fuse", 4) != 0 ||
      (field[4] != ' ' && field[4] != '.' && std::strncmp(field + 4, "blk ", 4) != 0))
    return false;
  next();
  if (*field != '/') return false;
  size_t length = 0;
  for (const char* p = field; *p != 0 && *p != ' '; ++p) {
    char byte = *p;
    if (byte == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      byte = static_cast<char>((p[1] - '0') << 6 | (p[2] - '0') << 3 | (p[3] - '0'));
      p += 3;
    }
    if (byte == 0 || length + 1 >= capacity) return false;
    source[length++] = byte;
  }
  source[length] = 0;
  return true;
}

TAlias AliasOf(const TFileIdentity& a, const TFileIdentity& b) {
  const TAlias alias = AliasInOrder(a, b);
  return alias != alNone ? alias : AliasInOrder(b, a);
}

TAlias AliasOfNewFile(const TFileIdentity& held, const TFileIdentity& folder) {
  // A new file can be no other file, but making it writes the blocks under its folder.
  return HoldsFileSystemOf(held, folder);
}

bool ChangedSince(const TFileIdentity& noted, const TFileIdentity& now) {
  // Only a regular file has a state to compare: a pipe or a device has no size of its own.
  if (noted.kind != nkRegular) return false;
  // The size catches appending and cutting; the times catch writing in place, and the
  // change time a writer that set the modification time back.
  return now.size != noted.size || now.modified != noted.modified || now.changed != noted.changed;
}

bool EndedEarly(const TFileIdentity& noted, int64_t offset) {
  return noted.kind == nkRegular && noted.sizeKept && offset < noted.size;
}

}  // namespace platform
