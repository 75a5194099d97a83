#include "agent/toolkits/sys/mounts.h"

#include <sys/vfs.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

std::vector<MountEntry> ParseMounts(std::string_view text, const MountAdmit& admit) {
  std::vector<MountEntry> out;
  // Block devices already kept, to their entry: hosts with many bind mounts
  // of one disk list it thousands of times.
  std::unordered_map<std::string, size_t> keptDevices;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = SplitFields(line);
    if (f.size() < 4) return;
    std::string_view device = f[0], mountPoint = f[1], fsType = f[2], options = f[3];
    if (!admit || !admit(device, mountPoint, fsType)) return;
    // The first option is "ro" or "rw"; a read-only mount may have no other.
    std::string flag = options == "ro" || options.substr(0, 3) == "ro," ? "1" : "0";
    if (device.substr(0, 4) == "/dev") {
      auto [it, fresh] = keptDevices.try_emplace(std::string(device), out.size());
      if (!fresh) {
        MountEntry& kept = out[it->second];
        if (mountPoint.size() < kept.MountPoint.size()) kept.MountPoint = std::string(mountPoint);
        return;
      }
    }
    out.push_back(MountEntry{std::string(device), std::string(mountPoint), std::move(flag)});
  });
  return out;
}

Result<std::vector<MountEntry>> ListMountPoint(const MountAdmit& admit, const std::string& root) {
  auto text = ReadWholeText(UnderRoot(root, "/proc/mounts"));
  if (!text.ok()) return text.status();
  return ParseMounts(*text, admit);
}

DeviceUsage DeviceUsageOf(std::string mountDevice, std::string mountPoint, std::string_view readOnly,
                          const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = std::move(mountDevice);
  u.MountPoint = std::move(mountPoint);
  const uint64_t f = st.FragmentSize;
  // A free count above the total would wrap around; count nothing as used then.
  const uint64_t usedBlocks = st.Blocks >= st.BlocksFree ? st.Blocks - st.BlocksFree : 0;
  u.BlocksAll = st.Blocks * f;
  u.BlocksUsed = usedBlocks * f;
  u.BlocksFree = st.BlocksAvail * f;
  const double base = static_cast<double>(usedBlocks) + static_cast<double>(st.BlocksAvail);
  // Nothing to report a share of (no blocks, or every free block reserved
  // while none is used): read as full, as for a file system without blocks.
  u.BlocksUsedPercent = st.Blocks == 0 || base == 0 ? 100 : static_cast<double>(usedBlocks) * 100 / base;
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;

  u.InodesAll = st.Files;
  u.InodesFree = st.FilesFree;
  u.InodesUsed = st.Files >= st.FilesFree ? st.Files - st.FilesFree : 0;
  u.InodesUsedPercent =
      st.Files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;

  double ro = 0;
  auto res = std::from_chars(readOnly.data(), readOnly.data() + readOnly.size(), ro);
  u.ReadOnly = res.ec == std::errc() && res.ptr == readOnly.data() + readOnly.size() ? ro : 0;
  return u;
}

Result<FsStats> StatFs(const std::string& path) {
  struct statfs s {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &s);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::Error(ErrnoText(errno));
  FsStats st;
  st.FragmentSize = static_cast<uint64_t>(s.f_frsize);
  st.Blocks = static_cast<uint64_t>(s.f_blocks);
  st.BlocksFree = static_cast<uint64_t>(s.f_bfree);
  st.BlocksAvail = static_cast<uint64_t>(s.f_bavail);
  st.Files = static_cast<uint64_t>(s.f_files);
  st.FilesFree = static_cast<uint64_t>(s.f_ffree);
  return st;
}

Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice, const std::string& mountPoint,
                                     const std::string& readOnly) {
  auto st = StatFs(mountPoint);
  if (!st.ok()) return st.status();
  return DeviceUsageOf(mountDevice, mountPoint, readOnly, *st);
}

}  // namespace agent::sys
