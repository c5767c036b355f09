#pragma once
// An open Windows handle, shared by the platform layer and the tunnel layer.
#include <windows.h>

#include <utility>

namespace velmorant::platform::win {

// Closed when dropped; neither INVALID_HANDLE_VALUE nor null counts as open.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE v = INVALID_HANDLE_VALUE) : h(v) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (ok()) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    // Closes it now; false when closing reports an error (after writing, a lost write).
    bool close() { return CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE)) != 0; }
};

}  // namespace velmorant::platform::win
