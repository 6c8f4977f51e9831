// Message storage: messages made while a region is open live in its chunks,
// outlive the region, may be freed on any thread, and the chunks go back to
// the system with the last of them.
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/msg/storage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// An answer of `count` browse items the way the index browse fills them.
void Fill(databrowse::BrowseResponseList* answer, int count) {
    auto* items = answer->getlistobject<databrowse::BrowseResponse>(1, 1, true);
    items->emplace_back();
    auto* data = items->back().getObjectAccessor(6, 9, true, 100, 98)->getlistobject<databrowse::BrowseData>(3, 6, true);
    for (int i = 0; i < count; ++i) {
        data->emplace_back();
        CNMessageBase& item = data->back();
        item.setstring(7, 13, "/data/some/longer/directory/file" + std::to_string(i));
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

}  // namespace

TEST(MessageStorage, WhatARegionMadeOutlivesItAndItsChunksGoBackWithTheLastOfIt) {
    std::size_t const before = nuvmsg::RegionChunks();
    auto answer = std::make_unique<databrowse::BrowseResponseList>();
    {
        nuvmsg::StorageRegion region;
        Fill(answer.get(), 20000);
        EXPECT_GT(nuvmsg::RegionChunks(), before + 1) << "20,000 items take more than one chunk";
    }
    std::vector<databrowse::BrowseData>& items = Items(*answer);
    ASSERT_EQ(20000u, items.size());
    for (int i : {0, 9999, 19999}) ExpectItem(items[static_cast<size_t>(i)], i);

    // A copy made after the region closed is of the heap; a sub-message moved
    // out of the answer keeps the region's chunks until it is gone.
    CNMessageBase const copy = items[5];
    auto moved = std::make_unique<CNMessageBase>(std::move(*items[7].getObjectAccessor(9, 21)));
    answer.reset();
    EXPECT_GT(nuvmsg::RegionChunks(), before);
    ExpectItem(copy, 5);
    EXPECT_EQ(7, moved->getint64(12));
    EXPECT_EQ(2, moved->getObjectAccessor(7, 10)->getint64(0));
    moved.reset();
    EXPECT_EQ(before, nuvmsg::RegionChunks());
}

TEST(MessageStorage, AnswerFreedOnAnotherThreadGivesTheChunksBack) {
    std::size_t const before = nuvmsg::RegionChunks();
    auto answer = std::make_unique<databrowse::BrowseResponseList>();
    {
        nuvmsg::StorageRegion region;
        Fill(answer.get(), 5000);
    }
    std::thread([a = std::move(answer)]() mutable {
        ExpectItem(Items(*a)[4999], 4999);
        a.reset();
    }).join();
    EXPECT_EQ(before, nuvmsg::RegionChunks());
}

TEST(MessageStorage, RegionsNestAndAnEmptyRegionHoldsNothing) {
    std::size_t const before = nuvmsg::RegionChunks();
    { nuvmsg::StorageRegion unused; }
    EXPECT_EQ(before, nuvmsg::RegionChunks());

    databrowse::BrowseResponseList outer, inner, afterInner;
    {
        nuvmsg::StorageRegion outerRegion;
        Fill(&outer, 10);
        {
            nuvmsg::StorageRegion innerRegion;
            Fill(&inner, 10);
            EXPECT_EQ(before + 2, nuvmsg::RegionChunks());
        }
        Fill(&afterInner, 10);   // the outer region again: no new chunk
        EXPECT_EQ(before + 2, nuvmsg::RegionChunks());
    }
    inner = databrowse::BrowseResponseList();
    EXPECT_EQ(before + 1, nuvmsg::RegionChunks()) << "the inner region's chunk went back with its items";
    ExpectItem(Items(outer)[9], 9);
    ExpectItem(Items(afterInner)[9], 9);
    outer = databrowse::BrowseResponseList();
    EXPECT_EQ(before + 1, nuvmsg::RegionChunks());
    afterInner = databrowse::BrowseResponseList();
    EXPECT_EQ(before, nuvmsg::RegionChunks());
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer sees a region's freed blocks as it sees the heap's.
TEST(MessageStorageDeathTest, AReadOfAFreedBlockInARegionIsCaught) {
    EXPECT_DEATH(
        {
            nuvmsg::StorageRegion region;
            void* kept = nuvmsg::Allocate(64);   // keeps the chunk mapped
            auto* gone = static_cast<char volatile*>(nuvmsg::Allocate(64));
            gone[0] = 'x';
            nuvmsg::Deallocate(const_cast<char*>(gone));
            std::printf("%p %c\n", kept, gone[0]);
        },
        "use-after-poison");
}
#endif

// A region given up is kept for the next one: the next answer is built in the
// same memory instead of memory the system has to map and zero afresh.
TEST(MessageStorage, TheNextRegionTakesTheChunksTheLastOneGaveUp) {
    auto chunkOf = [](void const* p) { return reinterpret_cast<std::uintptr_t>(p) & ~((std::uintptr_t(2) << 20) - 1); };
    std::uintptr_t first = 0;
    {
        nuvmsg::StorageRegion region;
        void* block = nuvmsg::Allocate(64);
        first = chunkOf(block);
        nuvmsg::Deallocate(block);
    }
    unsigned char resident = 0;
    EXPECT_EQ(0, ::mincore(reinterpret_cast<void*>(first), 4096, &resident)) << "the chunk is still mapped";
    nuvmsg::StorageRegion region;
    void* block = nuvmsg::Allocate(64);
    EXPECT_EQ(first, chunkOf(block));
    nuvmsg::Deallocate(block);
}

// Regions opened and given up on many threads at once: no chunk serves two
// live regions (each block reads back what its thread wrote), and all go back.
TEST(MessageStorage, RegionsOnManyThreadsNeverShareAChunk) {
    std::size_t const before = nuvmsg::RegionChunks();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            std::vector<std::pair<std::uint64_t*, std::uint64_t>> live;   // a block of its own region each
            for (std::uint64_t round = 0; round < 3000; ++round) {
                {
                    nuvmsg::StorageRegion region;
                    auto* block = static_cast<std::uint64_t*>(nuvmsg::Allocate(64));
                    std::uint64_t const mark = (std::uint64_t(t) << 32) | round;
                    for (int k = 0; k < 8; ++k) block[k] = mark;
                    live.emplace_back(block, mark);
                }
                if (live.size() > 6 || round == 2999) {
                    for (auto const& [block, mark] : live) {
                        for (int k = 0; k < 8; ++k) wrong += block[k] != mark;
                        nuvmsg::Deallocate(block);
                    }
                    live.clear();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(before, nuvmsg::RegionChunks());
}
