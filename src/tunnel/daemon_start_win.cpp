// The tunnel daemon's start on Windows: CreateProcessW, hidden, with its three standard handles
// alone, in a job that ends it when this process ends.
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/win_text.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/os_win.hpp"
#include "util/command_line.hpp"

namespace velmorant::tunnel::os {

using platform::win::Handle;
using platform::win::to_utf8;
using platform::win::to_wide;

struct Process::Impl {
    Handle process;
    Handle thread;
};
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

ProcessState Process::poll(std::uint32_t* exit_code) {
    const DWORD r = WaitForSingleObject(impl_->process.h, 0);
    if (r == WAIT_TIMEOUT) return ProcessState::Running;
    if (r != WAIT_OBJECT_0) return ProcessState::Unknown;
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process.h, &code)) return ProcessState::Unknown;
    if (exit_code) *exit_code = code;
    return ProcessState::Ended;
}

void Process::terminate(std::uint32_t code) { TerminateProcess(impl_->process.h, code); }

bool Process::wait(std::chrono::milliseconds limit) {
    return WaitForSingleObject(impl_->process.h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

Handle null_input() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

tl::expected<PROCESS_INFORMATION, OsError> create_process(const fs::path& program, const std::vector<std::string>& args,
                                                          HANDLE in, HANDLE out, HANDLE err, std::wstring* env,
                                                          HANDLE job) {
    const auto name = to_utf8(program.wstring());
    if (!name) return tl::unexpected(error_of(ERROR_INVALID_PARAMETER));
    std::vector<std::string> line{*name};
    line.insert(line.end(), args.begin(), args.end());
    auto cmd = to_wide(util::windows_command_line(line));
    if (!cmd) return tl::unexpected(error_of(ERROR_INVALID_PARAMETER));
    // The child inherits its three standard handles and nothing else: another inheritable
    // handle of this process (a pipe of a netsh run going on at the same time) must not stay
    // open in it.
    HANDLE inherited[3] = {in, out, err};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return tl::unexpected(last_error());
    const auto cleanup = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                                         decltype(&DeleteProcThreadAttributeList)>(list, DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return tl::unexpected(last_error());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (env ? CREATE_UNICODE_ENVIRONMENT : 0) |
                        (job ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(program.wstring().c_str(), cmd->data(), nullptr, nullptr, TRUE, flags, env ? env->data() : nullptr,
                        nullptr, &si.StartupInfo, &pi))
        return tl::unexpected(last_error());
    if (job) {
        // Suspended until it is in the job: no instant of it runs untied to this process.
        if (!AssignProcessToJobObject(job, pi.hProcess)) {
            const OsError e = last_error();
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return tl::unexpected(e);
        }
        ResumeThread(pi.hThread);
    }
    return pi;
}

namespace {

// This process's environment with LOG_LEVEL=verbose, as a block for CreateProcessW.
std::wstring daemon_environment() {
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
        const std::wstring var(p);
        if (_wcsnicmp(var.c_str(), L"LOG_LEVEL=", 10) == 0) continue;
        block += var;
        block += L'\0';
    }
    if (env) FreeEnvironmentStringsW(env);
    block += L"LOG_LEVEL=verbose";
    block += L'\0';
    block += L'\0';
    return block;
}

tl::expected<Handle, OsError> inheritable_copy(HANDLE h) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return tl::unexpected(last_error());
    return Handle(dup);
}

// The job that every daemon is put in. It ends its processes when its last handle closes; the
// only handle is this process's own, not inheritable and never closed, so the system closes it
// when this process ends, however it ends. The system's error code when it cannot be made.
tl::expected<HANDLE, DWORD> daemon_job() {
    static const tl::expected<HANDLE, DWORD> job = []() -> tl::expected<HANDLE, DWORD> {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return tl::unexpected(GetLastError());
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            const DWORD e = GetLastError();
            CloseHandle(j);
            return tl::unexpected(e);
        }
        return j;
    }();
    return job;
}

}  // namespace

tl::expected<Process, OsError> start_daemon(const fs::path& program, const std::string& arg, File& out, File& err) {
    Handle in = null_input();
    if (!in.ok()) return tl::unexpected(last_error());
    auto o = inheritable_copy(out.impl().h.h);
    if (!o) return tl::unexpected(o.error());
    auto e = inheritable_copy(err.impl().h.h);
    if (!e) return tl::unexpected(e.error());
    const auto job = daemon_job();
    if (!job) return tl::unexpected(error_of(job.error()));
    std::wstring env = daemon_environment();
    auto pi = create_process(program, {arg}, in.h, o->h, e->h, &env, *job);
    if (!pi) return tl::unexpected(pi.error());
    auto impl = std::make_unique<Process::Impl>();
    impl->process = Handle(pi->hProcess);
    impl->thread = Handle(pi->hThread);
    return Process(std::move(impl));
}

}  // namespace velmorant::tunnel::os
