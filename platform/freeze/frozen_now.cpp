// Whether a freeze of the suite holds a file system now.
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "freeze_rows.h"

namespace nuvfreeze {

bool FrozenNow(std::string const& mountPoint) {
    if (mountPoint.empty()) return false;
    std::string const wanted = nuvsuite::NormalisePath(mountPoint);
    for (FreezeRow const& row : FreezeRows()) {
        if (row.state != "frozen" || nuvsuite::NormalisePath(row.mountPoint) != wanted) continue;
        if (JzProcess::IsAlive(row.pid)) return true;  // a freeze whose maker is gone is the guard's to thaw
    }
    return false;
}

}  // namespace nuvfreeze
