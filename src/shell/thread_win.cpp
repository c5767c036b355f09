/*
 * Creates a Win32 thread that runs `fn` and waits for it to end, so the address of `fn` stays
 * valid for the thread.
 */
#include <windows.h>

#include "shell/thread.hpp"

namespace velmorant::shell {

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    // With this flag the size reserves the stack instead of committing it.
    HANDLE t = CreateThread(
        nullptr, stack_bytes,
        [](LPVOID p) -> DWORD {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        },
        &fn, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) return false;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return true;
}

}  // namespace velmorant::shell
