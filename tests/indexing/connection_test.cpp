// Connection runs: visibility, metadata slots, sequence numbers, killed feeds, faults.
#include "indexing/index_fixture.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <csignal>
#include <cstdio>
#include <iterator>
#include <map>
#include <unistd.h>

using namespace nuvtest;
using Strings = std::vector<std::string>;

// Each case takes a fresh job, so ListRuns sees exactly the one run that case opens.
TEST_F(IndexTest, RunBecomesVisibleOnlyAfterGoodCompletion) {
    struct Case {
        char const* name;
        int done;       // -1: never ended
        bool visible;
    } const cases[] = {{"good", 1, true}, {"failed", 0, false}, {"left open", -1, false}};
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        nuvjobmgr::JobInfo job = NewJob();
        {
            IndexingConnection c;
            Open(c, &job);
            // /db goes in as a directory (the flag reads back as isDir elsewhere). Browsing /db
            // lists only what lies under it, /db/t1.
            ASSERT_EQ(0, Send(c, "/db", true));
            ASSERT_EQ(0, Send(c, "/db/t1"));
            EXPECT_EQ(Strings{}, Browse("/db", job.id)) << "an open run is never seen";
            if (k.done >= 0) {
                EXPECT_EQ(0, c.backupDone(k.done));
            }
        }
        // Only a run completed with 1 is browsable. The failed run and the run left open both read
        // back as empty.
        EXPECT_EQ(k.visible ? Strings{"/db/t1"} : Strings{}, Browse("/db", job.id));
        auto runs = nuvindexing::ListRuns(job.id);
        ASSERT_EQ(1u, runs.size());
        EXPECT_EQ(k.done == 1 ? "good" : k.done == 0 ? "failed" : "open", runs[0].status);
    }
}

TEST_F(IndexTest, JobOfRunComesFromItsToken) {
    IndexingConnection c;
    // An unknown token and a null token are both refused. The connection then has no run, so the
    // Send after them fails too.
    EXPECT_EQ(-1, c.initialize(2, kAppId, 22, JZBkpLevel(1), "no-such-token", "h", "h", 0));
    EXPECT_EQ(-1, c.initialize(2, kAppId, 22, JZBkpLevel(1), nullptr, "h", "h", 0));
    EXPECT_EQ(-1, Send(c, "/x")) << "nothing is accepted without an open run";
    Open(c);
    // The job comes from the token that Open passes, not from any argument of its own.
    EXPECT_EQ(m_job.id, c.jobId());
    // A valid token is still refused while this connection already has an open run.
    EXPECT_EQ(-1, c.initialize(2, kAppId, 22, JZBkpLevel(1), m_job.token.c_str(), "h", "h", 0)) << "one run at a time";
}

// Metadata sent with Meta attaches to the next entry. A slot filled once keeps its first value, so
// /db/a keeps /data/one after /data/other arrives, yet it gains the empty TABLEVIEW slot at
// sequence 7.
TEST_F(IndexTest, MetadataSlotsAreFilledNeverErased) {
    IndexingConnection c;
    Open(c);
    ASSERT_EQ(0, Meta(c, kIdxMetaOsPath, "/data/one"));
    ASSERT_EQ(0, Send(c, "/db/a", false, 5));
    // Both /db/a and /db/b carry sequence 5 yet remain two entries.
    ASSERT_EQ(0, Send(c, "/db/b", false, 5)) << "sequence numbers are no keys";
    ASSERT_EQ(0, Send(c, "/db/a", false, 6)) << "a later sending without metadata";
    ASSERT_EQ(0, Meta(c, kIdxMetaOsPath, "/data/other"));
    ASSERT_EQ(0, Meta(c, kIdxMetaTableView, "TABLEVIEW"));
    ASSERT_EQ(0, Send(c, "/db/a", false, 7)) << "a later sending with metadata";
    ASSERT_EQ(0, Send(c, "/db/b", false, 8));
    ASSERT_EQ(0, c.backupDone(1));

    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::BrowseIndex(kAppId, 0, "/db", &entries).IsError());
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("/db/a", entries[0].path);
    // The last sending of a path sets its sequence: /db/a was sent with 5, 6 and 7 and reads back
    // 7.
    EXPECT_EQ(7u, entries[0].sequence);
    using Meta = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ((Meta{{kIdxMetaOsPath, "/data/one"}, {kIdxMetaTableView, "TABLEVIEW"}}), entries[0].metadata);
    // /db/b at 8 comes after /db/a at 7 has taken the pending metadata, so /db/b has none.
    EXPECT_EQ(Meta{}, entries[1].metadata) << "metadata belongs to the next entry only";
    EXPECT_EQ(8u, entries[1].sequence);
    // No call in this test sets the archive file or group, so 40 and 3 are expected from the
    // fixture's Open.
    EXPECT_EQ(40u, entries[0].archFileId);
    EXPECT_EQ(3u, entries[0].archGroupId);
}

// A large run is written many entries to a statement: what is read back is
// what one entry at a time gives, whatever the place of a path sent again or
// of an entry with metadata among the others.
TEST_F(IndexTest, LargeRunReadsAsSentOneByOne) {
    // One sending in the order fed: the file number, sequence and size that go to Send, and
    // optionally an OS path sent just before it.
    struct Sending {
        int file;          // /db/fNNN
        uint64_t seq;
        uint64_t size;
        char const* meta;  // an OS path sent before the entry, or null
    };
    std::vector<Sending> sent;
    // 150 plain sendings, /db/f000 to /db/f149, with sequence i+1 and size 1.
    for (int i = 0; i < 150; ++i) sent.push_back({i, uint64_t(i + 1), 1, nullptr});
    std::vector<Sending> const again[] = {
        {{5, 500, 2, nullptr}},                                  // within the first entries' statement
        {{40, 501, 3, "/data/forty"}, {41, 502, 4, nullptr}},    // metadata among plain entries
        {{3, 503, 5, "/data/three"}},                            // a path sent before takes metadata
        {{140, 504, 6, nullptr}, {149, 505, 7, nullptr}},        // among the last entries of the run
    };
    size_t const at[] = {10, 45, 80, 148};
    // at[] gives places in the original 150. offset adds the sendings already inserted, so each
    // group lands where at[] names. Worked through: 10, then 45+1=46, 80+3=83 and 148+4=152, for
    // 156 sendings in all.
    size_t offset = 0;
    for (size_t k = 0; k < std::size(at); ++k) {
        sent.insert(sent.begin() + static_cast<long>(at[k] + offset), again[k].begin(), again[k].end());
        offset += again[k].size();
    }
    // last keeps each path's final sending, so its sequence and size win. firstMeta uses emplace,
    // so only a path's first metadata is kept, matching slots that are never overwritten.
    std::map<std::string, Sending> last;
    std::map<std::string, std::string> firstMeta;
    auto name = [](int file) {
        char text[16];
        // %03d pads to three digits, so 5 becomes /db/f005. That is eight characters, well inside
        // the 16-byte buffer.
        std::snprintf(text, sizeof text, "/db/f%03d", file);
        return std::string(text);
    };
    IndexingConnection c;
    Open(c);
    for (Sending const& s : sent) {
        if (s.meta != nullptr) {
            ASSERT_EQ(0, Meta(c, kIdxMetaOsPath, s.meta));
            firstMeta.emplace(name(s.file), s.meta);
        }
        ASSERT_EQ(0, Send(c, name(s.file), false, s.seq, s.size));
        last[name(s.file)] = s;
    }
    ASSERT_EQ(0, c.backupDone(1));

    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::BrowseIndex(kAppId, 0, "/db", &entries).IsError());
    // Every resent file lies within 0..149, so 150 distinct paths are expected, not 156 entries.
    ASSERT_EQ(last.size(), entries.size());
    using Meta = std::vector<std::pair<uint32_t, std::string>>;
    for (auto const& e : entries) {
        SCOPED_TRACE(e.path);
        auto const found = last.find(e.path);
        ASSERT_NE(last.end(), found);
        EXPECT_EQ(found->second.seq, e.sequence) << "the last sending wins";
        EXPECT_EQ(found->second.size, e.size);
        EXPECT_EQ(40u, e.archFileId);
        auto const meta = firstMeta.find(e.path);
        // Under this rule /db/f003 carries /data/three even though its first plain sending had
        // none, and /db/f041 carries nothing.
        Meta const expected = meta == firstMeta.end() ? Meta{} : Meta{{kIdxMetaOsPath, meta->second}};
        EXPECT_EQ(expected, e.metadata);
    }
    // The run's entry count is expected to count distinct paths, 150, rather than sendings.
    EXPECT_EQ(static_cast<int64_t>(last.size()), nuvindexing::ListRuns(m_job.id)[0].entries);
}

// Entries of a run longer than a batch take, in a later batch, the places of
// earlier entries: nothing of an earlier entry (a longer path, its parent,
// its GUIDs, its metadata) goes with a later one.
TEST_F(IndexTest, LaterBatchesCarryNothingOfEarlierEntries) {
    // 9000 entries exceed the 8192 that the killed-feed test finds written to the catalogue after
    // 9000 sendings.
    constexpr int kFirst = 9000;   // more than one batch
    constexpr int kSecond = 9000;
    auto longName = [](int i) { return "/db/deep/er/and/longer/than/the/next/f" + std::to_string(i); };
    auto shortName = [](int i) { return "/s/" + std::to_string(i); };
    IndexingConnection c;
    Open(c);
    for (int i = 0; i < kFirst; ++i) {
        // Every first-batch entry carries its own guid, a shared parent and version GUID, and an
        // OS path. If any of these leaked onto a later entry, it would show up as a non-empty
        // field.
        IdxMetadata::IdxMetaData message;
        CNMessageBase* object = message.getObjectAccessor(1, 1, true, 101, 1);
        object->setstring(13, 16, "guid-" + std::to_string(i));
        object->setstring(14, 20, "parent-guid");
        message.getObjectAccessor(11, 11, true, 101, 37)->setstring(1, 1, "version-guid");
        ASSERT_EQ(0, c.sendMetaDataInfo(&message));
        ASSERT_EQ(0, Meta(c, kIdxMetaOsPath, "/data/" + std::to_string(i)));
        ASSERT_EQ(0, Send(c, longName(i), false, uint64_t(i + 1), 7));
    }
    // Short paths with no GUIDs or metadata: even indexes are sent as directories, and every size
    // is 3.
    for (int i = 0; i < kSecond; ++i) ASSERT_EQ(0, Send(c, shortName(i), i % 2 == 0, uint64_t(kFirst + i + 1), 3));
    ASSERT_EQ(0, c.backupDone(1));

    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::BrowseIndex(kAppId, 0, "/s", &entries).IsError());
    ASSERT_EQ(size_t(kSecond), entries.size());
    std::map<std::string, nuvindexing::IndexEntry> byPath;
    for (auto& e : entries) byPath.emplace(e.path, std::move(e));
    for (int i = 0; i < kSecond; ++i) {
        auto const found = byPath.find(shortName(i));
        ASSERT_NE(byPath.end(), found) << shortName(i);
        nuvindexing::IndexEntry const& e = found->second;
        ASSERT_EQ(uint64_t(kFirst + i + 1), e.sequence);
        ASSERT_EQ(i % 2 == 0, e.isDir);
        ASSERT_EQ(3u, e.size);
        // An empty concatenation means all four GUID fields are empty.
        ASSERT_EQ("", e.guid + e.parentGuid + e.versionGuid + e.componentGuid) << e.path;
        ASSERT_TRUE(e.metadata.empty()) << e.path;
    }
    entries.clear();
    ASSERT_FALSE(nuvindexing::BrowseIndex(kAppId, 0, "/db/deep/er/and/longer/than/the/next", &entries).IsError());
    ASSERT_EQ(size_t(kFirst), entries.size());
    for (auto const& e : entries) {
        ASSERT_EQ("parent-guid", e.parentGuid);
        ASSERT_EQ("version-guid", e.versionGuid);
        // rfind('/') + 2 skips the slash and the "f", so a path ending in f17 must have guid-17
        // and /data/17.
        ASSERT_EQ("guid-" + e.path.substr(e.path.rfind('/') + 2), e.guid);
        ASSERT_EQ(1u, e.metadata.size());
        ASSERT_EQ("/data/" + e.path.substr(e.path.rfind('/') + 2), e.metadata[0].second);
    }
    // The run counts every entry of both loops, 18000.
    EXPECT_EQ(int64_t(kFirst + kSecond), nuvindexing::ListRuns(m_job.id)[0].entries);
}

TEST_F(IndexTest, MetadataRecordsAreChecked) {
    IndexingConnection c;
    Open(c);
    char value[] = "abc";
    IndexMetaDataStruct r;
    r.magic = IndexMetaDataStruct::kMagic;
    // "abc" with its NUL is 4 bytes, so a dataLength of 4 puts the terminator where the record
    // says.
    r.dataLength = r.valueLength = 4;
    EXPECT_EQ(0, c.sendMetaDataInfo(r, value));
    r.valueLength = 0;   // the content indexing writes only word 7
    EXPECT_EQ(0, c.sendMetaDataInfo(r, value));
    r.dataLength = 3;    // the value's NUL is not where the length says
    EXPECT_EQ(-1, c.sendMetaDataInfo(r, value));
    r.dataLength = 4;
    // A record without the magic value is refused.
    r.magic = 0;
    EXPECT_EQ(-1, c.sendMetaDataInfo(r, value));
    r.magic = IndexMetaDataStruct::kMagic;
    // A null value pointer is refused even when the lengths are right.
    EXPECT_EQ(-1, c.sendMetaDataInfo(r, nullptr));
}

// A killed feed's run is never seen; once its process is gone the next run,
// or any admin command, fails it and removes its entries and their metadata.
// A run whose feed still runs is left alone.
TEST_F(IndexTest, KilledFeedLeavesItsRunInvisibleAndTheNextSweepRemovesIt) {
    auto countRows = [](char const* sql, int64_t run) {
        std::vector<nuvsuite::CatRow> rows;
        EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query(sql, {run}, &rows).IsError());
        // An empty result gives -1, so a query that returned no row is not mistaken for a count of
        // zero.
        return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
    };
    char const* const kEntries = "SELECT count(*) FROM idx_entries WHERE run_id = ?";
    char const* const kMetadata =
        "SELECT count(*) FROM idx_metadata WHERE entry_id IN (SELECT id FROM idx_entries WHERE run_id = ?)";
    for (bool byAdminCommand : {false, true}) {
        SCOPED_TRACE(byAdminCommand ? "swept by an admin command" : "swept by the next run");
        nuvjobmgr::JobInfo const job = NewJob();
        PipeSignal fed;
        // The child uses the token directly instead of Open. It sends archive info and 9000
        // entries, each with metadata, signals fed, then pauses so it stays alive until it is
        // killed.
        int pid = StartChild([&] {
            IndexingConnection c;
            if (c.initialize(2, kAppId, 22, JZBkpLevel(1), job.token.c_str(), "h", "h", 0) != 0) return 1;
            ArchiveFileId_t afile{2, 3, 40};
            c.sendAfileInfo(&afile, false);
            for (int i = 0; i < 9000; ++i) {   // more than one batch reaches the catalogue
                if (Meta(c, kIdxMetaOsPath, "/data/f" + std::to_string(i)) != 0) return 2;
                JzFileHeader h;
                (void)h.setName("/killed/f" + std::to_string(i));
                if (c.sendFileInfo(&h, i, nullptr, 0) != 0) return 2;
            }
            fed.Send();
            pause();
            return 0;
        });
        ASSERT_TRUE(fed.Wait());
        auto runs = nuvindexing::ListRuns(job.id);
        ASSERT_EQ(1u, runs.size());
        // The killed feed's run is the only run so far. Its id is kept to count its rows after the
        // sweep.
        int64_t const killed = runs[0].id;
        {
            IndexingConnection alongside;   // a run opened while the feed still runs leaves it alone
            Open(alongside, &job);
            // The run opened alongside ends failed. at(0) below is still read as the killed feed's
            // run.
            EXPECT_EQ(0, alongside.backupDone(0));
        }
        EXPECT_EQ("open", nuvindexing::ListRuns(job.id).at(0).status);
        // After 9000 sendings, 8192 entries and as many metadata rows are already in the
        // catalogue.
        EXPECT_EQ(8192, countRows(kEntries, killed));
        EXPECT_EQ(8192, countRows(kMetadata, killed));

        kill(pid, SIGKILL);
        // WaitChild reports a child killed by a signal as 128 plus the signal number, 137 for
        // SIGKILL.
        EXPECT_EQ(128 + SIGKILL, WaitChild(pid));
        EXPECT_EQ(Strings{}, Browse("/killed", job.id));
        EXPECT_EQ("open", nuvindexing::ListRuns(job.id).at(0).status) << "nothing sweeps by itself";

        if (byAdminCommand) {
            ProgramResult listed = RunProgram(std::string(NUV_OUT_DIR) + "/bin/jzsuite",
                                              {"index", "runs", "--job", std::to_string(job.id)});
            EXPECT_EQ(0, listed.exitCode) << listed.err;
        } else {
            IndexingConnection next;
            Open(next, &job);
            ASSERT_EQ(0, Send(next, "/killed/again"));
            ASSERT_EQ(0, next.backupDone(1));
            EXPECT_EQ(Strings{"/killed/again"}, Browse("/killed", job.id));
        }
        runs = nuvindexing::ListRuns(job.id);
        // The admin command adds no run, leaving the killed run and the alongside run. The
        // next-run path adds a third.
        ASSERT_EQ(byAdminCommand ? 2u : 3u, runs.size());
        EXPECT_EQ("failed", runs[0].status);
        EXPECT_GT(runs[0].ended, 0);
        // A swept run reports zero entries, and the row counts below confirm its entries and their
        // metadata are gone.
        EXPECT_EQ(0, runs[0].entries);
        EXPECT_EQ(0, countRows(kEntries, killed));
        EXPECT_EQ(0, countRows(kMetadata, killed));
    }
}

// A run's feeder is judged by pid, start time and pid namespace: a command of
// another pid namespace (a container sharing the state root) leaves a live
// feed's run open, and a run whose feeder's number names another process now
// is swept.
TEST_F(IndexTest, ARunIsSweptOnlyWhenItsFeederIsGone) {
    std::string const jzsuite = std::string(NUV_OUT_DIR) + "/bin/jzsuite";
    struct Case {
        char const* name;
        // The first element is the program to run. The rest go before the jzsuite arguments.
        std::vector<std::string> wrapper;  // the command's program and its first words
        bool recordAnotherStart;           // the row names the feeder's number with another start
        char const* status;
    } const cases[] = {
        {"a command of another pid namespace", {"/usr/bin/unshare", "-pf", "--mount-proc", jzsuite}, false, "open"},
        {"a command of the feeder's pid namespace", {jzsuite}, false, "open"},
        {"the feeder's number taken by another process", {jzsuite}, true, "failed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvjobmgr::JobInfo const job = NewJob();
        PipeSignal fed, release;
        int const pid = StartChild([&] {
            // The child keeps only release's read end, so its Wait below returns when the parent
            // sends.
            release.CloseWrite();
            IndexingConnection feed;
            if (feed.initialize(2, kAppId, 22, JZBkpLevel(1), job.token.c_str(), "h", "h", 0) != 0) return 1;
            if (Send(feed, "/fed/f") != 0) return 2;
            fed.Send();
            // The feeder stays alive until the command has run and the status is checked, and
            // exits 0 once released.
            return release.Wait() ? 0 : 3;
        });
        ASSERT_TRUE(fed.Wait());
        auto runs = nuvindexing::ListRuns(job.id);
        ASSERT_EQ(1u, runs.size());
        if (c.recordAnotherStart) {
            // Bumping pid_start makes the row name the live child's pid with a different start
            // time, so the sweep takes the run as belonging to another process.
            ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                             .Exec("UPDATE idx_runs SET pid_start = pid_start + 1 WHERE id = ?", {runs[0].id})
                             .IsError());
        }
        // For the unshare case this gives: -pf --mount-proc <jzsuite> index runs --job <id>, run
        // by /usr/bin/unshare.
        std::vector<std::string> args(c.wrapper.begin() + 1, c.wrapper.end());
        for (char const* word : {"index", "runs", "--job"}) args.push_back(word);
        args.push_back(std::to_string(job.id));
        ProgramResult const listed = RunProgram(c.wrapper.front(), args);
        EXPECT_EQ(0, listed.exitCode) << listed.err;
        EXPECT_EQ(c.status, nuvindexing::ListRuns(job.id).at(0).status) << listed.err;
        release.Send();
        EXPECT_EQ(0, WaitChild(pid));
    }
}

TEST_F(IndexTest, FaultTableFailsTheNamedCallOnly) {
    IndexingConnection c;
    Open(c);
    // The fault returns -5 and has one use, limited to calls whose path is /db/b, so /db/a is
    // untouched.
    nuvsuite::AddFault("indexing", "IndexingConnection::sendFileInfo", -5, "disk full", 1, "path=/db/b");
    EXPECT_EQ(0, Send(c, "/db/a"));
    EXPECT_EQ(-1, Send(c, "/db/b"));
    EXPECT_EQ(0, Send(c, "/db/b")) << "the fault had one use";

    nuvsuite::AddFault("indexing", "IndexingConnection::backupDone", -9, "refused", 1);
    // backupDone returns the fault's own code, -9, not -1.
    EXPECT_EQ(-9, c.backupDone(1));
    EXPECT_EQ("failed", nuvindexing::ListRuns(m_job.id)[0].status) << "a refused completion ends the run";
    // The refused completion already ended the run, so a second backupDone has nothing to end.
    EXPECT_EQ(-1, c.backupDone(0));
    // The three sendFileInfo calls appear once in this list, while each backupDone appears
    // separately.
    EXPECT_EQ((Strings{"IndexingConnection::initialize", "IndexingConnection::sendAfileInfo", "IndexingConnection::sendFileInfo", "IndexingConnection::backupDone", "IndexingConnection::backupDone"}), Calls());
    auto rows = nuvsuite::ReadJournal("indexing", "IndexingConnection::sendFileInfo");
    ASSERT_EQ(1u, rows.size()) << "per-entry calls are journalled once per batch";
    // The failed call is recorded like the others. Every one shows seq=1, the sequence Send uses
    // when none is given.
    EXPECT_NE(std::string::npos,
              rows[0].args.find("calls=3 [seq=1 path=/db/a] [seq=1 path=/db/b] [seq=1 path=/db/b]"))
        << rows[0].args;
}

// A batch's row of per-entry calls keeps every call's arguments, in order,
// whatever the batch's size.
TEST_F(IndexTest, EveryPerEntryCallKeepsItsArguments) {
    IndexingConnection c;
    Open(c);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, Send(c, "/db/f" + std::to_string(i), false, uint64_t(i)));
    ASSERT_EQ(0, c.backupDone(1));
    auto rows = nuvsuite::ReadJournal("indexing", "IndexingConnection::sendFileInfo");
    ASSERT_EQ(1u, rows.size());
    std::string const& args = rows[0].args;
    EXPECT_NE(std::string::npos, args.find("calls=100 ")) << args;
    // Each search starts just past the previous match, so a missing or reordered call fails the
    // assertion.
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        std::string const one = "[seq=" + std::to_string(i) + " path=/db/f" + std::to_string(i) + "]";
        size_t const found = args.find(one, at);
        ASSERT_NE(std::string::npos, found) << one << " missing or out of order";
        at = found + one.size();
    }
}

TEST_F(IndexTest, NewestGoodJobIsWhatReadersSee) {
    nuvjobmgr::JobInfo second = NewJob();
    // Both jobs complete a good run, m_job first and the new job second.
    for (auto const* job : {&m_job, &second}) {
        IndexingConnection c;
        Open(c, job);
        ASSERT_EQ(0, Send(c, job == &m_job ? "/d/old" : "/d/new"));
        ASSERT_EQ(0, c.backupDone(1));
    }
    // Without a job id, Browse reads the newest job with a good run. With m_job's id it reads the
    // older job.
    EXPECT_EQ(Strings{"/d/new"}, Browse("/d"));
    EXPECT_EQ(Strings{"/d/old"}, Browse("/d", m_job.id));
}

// The good runs of one job are read as one index: a path's newest copy wins,
// whichever runs a pattern reaches.
TEST_F(IndexTest, RunsOfOneJobAreReadTogether) {
    struct Fed {
        char const* path;
        uint64_t size;
    };
    std::vector<std::vector<Fed>> const runs = {
        {{"/r/a", 1}, {"/r/b", 1}, {"/s/only1", 1}},
        {{"/r/b", 2}, {"/r/c", 2}, {"/t/only2", 2}},
    };
    for (auto const& run : runs) {
        IndexingConnection c;
        Open(c);
        // Every entry uses sequence 1, so only size tells which run a copy came from.
        for (Fed const& f : run) ASSERT_EQ(0, Send(c, f.path, false, 1, f.size));
        ASSERT_EQ(0, c.backupDone(1));
    }
    struct Case {
        char const* pattern;
        std::vector<std::string> paths;   // "path:size"
    } const cases[] = {
        {"/r/**", {"/r/a:1", "/r/b:2", "/r/c:2"}},   // both runs
        {"/r", {"/r/a:1", "/r/b:2", "/r/c:2"}},
        {"/s/**", {"/s/only1:1"}},                  // the older run alone
        {"/t", {"/t/only2:2"}},                     // the newer run alone
        {"/s/only1", {"/s/only1:1"}},               // a file's own name
        {"/u/**", {}},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.pattern);
        std::vector<nuvindexing::IndexEntry> entries;
        ASSERT_FALSE(nuvindexing::BrowseIndex(kAppId, m_job.id, k.pattern, &entries).IsError());
        std::vector<std::string> seen;
        for (auto const& e : entries) seen.push_back(e.path + ":" + std::to_string(e.size));
        EXPECT_EQ(k.paths, seen);
    }
}

TEST_F(IndexTest, ObjectGuidDependsOnlyOnThePath) {
    std::string a1, a2, b;
    // The char pointer and std::string overloads must give the same GUID for the same path.
    EXPECT_EQ(0, GetObjectGuid("/db/t1", 0, '/', a1));
    EXPECT_EQ(0, GetObjectGuid(std::string("/db/t1"), 0, '/', a2));
    EXPECT_EQ(0, GetObjectGuid("/db/t2", 0, '/', b));
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    // 36 characters is the length of a UUID in its hyphenated text form.
    EXPECT_EQ(36u, a1.size());
    EXPECT_EQ(-1, GetObjectGuid(static_cast<char const*>(nullptr), 0, '/', a1));
}

TEST_F(IndexTest, GenerationIsDeclaredPerApplication) {
    bool v2 = true;
    // An application with no generation set reads as not v2.
    EXPECT_EQ(0, shouldUseIndexingV2(2, kAppId, v2));
    EXPECT_FALSE(v2);
    ASSERT_FALSE(nuvindexing::SetGeneration(2, kAppId, true).IsError());
    EXPECT_EQ(0, shouldUseIndexingV2(2, kAppId, v2));
    EXPECT_TRUE(v2);
    nuvsuite::AddFault("indexing", "shouldUseIndexingV2", -3, "", -1);
    // With a fault in place, the call returns nonzero instead of the stored generation.
    EXPECT_NE(0, shouldUseIndexingV2(2, kAppId, v2));
}
