// Whether a freeze of the suite holds a file system now, and which.
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "freeze_rows.h"

#include <algorithm>

namespace nuvfreeze {
namespace {

// A freeze in force: its record says frozen and the process that froze it runs
// (a freeze whose maker is gone is the guard's to thaw), judged by pid, start
// time and pid namespace.
bool InForce(FreezeRow const& row) {
    return row.state == "frozen" && JzProcess::Judge(row.creator) != JzProcess::OwnerState::Gone;
}

}  // namespace

bool FrozenNow(std::string const& mountPoint) {
    if (mountPoint.empty()) return false;
    std::string const wanted = nuvsuite::NormalisePath(mountPoint);
    for (FreezeRow const& row : FreezeRows()) {
        if (!InForce(row) || nuvsuite::NormalisePath(row.mountPoint) != wanted) continue;
        // The mount point still names the frozen file system (it may have been
        // unmounted, or mounted over, since).
        if (DeviceKey(mountPoint) == row.device) return true;
    }
    return false;
}

std::vector<std::string> FrozenDevicesAt(std::string const& path) {
    std::vector<std::string> devices;
    if (path.empty()) return devices;
    std::string const wanted = nuvsuite::NormalisePath(path);
    for (FreezeRow const& row : FreezeRows()) {
        if (!InForce(row) || !nuvsuite::PathHolds(nuvsuite::NormalisePath(row.mountPoint), wanted)) continue;
        if (std::find(devices.begin(), devices.end(), row.device) == devices.end()) devices.push_back(row.device);
    }
    return devices;
}

}  // namespace nuvfreeze
