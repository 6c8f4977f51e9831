// CNamedMutex over the lock files of JzNamedMutex.
#include "nuvdbsnap/platform/base/cnamed_mutex.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <cerrno>
#include <cstring>

// Construction does not throw. A missing name or an unopenable lock file is recorded through
// fail(), and lock() reports it later. With initiallyOwned, the constructor takes the lock at
// once, waiting without limit (timeout -1, wait true), and leaves the outcome in m_errorCode.
CNamedMutex::CNamedMutex(char const* name, void* /*security*/, bool initiallyOwned) : m_mutex(name) {
    if (name == nullptr || *name == '\0') {
        fail(kErrFailed, "a named mutex needs a name");
        return;
    }
    if (!m_mutex.openLockFile()) {
        fail(kErrFailed, m_mutex.failure());
        return;
    }
    if (initiallyOwned) lock(-1, true);
}

CNamedMutex::~CNamedMutex() = default;  // the JzNamedMutex releases its lock

void CNamedMutex::fail(int code, std::string const& text) {
    m_errorCode = code;
    m_errorText = text;
}

int CNamedMutex::lock(long timeoutMs, bool wait) {
    // An empty name means the constructor already failed, so the error it recorded is returned and
    // no lock is tried.
    if (m_mutex.name().empty()) return m_errorCode;
    std::string const args = m_mutex.name() + " timeout=" + std::to_string(timeoutMs) + (wait ? " wait" : " once");
    nuvsuite::CallFault fault;
    // The call is announced to the suite first; a refused call fails here, with the suite's
    // negative code or kErrFailed.
    if (!nuvsuite::EnterCall("mutex", "CNamedMutex::lock", args, &fault)) {
        fail(fault.code < 0 ? fault.code : kErrFailed, fault.text);
        return m_errorCode;
    }
    // wait=false gives a single try (limit 0). A negative timeout waits forever. Otherwise the
    // timeout is used as is: lock(500, true) gives 500, lock(500, false) gives 0.
    unsigned long const limit = !wait ? 0 : timeoutMs < 0 ? JzNamedMutex::kWaitForever : static_cast<unsigned long>(timeoutMs);
    // errno is cleared so that the checks below see only what m_mutex.lock set.
    errno = 0;
    if (m_mutex.lock(limit)) {
        fail(kErrNone, std::string());
        return 0;
    }
    // EWOULDBLOCK from the lock means another holder has it and becomes kErrTimedOut. Any other
    // failure prefers the lock's own failure text, then falls back to strerror.
    if (errno == EWOULDBLOCK)
        fail(kErrTimedOut, "[" + m_mutex.name() + "] is held by another holder");
    else if (!m_mutex.failure().empty())
        fail(kErrFailed, m_mutex.failure());
    else
        fail(kErrFailed, "cannot lock [" + m_mutex.name() + "]: " + strerror(errno));
    return m_errorCode;
}

// m_mutex's result is returned directly; m_errorCode is not touched.
int CNamedMutex::unlock() { return m_mutex.unlock(); }
