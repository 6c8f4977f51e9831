// Message storage: the C++ heap, or an arena a message was given.
//
// Every allocation carries, in the 8 bytes before it, its home: the arena it
// came from, or, for the heap, the start of the malloc block with the low bit
// set. A free finds its home from any thread. An arena's blocks are mapped
// for it alone (1 MiB each) and unmapped when it ends, so its memory goes
// back to the system whatever the heap does. Built with the address
// sanitizer, an arena's memory is poisoned except for the allocations in
// use (their header then also holds their size), so a use after free inside
// an arena is caught as it is on the heap. The first block of an arena is
// faulted in page by page as it is used; the blocks after it, which only an
// answer that filled one needs, are mapped with their pages.
#include "nuvdbsnap/platform/msg/storage.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define NUV_MSG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUV_MSG_ASAN 1
#endif
#endif
#ifdef NUV_MSG_ASAN
#include <sanitizer/asan_interface.h>
#define NUV_MSG_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NUV_MSG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define NUV_MSG_POISON(p, n) ((void)(p), (void)(n))
#define NUV_MSG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <cstdint>
#include <cstdlib>

namespace nuvmsg {
namespace {

#ifdef NUV_MSG_ASAN
constexpr std::size_t kHeader = 16;   // the allocation's whole size, then its home
#else
constexpr std::size_t kHeader = 8;    // its home
#endif
constexpr std::size_t kBlock = std::size_t(1) << 20;
constexpr std::size_t kLargest = kBlock / 8;   // bigger allocations come from the heap

std::atomic<std::size_t> g_arenaBytes{0};

std::uintptr_t& HomeOf(void* p) { return *reinterpret_cast<std::uintptr_t*>(static_cast<char*>(p) - 8); }

std::uintptr_t AlignUp(std::uintptr_t at, std::size_t align) { return (at + align - 1) & ~std::uintptr_t(align - 1); }

void* FromHeap(std::size_t bytes, std::size_t align) {
    if (align < 8 || (align & (align - 1)) != 0) throw std::bad_alloc();
    // malloc gives 16-byte alignment: the header and the padding fit in kHeader + align.
    std::size_t const extra = kHeader + (align > 16 ? align : 16);
    if (bytes > static_cast<std::size_t>(-1) - extra) throw std::bad_alloc();
    void* raw = std::malloc(bytes + extra);
    if (raw == nullptr) throw std::bad_alloc();
    auto* p = reinterpret_cast<void*>(AlignUp(reinterpret_cast<std::uintptr_t>(raw) + kHeader, align));
    HomeOf(p) = reinterpret_cast<std::uintptr_t>(raw) | 1;
    return p;
}

}  // namespace

Arena::Arena() : m_thread(pthread_self()) {}

Arena::~Arena() = default;

Arena* Arena::Open() { return new Arena(); }

bool Arena::Serves() const noexcept { return pthread_equal(m_thread, pthread_self()) && m_open; }

void Arena::Retain() noexcept { ++m_taken; }

void Arena::Release() noexcept {
    if (m_unreleased.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
}

void Arena::Close() noexcept {
    m_open = false;
    long long const unused = kOpen - m_taken;
    if (m_unreleased.fetch_sub(unused, std::memory_order_acq_rel) == unused) Free();
}

void Arena::Free() noexcept {
    for (void* block : m_blocks) {
        NUV_MSG_UNPOISON(block, kBlock);   // the next mapping there starts clean
        ::munmap(block, kBlock);
    }
    g_arenaBytes.fetch_sub(m_bytes, std::memory_order_relaxed);
    delete this;
}

void* Arena::Take(std::size_t bytes, std::size_t align) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_next != nullptr) {
            std::uintptr_t const at = AlignUp(reinterpret_cast<std::uintptr_t>(m_next) + kHeader, align);
            if (at + bytes <= reinterpret_cast<std::uintptr_t>(m_end)) {
                char* const start = reinterpret_cast<char*>(at) - kHeader;
                std::size_t const whole = at + bytes - reinterpret_cast<std::uintptr_t>(start);
                m_next = reinterpret_cast<char*>(AlignUp(at + bytes, 8));
                if (m_next > m_end) m_next = m_end;
                NUV_MSG_UNPOISON(start, whole);
#ifdef NUV_MSG_ASAN
                *reinterpret_cast<std::size_t*>(start) = whole;
#endif
                void* p = reinterpret_cast<void*>(at);
                HomeOf(p) = reinterpret_cast<std::uintptr_t>(this);
                ++m_taken;
                return p;
            }
        }
        if (m_blocks.size() == m_blocks.capacity()) m_blocks.reserve(m_blocks.size() * 2 + 8);
        // An arena that filled a block serves a big answer: its next block is
        // mapped with its pages, in one call, rather than a fault per page as
        // the answer is written (the answer fills it but for its last one).
        int const populate = m_blocks.empty() ? 0 : MAP_POPULATE;
        void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        NUV_MSG_POISON(block, kBlock);
        m_blocks.push_back(block);
        m_bytes += kBlock;
        g_arenaBytes.fetch_add(kBlock, std::memory_order_relaxed);
        m_next = static_cast<char*>(block);
        m_end = m_next + kBlock;
    }
    return nullptr;
}

void* Allocate(std::size_t bytes, std::size_t align, Arena* arena) {
    if (align < 8) align = 8;
    if (arena != nullptr && bytes <= kLargest && align <= kLargest && arena->Serves())
        if (void* p = arena->Take(bytes, align)) return p;
    return FromHeap(bytes, align);
}

void Deallocate(void* p) noexcept {
    if (p == nullptr) return;
    std::uintptr_t const home = HomeOf(p);
    if (home & 1) {
        std::free(reinterpret_cast<void*>(home & ~std::uintptr_t(1)));
        return;
    }
#ifdef NUV_MSG_ASAN
    char* const start = static_cast<char*>(p) - kHeader;
    NUV_MSG_POISON(start, *reinterpret_cast<std::size_t*>(start));
#endif
    reinterpret_cast<Arena*>(home)->Release();
}

std::size_t ArenaBytes() { return g_arenaBytes.load(std::memory_order_relaxed); }

}  // namespace nuvmsg
