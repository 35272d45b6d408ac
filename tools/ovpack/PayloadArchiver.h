// PayloadArchiver: packs a payload tree into a payload archive of one of the
// archive types, reproducibly: names in byte order, owner and group 0, every
// time stamp the same (SOURCE_DATE_EPOCH when set, else 2000-01-01 00:00:00
// UTC). The same tree therefore gives the same archive bytes whenever and
// wherever it is packed.
//
// The tar types use the system's tar and lbzip2 / pigz / compress (lbzip2
// and pigz on as many threads as asked; the bytes are the same for any
// number); "zip" uses zip on a copy of the tree whose time stamps are set
// first. Messages go to standard error through Fail; results are
// OvpackStatus values.
#ifndef TOOLS_OVPACK_PAYLOADARCHIVER_H_
#define TOOLS_OVPACK_PAYLOADARCHIVER_H_

#include <string>

class Progress;
struct PackageTag;

class PayloadArchiver {
 public:
  PayloadArchiver() = delete;

  // 1 when the tree holds a second-stage installer the launcher starts (one
  // of PackageFormat::SecondStageForms()) as a regular file (or a link to
  // one); else 0.
  static int HasSecondStage(const std::string& dir);

  // Packs the tree at dir as the tag table's entry tag says into the
  // new file archivePath, using scratchDir (an empty directory of ovpack's)
  // for copies, compressing on nJobs threads where the tool can, and telling
  // pProgress (if not null) of the bytes packed (the tar stream, or for
  // "zip" the files copied). For "zip", a name holding a control character
  // or the byte 0xff, which zip and unzip do not keep, is refused with the
  // name shown escaped. Returns kOvpackOk, or kOvpackFailed with a message
  // printed; archivePath may then exist and is the caller's to remove. No
  // child outlives the call.
  static int Pack(const std::string& dir, const PackageTag& tag, const std::string& archivePath,
                  const std::string& scratchDir, int nJobs, Progress* pProgress);

  // Pack, with the regular file extraFile added as a top-level member of
  // its own name (mode 0755), unless extraFile is "" or the tree has an
  // entry of that name (the tree's then stays; the caller tells). ovpack
  // build adds the kit's uninstaller this way.
  static int Pack(const std::string& dir, const PackageTag& tag, const std::string& archivePath,
                  const std::string& scratchDir, int nJobs, Progress* pProgress,
                  const std::string& extraFile);

  // About the bytes that Pack tells pProgress of for the tree at dir: an
  // estimate for the progress line, from the sizes in the tree.
  static long long PackedSize(const std::string& dir, const PackageTag& tag);

  // The time stamp given to every entry, in seconds since 1970.
  static long long EntryTime();

  // Removes path and everything below it, following no link. Returns 0, or
  // -1 when something stayed.
  static int RemoveTree(const std::string& path);
};

#endif  // TOOLS_OVPACK_PAYLOADARCHIVER_H_
