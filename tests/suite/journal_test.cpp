// The call journal and the program substitution table.
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/job_scene.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class JournalTest : public nuvtest::SuiteTest {};

TEST_F(JournalTest, CallsOfEveryProcessAreReadBackWithTheirArguments) {
    std::string const odd = "path=/data/with blank;$(touch x)\n\"quoted\"";
    nuvsuite::JournalCall("archive", "create", odd);
    int pid = nuvtest::StartChild([] {
        nuvsuite::JournalCall("archive", "close", "afile=7");
        return 0;
    });
    ASSERT_EQ(nuvtest::WaitChild(pid), 0);
    nuvsuite::JournalCall("snapmgr", "create", "vol=/data");

    auto all = nuvsuite::ReadJournal("archive");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].call, "create");
    EXPECT_EQ(all[0].args, odd);
    EXPECT_EQ(all[0].pid, getpid());
    EXPECT_EQ(all[1].call, "close");
    EXPECT_EQ(all[1].args, "afile=7");
    EXPECT_EQ(all[1].pid, pid);
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_LE(all[0].time, all[1].time);
    EXPECT_GT(all[0].time, 1000000000000LL);  // milliseconds since the epoch

    auto closes = nuvsuite::ReadJournal("archive", "close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].args, "afile=7");
    EXPECT_EQ(nuvsuite::ReadJournal().size(), 3u);
    EXPECT_EQ(nuvsuite::ReadJournal("", "create").size(), 2u);

    nuvsuite::ClearJournal();
    EXPECT_TRUE(nuvsuite::ReadJournal().empty());
}

// Every call of a batch is a row of its own with its arguments, however long
// the run of one call (the rows of a batch past 4096 among them).
TEST_F(JournalTest, ABatchKeepsEveryCallWithItsArgumentsInOrder) {
    nuvsuite::ClearJournal();
    std::vector<std::string> expected;
    {
        nuvsuite::JournalBatch outer;
        nuvsuite::JournalCall("restorefiles", "open", "afile=1");
        expected.push_back("restorefiles open afile=1");
        {
            nuvsuite::JournalBatch inner;
            for (int i = 0; i < 100; ++i) {
                nuvsuite::JournalCall("restorefiles", "send", "file=" + std::to_string(i));
                expected.push_back("restorefiles send file=" + std::to_string(i));
            }
            nuvsuite::JournalCall("restorefiles", "wait", "");
            expected.push_back("restorefiles wait ");
        }
        // Another process sees nothing of the batch before it ends; a batch of its own writes its row.
        int pid = nuvtest::StartChild([] {
            {
                nuvsuite::JournalBatch own;
                nuvsuite::JournalCall("archive", "close", "afile=7");
            }
            return nuvsuite::ReadJournal("restorefiles").empty() ? 0 : 1;
        });
        ASSERT_EQ(nuvtest::WaitChild(pid), 0);
        expected.insert(expected.begin(), "archive close afile=7");
        for (int i = 0; i < 63; ++i) {
            nuvsuite::JournalCall("restorefiles", "send", "file=x" + std::to_string(i));
            expected.push_back("restorefiles send file=x" + std::to_string(i));
        }
        nuvsuite::JournalCall("restorefiles", "wait", "");
        expected.push_back("restorefiles wait ");
        for (int i = 0; i < 5000; ++i) {
            nuvsuite::JournalCall("restorefiles", "send", "file=y" + std::to_string(i));
            expected.push_back("restorefiles send file=y" + std::to_string(i));
        }
    }
    std::vector<std::string> rows;
    for (auto const& e : nuvsuite::ReadJournal()) rows.push_back(e.service + " " + e.call + " " + e.args);
    EXPECT_EQ(rows, expected);
    auto const sends = nuvsuite::ReadJournal("restorefiles", "send");
    ASSERT_EQ(sends.size(), 100u + 63u + 5000u);
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].pid, getpid());
        if (i > 0) {
            EXPECT_LE(sends[i - 1].time, sends[i].time);
        }
    }

    // A read on the thread writes what the batch holds so far.
    nuvsuite::ClearJournal();
    nuvsuite::JournalBatch batch;
    nuvsuite::JournalCall("restorefiles", "open", "afile=2");
    auto const now = nuvsuite::ReadJournal();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].args, "afile=2");
}

// A batch by call name: one row for each service and call name, in the place
// of its first call, holding every call's arguments in order (4096 calls a row
// at most); an inner batch writes as the batch by name does; a batch opened
// after it writes a row per call again.
TEST_F(JournalTest, ABatchByNameKeepsEveryCallInOneRowOfItsName) {
    nuvsuite::ClearJournal();
    {
        nuvsuite::JournalBatch byName(nuvsuite::JournalRows::kPerName);
        nuvsuite::JournalCall("restorefiles", "open", "afile=1");
        for (int i = 0; i < 5000; ++i) {
            nuvsuite::JournalCall("symlink", "getPhysicalPath", "/f" + std::to_string(i) + " [job=3]");
            nuvsuite::JournalBatch inner;
            nuvsuite::JournalCall("restorefiles", "send", "file=" + std::to_string(i));
        }
    }
    {
        nuvsuite::JournalBatch perCall;
        nuvsuite::JournalCall("restorefiles", "wait", "");
        nuvsuite::JournalCall("restorefiles", "wait", "again");
    }
    std::vector<std::string> rows;
    for (auto const& e : nuvsuite::ReadJournal()) rows.push_back(e.service + " " + e.call);
    // The 4096th path call writes the batch: the rows after it start with the send of the same file.
    EXPECT_EQ(rows, (std::vector<std::string>{"restorefiles open", "symlink getPhysicalPath", "restorefiles send",
                                              "restorefiles send", "symlink getPhysicalPath", "restorefiles wait",
                                              "restorefiles wait"}));
    auto const paths = nuvsuite::ReadJournal("symlink", "getPhysicalPath");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].args.compare(0, 30, "calls=4096 [/f0 [job=3]] [/f1 "), 0) << paths[0].args.substr(0, 40);
    EXPECT_EQ(paths[1].args.compare(0, 19, "calls=904 [/f4096 ["), 0) << paths[1].args.substr(0, 40);
    // Every call's arguments, in order, read back from the rows.
    std::vector<std::string> calls;
    for (auto const& row : paths)
        for (std::string const& one : nuvtest::CallsOfRow(row.args)) calls.push_back(one);
    ASSERT_EQ(calls.size(), 5000u);
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(calls[i], "/f" + std::to_string(i) + " [job=3]");
    EXPECT_EQ(nuvsuite::ReadJournal("restorefiles", "open")[0].args, "calls=1 [afile=1]");
    EXPECT_EQ(nuvsuite::ReadJournal("restorefiles", "wait")[1].args, "again");
}

// A child forked by a batch's thread inside the batch: the parent's rows are
// written once, by the parent, with its id; the child's calls are journalled
// one row each with the child's id from a batch of its own and once that batch
// ended, none while it stays in its parent's batch. Its own batch starts with
// no slot of the parent's.
TEST_F(JournalTest, AChildForkedInsideABatchJournalsItsOwnCallsFromABatchOfItsOwn) {
    struct Case {
        char const* name;
        std::function<void()> child;
        std::vector<std::string> childRows;
    } const cases[] = {
        {"in its parent's batch",
         [] { nuvsuite::JournalCall("archive", "close", "afile=1"); },
         {}},
        {"in a batch of its own",
         [] {
             nuvsuite::JournalBatch own;
             if (*nuvsuite::JournalBatchKept("slot") != nullptr) _exit(3);
             nuvsuite::JournalCall("archive", "close", "afile=1");
             nuvsuite::JournalCall("archive", "close", "afile=2");
         },
         {"archive close afile=1", "archive close afile=2"}},
        {"after a batch of its own",
         [] {
             { nuvsuite::JournalBatch own; }
             nuvsuite::JournalCall("archive", "close", "afile=3");
         },
         {"archive close afile=3"}},
        {"a long run in a batch of its own, then another batch of its own",
         [] {
             {
                 nuvsuite::JournalBatch own;
                 for (int i = 0; i < 70; ++i) nuvsuite::JournalCall("archive", "read", "n=" + std::to_string(i));
             }
             nuvsuite::JournalBatch nested;  // opened after its own ended: its own again
             nuvsuite::JournalCall("archive", "close", "afile=4");
         },
         [] {
             std::vector<std::string> rows;
             for (int i = 0; i < 70; ++i) rows.push_back("archive read n=" + std::to_string(i));
             rows.push_back("archive close afile=4");
             return rows;
         }()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvsuite::ClearJournal();
        int child = 0;
        {
            nuvsuite::JournalBatch batch;
            *nuvsuite::JournalBatchKept("slot") = std::make_shared<int>(1);
            nuvsuite::JournalCall("restorefiles", "send", "file=1");
            child = nuvtest::StartChild([&] {
                c.child();
                return 0;
            });
            ASSERT_EQ(0, nuvtest::WaitChild(child));
            nuvsuite::JournalCall("restorefiles", "send", "file=2");
        }
        std::vector<std::string> parentRows, childRows;
        for (auto const& e : nuvsuite::ReadJournal()) {
            std::string const row = e.service + " " + e.call + " " + e.args;
            if (e.pid == getpid())
                parentRows.push_back(row);
            else if (e.pid == child)
                childRows.push_back(row);
            else
                ADD_FAILURE() << "a row of process " << e.pid << ": " << row;
        }
        EXPECT_EQ((std::vector<std::string>{"restorefiles send file=1", "restorefiles send file=2"}), parentRows);
        EXPECT_EQ(c.childRows, childRows);
    }
}

TEST_F(JournalTest, SubstitutionsReplaceOnlyTheNamedProgram) {
    EXPECT_EQ(nuvsuite::SubstituteProgram("/usr/sbin/xfs_freeze"), "/usr/sbin/xfs_freeze");
    nuvsuite::SetSubstitution("/usr/sbin/xfs_freeze", "/tmp/fake_freeze");
    nuvsuite::SetSubstitution("/usr/sbin/xfs_freeze", "/tmp/fake_freeze2");  // replaces
    EXPECT_EQ(nuvsuite::SubstituteProgram("/usr/sbin/xfs_freeze"), "/tmp/fake_freeze2");
    EXPECT_EQ(nuvsuite::SubstituteProgram("/usr/sbin/xfs_freez"), "/usr/sbin/xfs_freez");
    EXPECT_EQ(nuvsuite::SubstituteProgram("/bin/id"), "/bin/id");
    nuvsuite::ClearSubstitutions();
    EXPECT_EQ(nuvsuite::SubstituteProgram("/usr/sbin/xfs_freeze"), "/usr/sbin/xfs_freeze");
}

}  // namespace
