// What a process leaves on the disk with its pid (a restore's claim, a
// placement's temporary name, a staged file's temporary name) is judged by the
// one rule of liveness: pid, start time and pid namespace. A writer whose
// number names another process now is gone; one of another pid namespace is
// never judged by a number that means nothing here; names and claims written
// before start and namespace were kept are judged by what they hold.
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/base/tree_claim.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using nuvtest::Exists;
using nuvtest::MakeDir;
using nuvtest::WriteFile;

class OwnerRecordsTest : public nuvtest::SuiteTest {};

struct Writer {
    char const* name;
    long long pid;
    unsigned long long start, pidns;
    bool old;   // written in the form before start and namespace were kept
    bool gone;  // what the sweeps take it for
};

// A placement's temporary name of `w`.
std::string ReplacementOf(Writer const& w, char const* name) {
    char tag[96];
    if (w.old)
        std::snprintf(tag, sizeof tag, "%lld-%llx-1", w.pid, w.start);
    else
        std::snprintf(tag, sizeof tag, "%lld-%llx-%llx-1", w.pid, w.start, w.pidns);
    return std::string(".") + name + "." + tag + ".nuvrst";
}

// A staged file's temporary name of `w` beside `base`.
std::string StagedOf(Writer const& w, std::string const& base) {
    std::string const pid = std::to_string(w.pid);
    return w.old ? base + ".tmp." + pid + ".0"
                 : base + ".tmp." + pid + "." + std::to_string(w.start) + "." + std::to_string(w.pidns) + ".0";
}

// The first line of a claim of `w`.
std::string ClaimHolderOf(Writer const& w) {
    return std::to_string(w.pid) + " " + std::to_string(w.start) + (w.old ? "" : " " + std::to_string(w.pidns));
}

TEST_F(OwnerRecordsTest, ClaimsAndTemporaryNamesAreSweptOnlyWhenTheirWriterIsGone) {
    nuvtest::PipeSignal release;
    int const live = nuvtest::StartChild([&release] {
        release.CloseWrite();
        return release.Wait() ? 0 : 1;
    });
    ASSERT_GT(live, 0);
    int const reaped = nuvtest::StartChild([] { return 0; });
    ASSERT_EQ(0, nuvtest::WaitChild(reaped));
    unsigned long long const start = JzProcess::StartTime(live), ns = JzProcess::PidNamespace();
    ASSERT_NE(0u, start);
    ASSERT_NE(0u, ns);
    Writer const writers[] = {
        {"a live writer", live, start, ns, false, false},
        {"a gone writer whose number names another process now", live, start + 1, ns, false, true},
        {"a live writer's number in another pid namespace", live, start, ns + 1, false, false},
        {"a gone writer's number in another pid namespace", reaped, start, ns + 1, false, false},
        {"a live writer of the older form", live, start, 0, true, false},
        {"a gone writer of the older form", reaped, start, 0, true, true},
    };
    std::string const claims = nuvsuite::StatePath("locks") + "/claims";
    MakeDir(claims);
    std::vector<std::string> trees, placed, staged;
    int i = 0;
    for (Writer const& w : writers) {
        std::string const dir = MakeDir(m_root.base() + "/w" + std::to_string(i));
        trees.push_back(MakeDir(dir + "/tree"));
        placed.push_back(trees.back() + "/" + ReplacementOf(w, "f"));
        WriteFile(placed.back(), "half\n");
        staged.push_back(StagedOf(w, dir + "/file"));
        WriteFile(staged.back(), "half\n");
        WriteFile(claims + "/w" + std::to_string(i) + ".claim",
                  ClaimHolderOf(w) + "\n" + trees.back() + "\nrestore job " + std::to_string(i) + "\n");
        ++i;
    }
    for (size_t k = 0; k < std::size(writers); ++k) {
        SCOPED_TRACE(writers[k].name);
        std::string const name = placed[k].substr(placed[k].rfind('/') + 1);
        EXPECT_EQ(writers[k].gone, nuvbase::IsStaleReplacement(name));
        std::string const dir = m_root.base() + "/w" + std::to_string(k);
        EXPECT_EQ(writers[k].gone ? 1 : 0, FXStagedFile::RemoveDeadWritersTemporaries(dir + "/file"));
        EXPECT_EQ(!writers[k].gone, Exists(staged[k]));
    }
    CFzError const e = nuvbase::SweepAbandonedClaims();
    EXPECT_FALSE(e.IsError()) << e.AsString();
    for (size_t k = 0; k < std::size(writers); ++k) {
        SCOPED_TRACE(writers[k].name);
        EXPECT_EQ(!writers[k].gone, Exists(placed[k])) << "the claim's sweep";
        EXPECT_EQ(!writers[k].gone, Exists(claims + "/w" + std::to_string(k) + ".claim"));
    }
    release.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(live));
}

// A claim is named by its process's pid, start time and pid namespace: a
// restore of another pid namespace whose number is this one's neither takes
// its claim's name nor is taken for this process.
TEST_F(OwnerRecordsTest, AClaimOfAnotherPidNamespaceWithThisProcesssNumberExcludes) {
    std::string const tree = MakeDir(m_root.base() + "/tree");
    std::string const claims = nuvsuite::StatePath("locks") + "/claims";
    MakeDir(claims);
    JzProcess::Owner const self = JzProcess::Self();
    // Held (its lock taken) by a process of another namespace with this number.
    std::string const file = claims + "/" + std::to_string(self.pid) + "-1.claim";
    WriteFile(file, std::to_string(self.pid) + " " + std::to_string(self.start + 7) + " " +
                        std::to_string(self.pidns + 1) + "\n" + tree + "\nrestore job 9\n");
    nuvtest::PipeSignal locked, release;
    int const holder = nuvtest::StartChild([&] {
        release.CloseWrite();
        int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        locked.Send();
        return release.Wait() ? 0 : 2;
    });
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked.Wait());
    nuvbase::TreeClaim claim;
    std::string error;
    EXPECT_FALSE(claim.take(tree + "/below", "restore job 10", &error));
    EXPECT_NE(std::string::npos, error.find("is being restored by restore job 9")) << error;
    release.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(holder));
}

}  // namespace
