#pragma once
// Mounted file systems: the admitted entries of /proc/mounts, and the space
// and inode figures of one file system.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

// One kept mount: device and mount point as written in /proc/mounts (escapes
// such as \040 are not decoded), ReadOnly "1" for a read-only mount, else "0".
struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;
  bool operator==(const MountEntry&) const = default;
};

// Whether a mount line is wanted, from its device, mount point and type.
using MountAdmit =
    std::function<bool(std::string_view device, std::string_view mountPoint, std::string_view fsType)>;

// The admitted entries of a /proc/mounts text, in file order. A device under
// "/dev" gets one entry however often it is mounted: the shortest mount point
// wins and the flag of the first admitted mount stays. Other devices (tmpfs,
// overlay, ...) get one entry per mount.
std::vector<MountEntry> ParseMounts(std::string_view text, const MountAdmit& admit);

// Reads root + "/proc/mounts" (the host's when root is empty) and parses it.
basekit::common::Result<std::vector<MountEntry>> ListMountPoint(const MountAdmit& admit,
                                                                const std::string& root = "");

// The kernel's figures of one file system, as statfs gives them.
struct FsStats {
  uint64_t FragmentSize = 0;  // f_frsize
  uint64_t Blocks = 0;        // f_blocks
  uint64_t BlocksFree = 0;    // f_bfree
  uint64_t BlocksAvail = 0;   // f_bavail: free to unprivileged users
  uint64_t Files = 0;         // f_files
  uint64_t FilesFree = 0;     // f_ffree
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The usage from the kernel's figures. Blocks reserved for the superuser are
// neither used nor free: the used percent is used / (used + available).
DeviceUsage DeviceUsageOf(std::string mountDevice, std::string mountPoint, std::string_view readOnly,
                          const FsStats& st);

// statfs of the file system mounted at path; the error is the system's reason.
basekit::common::Result<FsStats> StatFs(const std::string& path);

// DeviceUsageOf over StatFs(mountPoint).
basekit::common::Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice,
                                                      const std::string& mountPoint,
                                                      const std::string& readOnly);

}  // namespace agent::sys
