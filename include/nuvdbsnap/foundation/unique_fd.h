// The owner of one file descriptor: move-only, closes what it holds when it
// goes or is given another one. Closing keeps the caller's errno, so that an
// error read after the owner is gone is the failed call's own.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace nuvfd {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    // The descriptor; -1 when it holds none.
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it; holds none after.
    int release() noexcept {
        int const fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held (when it is not `fd`) and holds `fd`.
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0 && m_fd != fd) {
            int const saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace nuvfd
