// Where the message library keeps what messages own: field arrays, texts,
// sub-messages and lists.
//
// That is the C++ heap, unless a message was given an arena
// (CNMessageBase::useArena): then its field array, its texts and the
// sub-messages it makes (with what they own) come from the arena's blocks,
// handed out in order, for as long as the arena serves. A big answer
// (hundreds of thousands of messages) then costs no allocator work per field,
// and its memory goes back to the system whole.
//
// An arena belongs to whoever opened it (an ArenaHold) and to what it handed
// out: every block and every message that uses it holds it. It serves only the
// thread that opened it and only until its holder lets go; an allocation
// elsewhere comes from the heap. Once the holder has let go and the last block
// and message are gone, its blocks are unmapped at once: nothing is kept for
// another arena. Memory freed inside an arena is not handed out again, so a
// message moved out of an answer keeps the whole arena until it is gone.
//
// Every allocation, wherever it came from, is freed with Deallocate, on any
// thread; each is aligned as asked (at least 8 bytes).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace nuvmsg {

class Arena;

// Memory for message internals: from `arena` when given and it serves the
// calling thread, else from the heap. `align` is a power of two; throws
// std::bad_alloc.
void* Allocate(std::size_t bytes, std::size_t align = 8, Arena* arena = nullptr);
// Frees what Allocate gave (null is ignored).
void Deallocate(void* p) noexcept;

// The bytes all arenas of the process have mapped now, for diagnostics and tests.
std::size_t ArenaBytes();

class Arena {
public:
    // A new arena serving the calling thread; the caller holds it until Close.
    static Arena* Open();
    // The opener lets go: the arena serves no more, and its memory goes back
    // with the last block or message that holds it (at once when none does).
    void Close() noexcept;

    // True on the thread that opened it, until it is closed.
    bool Serves() const noexcept;
    // What a message that uses the arena takes, and gives back when done
    // with it; Retain only while the arena serves.
    void Retain() noexcept;
    void Release() noexcept;

    // The bytes this arena has mapped.
    std::size_t BytesMapped() const noexcept { return m_bytes; }

private:
    Arena();
    ~Arena();
    // From the blocks, for the thread it serves; null when it cannot map more.
    void* Take(std::size_t bytes, std::size_t align);
    void Free() noexcept;   // unmaps the blocks and deletes the arena
    friend void* Allocate(std::size_t, std::size_t, Arena*);

    // What holds it, counted down by releases from kOpen while it is open;
    // on closing, the count of holds taken (by its thread) takes the place of
    // kOpen, so that the last release (or the close, when none is left) ends it.
    static constexpr long long kOpen = 1LL << 62;
    std::atomic<long long> m_unreleased{kOpen};
    long long m_taken = 0;
    pthread_t const m_thread;
    bool m_open = true;          // read and written by m_thread alone
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::vector<void*> m_blocks;
    std::size_t m_bytes = 0;
};

// Opens an arena for its own lifetime. Not copyable.
class ArenaHold {
public:
    ArenaHold() : m_arena(Arena::Open()) {}
    ~ArenaHold() { m_arena->Close(); }
    ArenaHold(ArenaHold const&) = delete;
    ArenaHold& operator=(ArenaHold const&) = delete;
    Arena* get() const { return m_arena; }

private:
    Arena* m_arena;
};

// A standard allocator over Allocate / Deallocate, in the arena it was made
// with (see above) or the heap. Its memory is freed the same way wherever it
// came from, so all of them compare equal; a container copy gets the heap's.
template <class T>
struct Allocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    Allocator() = default;
    explicit Allocator(Arena* arena) noexcept : arena(arena) {}
    template <class U>
    Allocator(Allocator<U> const& other) noexcept : arena(other.arena) {}
    Allocator select_on_container_copy_construction() const noexcept { return Allocator(); }

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(Allocate(n * sizeof(T), alignof(T) < 8 ? 8 : alignof(T), arena));
    }
    void deallocate(T* p, std::size_t) noexcept { Deallocate(p); }
    template <class U>
    bool operator==(Allocator<U> const&) const noexcept { return true; }
    template <class U>
    bool operator!=(Allocator<U> const&) const noexcept { return false; }

    Arena* arena = nullptr;
};

// A T made in message storage (in `arena` when it serves), placed at T's
// alignment, and its end.
template <class T, class... Args>
T* MakeIn(Arena* arena, Args&&... args) {
    void* place = Allocate(sizeof(T), alignof(T) < 8 ? 8 : alignof(T), arena);
    try {
        return ::new (place) T(static_cast<Args&&>(args)...);
    } catch (...) {
        Deallocate(place);
        throw;
    }
}
template <class T, class... Args>
T* Make(Args&&... args) {
    return MakeIn<T>(nullptr, static_cast<Args&&>(args)...);
}
template <class T>
void Unmake(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    Deallocate(p);
}

}  // namespace nuvmsg
