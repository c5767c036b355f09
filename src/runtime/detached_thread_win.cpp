/*
 * Starts detached threads directly through CreateThread, passing the body to the new thread on the
 * heap so that the thread frees it after running it.
 */
#include <windows.h>

#include <memory>

#include "runtime/detached_thread.hpp"

namespace velmorant::runtime::detail {

bool start_detached_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
            return 0;
        },
        owned.get(), 0, nullptr);
    // On failure `owned` still holds the body, so it is destroyed here without having run.
    if (!t) return false;
    owned.release();  // the thread owns it now
    CloseHandle(t);
    return true;
}

}  // namespace velmorant::runtime::detail
