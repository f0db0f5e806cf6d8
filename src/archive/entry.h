// The in-memory description of one archive member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace cairn {

struct TimePoint {
  int64_t sec = 0;   // seconds since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;  // 0 to 999999999
  bool operator==(const TimePoint&) const = default;
};

// Member kinds by their typeflag byte.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeCharDevice = '3';
inline constexpr char kTypeBlockDevice = '4';
inline constexpr char kTypeDirectory = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypePaxHeader = 'x';
inline constexpr char kTypePaxGlobal = 'g';
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr char kTypeGnuSparse = 'S';
// A GNU incremental directory: its content is the listing, not a file.
inline constexpr char kTypeGnuDumpDir = 'D';
inline constexpr char kTypeGnuVolumeLabel = 'V';
// A GNU multi-volume continuation: the rest of a file begun on the volume
// before.
inline constexpr char kTypeGnuMultiVolume = 'M';
inline constexpr char kTypeSolarisAcl = 'A';
// What pre-POSIX tars wrote for a regular file.
inline constexpr char kTypeOldRegular = '\0';

// File-type codes of `mode`, by the stat convention.
inline constexpr int64_t kModeDirectory = 040000;
inline constexpr int64_t kModeRegular = 0100000;
inline constexpr int64_t kModeSymlink = 0120000;
inline constexpr int64_t kModeCharDevice = 020000;
inline constexpr int64_t kModeBlockDevice = 060000;
inline constexpr int64_t kModeFifo = 010000;
inline constexpr int64_t kModeSocket = 0140000;

struct EntryHeader {
  std::string name;
  int64_t mode = 0;  // permission, special and file-type bits
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;  // content length in bytes, never negative
  TimePoint mtime;
  char typeflag = kTypeRegular;
  std::string linkname;
  std::string uname;
  std::string gname;
  int64_t devmajor = 0;
  int64_t devminor = 0;
  // Filled from the status on creation and from the archive on reading;
  // the writer never stores them.
  std::optional<TimePoint> atime;
  std::optional<TimePoint> ctime;
  std::map<std::string, std::string> xattrs;
};

}  // namespace cairn
