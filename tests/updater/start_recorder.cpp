// A program that notes how it was started, for the tests of the installer start: its working
// folder and its command line, one a line in UTF-8, into "<its own path>.started". A window
// program, so that starting it makes no console.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    wchar_t self[MAX_PATH], folder[MAX_PATH];
    const DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const DWORD folder_length = GetCurrentDirectoryW(MAX_PATH, folder);
    if (self_length == 0 || self_length >= MAX_PATH || folder_length == 0 || folder_length >= MAX_PATH) return 1;
    const std::string note = utf8(folder) + "\n" + utf8(GetCommandLineW()) + "\n";
    // Written beside the name and then renamed, so that a reader finds it whole or not at all.
    const std::wstring done = std::wstring(self) + L".started", partial = done + L".partial";
    HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    CloseHandle(h);
    if (!ok || written != note.size() || !MoveFileExW(partial.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
    return 0;
}
