/*
 * Turns the configured device, mount point and file-system lists into a mount filter, then reports
 * capacity and inode figures for each admitted mount, both as records and as exposed gauges.
 * DfMetricsOf lists mounts through the filter and asks the injected usage source about each one,
 * skipping any mount it cannot measure. DfMetrics supplies the live configuration, the host root
 * and sys::BuildDeviceUsage.
 */
#include "agent/funcs/filesystem.h"

#include <memory>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/regexp_list.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;
using agent::config::FileSysConfig;

namespace {

// The six lists of one configuration, compiled once and shared by every call of the filter.
struct CompiledLists {
  RegexpList devWhite, devBlack, mpWhite, mpBlack, fsWhite, fsBlack;
  explicit CompiledLists(const FileSysConfig& c)
      : devWhite(c.mountDevice.whitelist.items),
        devBlack(c.mountDevice.blacklist.items),
        mpWhite(c.mountPoint.whitelist.items),
        mpBlack(c.mountPoint.blacklist.items),
        fsWhite(c.fileSystem.whitelist.items),
        fsBlack(c.fileSystem.blacklist.items) {}
};

}  // namespace

agent::sys::MountAdmit MountAdmitOf(const FileSysConfig& lists) {
  // Held by shared pointer so the returned filter, however often copied, keeps the compiled lists
  // alive after lists goes away.
  auto c = std::make_shared<const CompiledLists>(lists);
  return [c](std::string_view device, std::string_view mountPoint, std::string_view fsType) {
    // Checking stops at the first white list that matches; the black lists run only for a mount
    // that passed.
    const bool passes = c->devWhite.Check(device, true) || c->mpWhite.Check(mountPoint, true) ||
                        c->fsWhite.Check(fsType, true);
    if (!passes) return false;
    // Any one failing black list check refuses the mount, whichever white list admitted it.
    const bool refused = !c->devBlack.Check(device, false) || !c->mpBlack.Check(mountPoint, false) ||
                         !c->fsBlack.Check(fsType, false);
    return !refused;
  };
}

CollectorResult DfMetricsOf(const FileSysConfig& lists, const std::string& root, const DeviceUsageFn& usage) {
  auto mounts = agent::sys::ListMountPoint(MountAdmitOf(lists), root);
  // Without the mount list, the collector gives nothing at all.
  if (!mounts.ok()) {
    blog::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  MetricList out;
  for (const agent::sys::MountEntry& m : *mounts) {
    auto du = usage(m.Device, m.MountPoint, m.ReadOnly);
    // A mount that cannot be measured is logged and skipped; the others still report.
    if (!du.ok()) {
      blog::ERROR("[funcs][DfMetrics] collect disk capacity failed:", du.status(), m.Device, m.MountPoint);
      continue;
    }
    const agent::sys::DeviceUsage& u = *du;
    if (u.BlocksAll == 0) continue;  // a pseudo file system
    const std::vector<std::string> tag{
        basekit::common::Sprintf("device=%s,mount=%s", m.Device, m.MountPoint)};
    out.push_back(GaugeValue("sys.host.disk.df.used", static_cast<double>(u.BlocksUsed), tag));
    out.push_back(GaugeValue("sys.host.disk.df.free", static_cast<double>(u.BlocksFree), tag));
    out.push_back(GaugeValue("sys.host.disk.df.used.percent", u.BlocksUsedPercent, tag));
    out.push_back(GaugeValue("sys.host.disk.df.free.percent", u.BlocksFreePercent, tag));
    out.push_back(GaugeValue("sys.host.disk.fs.ro", u.ReadOnly, tag));
    // A mount without inode figures stops here, so it gets only the five block records and none of
    // the exposed gauges below, the block ones included.
    if (u.InodesAll == 0) continue;
    out.push_back(GaugeValue("sys.host.disk.inodes.used", static_cast<double>(u.InodesUsed), tag));
    out.push_back(GaugeValue("sys.host.disk.inodes.free", static_cast<double>(u.InodesFree), tag));
    out.push_back(GaugeValue("sys.host.disk.inodes.used.percent", u.InodesUsedPercent, tag));
    out.push_back(GaugeValue("sys.host.disk.inodes.free.percent", u.InodesFreePercent, tag));
    const std::vector<std::string> labels{m.Device, m.MountPoint};
    ProDfFree.WithLabelValues(labels).Set(static_cast<double>(u.BlocksFree));
    ProDfUsed.WithLabelValues(labels).Set(static_cast<double>(u.BlocksUsed));
    ProDfFreePercent.WithLabelValues(labels).Set(u.BlocksFreePercent);
    ProDfUsedPercent.WithLabelValues(labels).Set(u.BlocksUsedPercent);
    ProInodesFree.WithLabelValues(labels).Set(static_cast<double>(u.InodesFree));
    ProInodesUsed.WithLabelValues(labels).Set(static_cast<double>(u.InodesUsed));
    ProInodesFreePercent.WithLabelValues(labels).Set(u.InodesFreePercent);
    ProInodesUsedPercent.WithLabelValues(labels).Set(u.InodesUsedPercent);
  }
  // When no mount could be measured, the result is nullopt, not an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

CollectorResult DfMetrics() {
  // The lists as they are now: a reloaded configuration applies at the next run.
  const agent::config::ConfigPtr cfg = agent::config::Config();
  return DfMetricsOf(cfg->collector.filesys, "", agent::sys::BuildDeviceUsage);
}

}  // namespace agent::funcs
