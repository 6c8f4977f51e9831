// Out-of-line members of the snapshot records: comparison, reset, lists, dumps.
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/snapmgr/sm_vol_snap_info.h"

#include <sstream>
#include <tuple>

namespace {

// Packs the 22 getters of a volume into one tuple in a fixed order, so that tuple equality
// compares them one by one; a field left out of this tuple is ignored by operator==.
auto volumeTie(SMVolumeInfo const& v) {
    return std::make_tuple(v.getSourcePath(), v.getOriginalSourcePath(), v.getSourceDevice(),
                           v.getMountOptions(), v.getMountPath(), v.getMountPathFlag(),
                           v.getRepBasePath(), v.getRepRelativePath(), v.getSourceGUID(),
                           v.getVolumeFlags(), v.getAppId(), v.getAppTypeId(), v.getBrannoxId(),
                           v.getArchFileId(), v.getGroupId(), v.getCopyId(), v.getJobId(),
                           v.getSourceClientId(), v.getOriginClientId(), v.getMountHostId(),
                           v.getSMVolumeId(), v.getSMSnapId());
}

// Same scheme for a snapshot record: nine values, and equality holds only when each of them
// matches.
auto snapTie(SMSnapInfo const& s) {
    return std::make_tuple(s.getSMSnapId(), s.getSnapDevice(), s.getSnapSourceDevice(),
                           s.getUniqueIdentifier(), s.getSnapFlags(), s.getSnapFlagsEx(),
                           s.getSnapShotEngineId(), s.getControlHostId(), s.getCreationTime());
}

}  // namespace

bool SMVolumeInfo::operator==(SMVolumeInfo const& o) const { return volumeTie(*this) == volumeTie(o); }

// Writes one "name=value" line per field and overwrites out rather than appending; std::dec after
// volumeFlags switches the stream back, so the ids that follow print in decimal.
void SMVolumeInfo::dump(std::string& out) const {
    std::ostringstream s;
    s << "sourcePath=" << m_sourcePath << "\noriginalSourcePath=" << m_originalSourcePath
      << "\nsourceDevice=" << m_sourceDevice << "\nmountOptions=" << m_mountOptions
      << "\nmountPath=" << m_mountPath << "\nmountPathFlag=" << m_mountPathFlag
      << "\nrepBasePath=" << m_repBasePath << "\nrepRelativePath=" << m_repRelativePath
      << "\nsourceGUID=" << m_sourceGUID << "\nvolumeFlags=0x" << std::hex << m_volumeFlags << std::dec
      << "\nappId=" << m_appId << "\nappTypeId=" << m_appTypeId << "\nbrannoxId=" << m_brannoxId
      << "\narchFileId=" << m_archFileId << "\ngroupId=" << m_groupId << "\ncopyId=" << m_copyId
      << "\njobId=" << m_jobId << "\nsourceClientId=" << m_sourceClientId
      << "\noriginClientId=" << m_originClientId << "\nmountHostId=" << m_mountHostId
      << "\nSMVolumeId=" << m_SMVolumeId << "\nSMSnapId=" << m_SMSnapId << "\n";
    out = s.str();
}

bool SMSnapInfo::operator==(SMSnapInfo const& o) const { return snapTie(*this) == snapTie(o); }

// Both flag words print in hex, because std::hex stays in force until the std::dec after
// snapFlagsEx. The creation time after that prints in decimal.
void SMSnapInfo::dump(std::string& out) const {
    std::ostringstream s;
    s << "SMSnapId=" << m_SMSnapId << "\nsnapDevice=" << m_snapDevice
      << "\nsnapSourceDevice=" << m_snapSourceDevice << "\nuniqueIdentifier=" << m_uniqueIdentifier
      << "\nsnapFlags=0x" << std::hex << m_snapFlags << "\nsnapFlagsEx=0x" << m_snapFlagsEx << std::dec
      << "\nsnapShotEngineId=" << m_snapShotEngineId << "\ncontrolHostId=" << m_controlHostId
      << "\ncreationTime=" << m_creationTime << "\n";
    out = s.str();
}

// The int argument is ignored; assigning a default-constructed record returns every member, the
// lists included, to its default.
void SMVolSnapInfo::reset(int) { *this = SMVolSnapInfo(); }

// With atEnd false the volume goes in front of the others. Order matters: DumpStr numbers volumes
// by position, and operator== compares the lists element by element.
void SMVolSnapInfo::addVolume(SMVolumeInfo const& volume, bool atEnd) {
    if (atEnd)
        m_volumes.push_back(volume);
    else
        m_volumes.insert(m_volumes.begin(), volume);
}

// ORs the bit into each snapshot's flags, keeping bits already set (flags 0x1 with bit 0x4 become
// 0x5); with no snapshots nothing changes.
void SMVolSnapInfo::setSnapFlagsBitForAllSnaps(int bit) {
    for (auto& s : m_snaps) s.setSnapFlags(s.getSnapFlags() | bit);
}

// Linear search that returns the first snapshot with that id, or nullptr when none has it.
SMSnapInfo* SMVolSnapInfo::findSnap(int smSnapId) {
    for (auto& s : m_snaps)
        if (s.getSMSnapId() == smSnapId) return &s;
    return nullptr;
}

// Reuses the non-const search, which only reads, and hands the result back as a pointer to const.
SMSnapInfo const* SMVolSnapInfo::findSnap(int smSnapId) const {
    return const_cast<SMVolSnapInfo*>(this)->findSnap(smSnapId);
}

bool SMVolSnapInfo::operator==(SMVolSnapInfo const& o) const {
    // Header values of the record, compared as one tuple before the lists.
    auto head = [](SMVolSnapInfo const& r) {
        return std::make_tuple(r.m_jobId, r.m_snapJobId, r.m_brannoxId, r.m_appTypeId, r.m_sourceClientId,
                               r.m_snapShotEngineId, r.m_copyParamType, r.m_copyParam, r.m_arrayNum,
                               r.m_opMode, r.m_snapActionFlags, r.m_retrieveValidFlags, r.m_archFileId,
                               r.m_errorCode, r.m_errorString);
    };
    // && stops at the first mismatch; each list comparison is element by element and
    // order-sensitive, so the same entries in another order make the records unequal.
    return head(*this) == head(o) && m_volumes == o.m_volumes && m_snaps == o.m_snaps &&
           m_volSnapMap == o.m_volSnapMap && m_controlHosts == o.m_controlHosts && m_engines == o.m_engines &&
           m_metadata == o.m_metadata;
}

// Builds the header on one line, then a numbered block for each volume and each snapshot (counting
// from 0), then one line per map entry, control host, engine and metadata ref.
std::string SMVolSnapInfo::DumpStr() const {
    std::ostringstream s;
    s << "jobId=" << m_jobId << " snapJobId=" << m_snapJobId << " brannoxId=" << m_brannoxId
      << " appTypeId=" << m_appTypeId << " sourceClientId=" << m_sourceClientId
      << " snapShotEngineId=" << m_snapShotEngineId << " copyParamType=" << m_copyParamType
      << " copyParam=" << m_copyParam << " arrayNum=" << m_arrayNum << " opMode=" << m_opMode
      << " snapActionFlags=0x" << std::hex << m_snapActionFlags << " retrieveValidFlags=0x"
      << m_retrieveValidFlags << std::dec << " archFileId=" << m_archFileId << " error=" << m_errorCode
      << " errorString=[" << m_errorString << "]\n";
    // Reused for each element; every dump overwrites it, so no text carries over from the previous
    // element.
    std::string part;
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        m_volumes[i].dump(part);
        s << "-- volume " << i << "\n" << part;
    }
    for (size_t i = 0; i < m_snaps.size(); ++i) {
        m_snaps[i].dump(part);
        s << "-- snap " << i << "\n" << part;
    }
    for (auto const& m : m_volSnapMap)
        s << "-- map volume " << m.getSMVolumeId() << " -> snap " << m.getSMSnapId() << "\n";
    for (auto const& h : m_controlHosts)
        s << "-- control host " << h.getControlHostId() << " " << h.getHostName() << " vendor="
          << h.getVendorName() << " engine=" << h.getSnapShotEngineId() << "\n";
    for (auto const& e : m_engines)
        s << "-- engine " << e.getSnapShotEngineId() << " " << e.getVendorName() << " " << e.getEngineName()
          << "\n";
    for (auto const& m : m_metadata)
        s << "-- metadata ref " << m.getRefId() << " type " << m.getMetadataType() << " [" << m.getMetadata() << "]\n";
    return s.str();
}

// Same text as DumpStr, replacing what out held.
void SMVolSnapInfo::dump(std::string& out) const { out = DumpStr(); }

void SMVolSnapInfo::dump(char const* title) const {
    // A negative job id becomes 0 before the unsigned conversion; -1 would otherwise turn into
    // 2^64-1.
    EvEvent ev(static_cast<uint64_t>(m_jobId < 0 ? 0 : m_jobId));
    // Logged at debug level 2; a null title prints as an empty first line.
    EvDebug::DebugLvl(&ev, 2, "SMVolSnapInfo::dump", "%s\n%s", title ? title : "", DumpStr().c_str());
}
