// Message storage: an answer built in an arena it holds outlives the arena's
// opener, may be freed on any thread, and gives all of its memory back to the
// system whole; nothing else lands in the arena; messages of any alignment
// are placed as their class asks.
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/msg/storage.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// An answer of `count` browse items the way the index browse fills them: each
// item is given the answer's arena (null: the heap).
void Fill(databrowse::BrowseResponseList* answer, int count, nuvmsg::Arena* arena,
          std::string const& prefix = "/data/some/longer/directory/file") {
    auto* items = answer->getlistobject<databrowse::BrowseResponse>(1, 1, true);
    items->emplace_back();
    auto* data = items->back().getObjectAccessor(6, 9, true, 100, 98)->getlistobject<databrowse::BrowseData>(3, 6, true);
    for (int i = 0; i < count; ++i) {
        data->emplace_back();
        CNMessageBase& item = data->back();
        item.useArena(arena);
        item.setstring(7, 13, prefix + std::to_string(i));
        CNMessageBase* archive = item.getObjectAccessor(9, 21, true, 100, 93);
        archive->setint64(12, 12, i);
        archive->getObjectAccessor(7, 10, true, 18, 3)->setint64(0, 0, 2);
    }
}

std::vector<databrowse::BrowseData>& Items(databrowse::BrowseResponseList& answer) {
    auto* items = answer.getlistobject<databrowse::BrowseResponse>(1, 1, false);
    return *items->front().getObjectAccessor(6, 9)->getlistobject<databrowse::BrowseData>(3, 6, false);
}

void ExpectItem(CNMessageBase const& item, int i) {
    EXPECT_EQ("/data/some/longer/directory/file" + std::to_string(i), item.getstring(7, 13));
    CNMessageBase const* archive = item.getObjectAccessor(9, 21);
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ(i, archive->getint64(12));
    ASSERT_NE(nullptr, archive->getObjectAccessor(7, 10));
    EXPECT_EQ(2, archive->getObjectAccessor(7, 10)->getint64(0));
}

// This process's resident memory, in KiB. Built with the address sanitizer,
// its shadow memory (which it never gives back) is left out.
long ResidentKiB() {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    long kib = 0;
    bool counted = true;
    while (std::getline(in, line)) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
#if defined(__SANITIZE_ADDRESS__)
            counted = !(from >= 0x7fff8000ULL && to <= 0x10007fff8000ULL);
#endif
            continue;
        }
        long value = 0;
        if (counted && std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) kib += value;
    }
    return kib;
}

}  // namespace

TEST(MessageStorage, AnAnswerOutlivesItsArenasOpenerAndGivesItBackWithTheLastOfIt) {
    std::size_t const before = nuvmsg::ArenaBytes();
    auto answer = std::make_unique<databrowse::BrowseResponseList>();
    {
        nuvmsg::ArenaHold arena;
        Fill(answer.get(), 20000, arena.get());
        EXPECT_GT(arena.get()->BytesMapped(), std::size_t(1) << 20) << "20,000 items take more than one block";
        EXPECT_EQ(before + arena.get()->BytesMapped(), nuvmsg::ArenaBytes());
    }
    std::vector<databrowse::BrowseData>& items = Items(*answer);
    ASSERT_EQ(20000u, items.size());
    for (int i : {0, 9999, 19999}) ExpectItem(items[static_cast<size_t>(i)], i);
    // Written after the opener let go: the heap.
    items[3].setstring(5, 5, "a name written later");
    EXPECT_EQ("a name written later", items[3].getstring(5, 5));

    // A copy is of the heap; a sub-message moved out of the answer keeps the
    // arena until it is gone.
    CNMessageBase const copy = items[5];
    EXPECT_EQ(nullptr, copy.arena());
    auto moved = std::make_unique<CNMessageBase>(std::move(*items[7].getObjectAccessor(9, 21)));
    answer.reset();
    EXPECT_GT(nuvmsg::ArenaBytes(), before);
    ExpectItem(copy, 5);
    EXPECT_EQ(7, moved->getint64(12));
    EXPECT_EQ(2, moved->getObjectAccessor(7, 10)->getint64(0));
    moved.reset();
    EXPECT_EQ(before, nuvmsg::ArenaBytes());

    { nuvmsg::ArenaHold unused; }
    EXPECT_EQ(before, nuvmsg::ArenaBytes()) << "an arena nothing used holds nothing";
}

TEST(MessageStorage, AnAnswerFreedOnAnotherThreadGivesItsArenaBack) {
    std::size_t const before = nuvmsg::ArenaBytes();
    auto answer = std::make_unique<databrowse::BrowseResponseList>();
    {
        nuvmsg::ArenaHold arena;
        Fill(answer.get(), 5000, arena.get());
    }
    std::thread([a = std::move(answer)]() mutable {
        ExpectItem(Items(*a)[4999], 4999);
        a.reset();
    }).join();
    EXPECT_EQ(before, nuvmsg::ArenaBytes());
}

// Only what is given the arena lands in it: messages made beside it, and
// messages written on another thread, are of the heap, and keep nothing of it.
TEST(MessageStorage, NothingElseLandsInAnArena) {
    std::size_t const before = nuvmsg::ArenaBytes();
    databrowse::BrowseResponseList answer;
    auto beside = std::make_unique<databrowse::BrowseData>();
    auto* made = new CNMessageBase(100, 93);
    std::unique_ptr<CNMessageBase> other;
    {
        nuvmsg::ArenaHold arena;
        Fill(&answer, 10, arena.get());
        beside->setstring(7, 13, "a message beside the answer");
        made->setint64(12, 12, 1);
        std::thread([&] {
            other = std::make_unique<CNMessageBase>(100, 93);
            other->useArena(arena.get());   // not its thread: not taken
            other->getObjectAccessor(7, 10, true, 18, 3)->setint64(0, 0, 3);
        }).join();
        EXPECT_EQ(nullptr, beside->arena());
        EXPECT_EQ(nullptr, other->arena());
        EXPECT_EQ(nullptr, other->getObjectAccessor(7, 10)->arena());
        EXPECT_EQ(arena.get(), Items(answer)[0].getObjectAccessor(9, 21)->arena());
    }
    answer = databrowse::BrowseResponseList();
    EXPECT_EQ(before, nuvmsg::ArenaBytes()) << "held by something the answer does not own";
    EXPECT_EQ("a message beside the answer", beside->getstring(7, 13));
    EXPECT_EQ(1, made->getint64(12));
    delete made;
}

// The host's resident memory after a large answer is freed comes back to
// within a few MiB of where it was: nothing is kept for the next answer.
// Run in a process of its own (the heap's state of earlier tests aside).
TEST(MessageStorage, ResidentMemoryComesBackAfterALargeAnswer) {
    if (!nuvtest::InTestRunAgain()) {
        // The address sanitizer's quarantine would keep freed heap memory.
        char const* asan = std::getenv("ASAN_OPTIONS");
        std::string const options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
        EXPECT_EQ(0, nuvtest::RunTestAgain({{"ASAN_OPTIONS", options}}));
        return;
    }
    long const kib = 1024;
    for (int round = 0; round < 2; ++round) {
        long const before = ResidentKiB();
        ASSERT_GT(before, 0);
        {
            databrowse::BrowseResponseList answer;
            {
                nuvmsg::ArenaHold arena;
                // Short texts: their bytes stay inside the strings, in the arena.
                Fill(&answer, 500000, arena.get(), "/d/f");
            }
            EXPECT_GT(ResidentKiB() - before, 100 * kib) << "500,000 items take memory while they live";
        }
        EXPECT_EQ(0u, nuvmsg::ArenaBytes());
        EXPECT_LT(ResidentKiB() - before, 8 * kib) << "round " << round << ": resident memory kept after the answer";
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer sees an arena's freed allocations as it sees the heap's.
TEST(MessageStorageDeathTest, AReadOfAFreedAllocationInAnArenaIsCaught) {
    EXPECT_DEATH(
        {
            nuvmsg::ArenaHold arena;
            void* kept = nuvmsg::Allocate(64, 8, arena.get());   // keeps the block mapped
            auto* gone = static_cast<char volatile*>(nuvmsg::Allocate(64, 8, arena.get()));
            gone[0] = 'x';
            nuvmsg::Deallocate(const_cast<char*>(gone));
            std::printf("%p %c\n", kept, gone[0]);
        },
        "use-after-poison");
}
#endif

// Arenas opened and given up on many threads at once: each serves its own
// thread, no allocation is handed out twice (each reads back what its thread
// wrote, also when freed on another thread), and all memory goes back.
TEST(MessageStorage, ArenasOnManyThreadsNeverShareMemory) {
    std::size_t const before = nuvmsg::ArenaBytes();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    std::vector<std::vector<std::pair<std::uint64_t*, std::uint64_t>>> handed(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, &handed, t] {
            auto& live = handed[static_cast<size_t>(t)];
            for (std::uint64_t round = 0; round < 2000; ++round) {
                {
                    nuvmsg::ArenaHold arena;
                    for (int k = 0; k < 3; ++k) {
                        auto* block = static_cast<std::uint64_t*>(nuvmsg::Allocate(64, 8, arena.get()));
                        std::uint64_t const mark = (std::uint64_t(t) << 40) | (round << 8) | std::uint64_t(k);
                        for (int w = 0; w < 8; ++w) block[w] = mark;
                        live.emplace_back(block, mark);
                    }
                }
                if (live.size() > 20) {
                    for (auto const& [block, mark] : live) {
                        for (int w = 0; w < 8; ++w) wrong += block[w] != mark;
                        nuvmsg::Deallocate(block);
                    }
                    live.clear();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // What each thread kept is freed here, on another thread.
    for (auto& live : handed)
        for (auto const& [block, mark] : live) {
            for (int w = 0; w < 8; ++w) wrong += block[w] != mark;
            nuvmsg::Deallocate(block);
        }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(before, nuvmsg::ArenaBytes());
}

namespace {

// Message classes aligned beyond 8 bytes.
struct alignas(16) Aligned16 : CNMessageBase {
    Aligned16() : CNMessageBase(100, 93) {}
    char tail[3] = {};
};
struct alignas(64) Aligned64 : CNMessageBase {
    Aligned64() : CNMessageBase(100, 93) {}
    char tail[5] = {};
};

template <class T>
void ExpectPlacedAligned(char const* what) {
    nuvmsg::ArenaHold arena;
    std::vector<T*> made;
    std::vector<T*> madeWithNew;
    std::vector<void*> spacers;
    for (int i = 0; i < 16; ++i) {
        made.push_back(nuvmsg::Make<T>());
        made.push_back(nuvmsg::MakeIn<T>(arena.get()));
        madeWithNew.push_back(new T());
        madeWithNew.push_back(new (arena.get()) T());
        spacers.push_back(nuvmsg::Allocate(8, 8, arena.get()));   // the arena's next place no longer aligned
    }
    int misaligned = 0;
    for (T* p : made) misaligned += reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0;
    for (T* p : madeWithNew) misaligned += reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0;
    EXPECT_EQ(0, misaligned) << what;
    for (T* p : made) {
        p->setint64(12, 12, 1);   // usable as a message
        nuvmsg::Unmake(p);
    }
    for (T* p : madeWithNew) delete p;
    for (void* p : spacers) nuvmsg::Deallocate(p);
}

}  // namespace

TEST(MessageStorage, OverAlignedMessagesArePlacedAtTheirAlignment) {
    ExpectPlacedAligned<Aligned16>("16");
    ExpectPlacedAligned<Aligned64>("64");
}
