#pragma once
// Access rules for what the elevated program creates in the user's folders.
#include <windows.h>

#include <memory>

#include <tl/expected.hpp>

namespace velmorant::platform::win {

// A protected security descriptor for what the elevated program makes in the user's folders:
// full control for the system and the Administrators, reading (and listing a folder) for the
// user this program runs for and for whoever owns it, nothing inherited from the parent folder.
// The same user's programs that are not elevated can therefore read, but not change, replace
// or remove what is made with it, nor rewrite its access list. Folders created with it hand
// these rules on to everything made inside them.
class AdminWriteSecurity {
public:
    // Who owns what is made with the descriptor: whoever the system makes the owner (the
    // token's default owner), or the Administrators group, which an elevated program may name.
    enum class Owner { Default, Administrators };

    // The descriptor, or the system's error code.
    static tl::expected<AdminWriteSecurity, DWORD> make(Owner owner = Owner::Default);

    // For CreateFileW and CreateDirectoryW; valid while this object lives.
    SECURITY_ATTRIBUTES* attributes() { return &sa_; }

    // Puts this descriptor's access list on the file or folder `h`, which was opened with
    // WRITE_DAC: a file that was already there is given the same rules as a new one. The
    // system's error code on failure.
    tl::expected<void, DWORD> apply(HANDLE h) const;

private:
    struct Free {
        void operator()(void* sd) const { LocalFree(sd); }
    };
    std::unique_ptr<void, Free> sd_;
    SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace velmorant::platform::win
