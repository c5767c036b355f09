#pragma once
// Access for the user this program runs for alone, for what the elevated program creates in
// that user's folders.
#include <windows.h>

#include <memory>

#include <tl/expected.hpp>

namespace velmorant::platform::win {

// A protected security descriptor: full access for the process's user, nothing for anyone
// else, nothing inherited from the parent folder; inherited in turn by what is made inside a
// folder created with it.
class UserOnlySecurity {
public:
    // The descriptor, or the system's error code.
    static tl::expected<UserOnlySecurity, DWORD> make();

    // For CreateFileW and CreateDirectoryW; valid while this object lives.
    SECURITY_ATTRIBUTES* attributes() { return &sa_; }

private:
    struct Free {
        void operator()(void* sd) const { LocalFree(sd); }
    };
    std::unique_ptr<void, Free> sd_;
    SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace velmorant::platform::win
