#pragma once
// What the Windows calls of the tunnel manager share: an open file, the error of a Win32 code,
// the null device and the start of a hidden child process. Windows only.

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/platform.hpp"
#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel::os {

struct File::Impl {
    platform::win::Handle h;
};

inline OsError error_of(DWORD code) { return OsError{code, platform::os_error_text(code)}; }

// The null device, opened for reading as an inheritable handle, to be a child's standard input.
platform::win::Handle null_input();

// Starts `program` with `args`, hidden, with the three standard handles given and no other
// handle of this process inherited; `env` is its environment block (null: this process's).
// With a `job`, the process is in it before it runs its first instruction.
tl::expected<PROCESS_INFORMATION, OsError> create_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, HANDLE in, HANDLE out,
                                                          HANDLE err, std::wstring* env, HANDLE job = nullptr);

}  // namespace velmorant::tunnel::os
