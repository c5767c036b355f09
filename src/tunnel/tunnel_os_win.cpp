// The Windows calls of the tunnel manager: the daemon's named pipe, its log, the two privileges,
// netsh from the system folder and the IP Helper route functions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/security_win.hpp"
#include "platform/system_folder_win.hpp"
#include "platform/win_text.hpp"
#include "platform/platform.hpp"
#include "tunnel/config.hpp"
#include "tunnel/os_win.hpp"
#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"

namespace velmorant::tunnel::os {
namespace {

using platform::win::to_wide;

using platform::win::Handle;

std::mutex location_m;
std::string location(UAPI_PIPE_PREFIX);

// An event that is set once `stop` is requested, to wait on beside the handle waited for.
class StopEvent {
public:
    explicit StopEvent(std::stop_token stop)
        : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          on_stop_(std::move(stop), [h = event_.h] {
              if (h) SetEvent(h);
          }) {}
    HANDLE get() const { return event_.h; }

private:
    Handle event_;
    // Declared last: it is unregistered, and a call under way finished, before the event closes.
    std::stop_callback<std::function<void()>> on_stop_;
};

// Waits at most `limit` for `h`: 0 when it is signalled, 1 when the stop came first, else
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD wait_or_stop(HANDLE h, const StopEvent* stop, DWORD limit) {
    HANDLE both[2] = {h, stop ? stop->get() : nullptr};
    const DWORD r = WaitForMultipleObjects(both[1] ? 2 : 1, both, FALSE, limit);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return r - WAIT_OBJECT_0;
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

}  // namespace

OsError last_error() { return error_of(GetLastError()); }

OsError cancelled_error() { return error_of(ERROR_OPERATION_ABORTED); }

// ---- control endpoint

struct Pipe::Impl {
    Handle h;      // opened for overlapped I/O, so that every wait can be bounded
    Handle event;  // signalled when the current read or write completes
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::unique_ptr<StopEvent> stop;

    // Finishes one overlapped operation that `started` began, waiting at most until the
    // deadline or the stop; then the operation is cancelled and waited for, so that `ov` and
    // its buffer are no longer in use, and the result is ERROR_TIMEOUT or ERROR_OPERATION_ABORTED.
    tl::expected<DWORD, DWORD> finish(BOOL started, OVERLAPPED& ov) {
        if (!started) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) return tl::unexpected(e);
        }
        DWORD limit = INFINITE;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            limit = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
        }
        DWORD n = 0;
        if (const DWORD waited = wait_or_stop(ov.hEvent, stop.get(), limit); waited != 0) {
            CancelIoEx(h.h, &ov);
            // It may have completed meanwhile; then its result counts.
            if (GetOverlappedResult(h.h, &ov, &n, TRUE)) return n;
            return tl::unexpected(static_cast<DWORD>(waited == 1 ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT));
        }
        if (!GetOverlappedResult(h.h, &ov, &n, FALSE)) return tl::unexpected(GetLastError());
        return n;
    }
    OVERLAPPED overlapped() {
        OVERLAPPED ov{};
        ov.hEvent = event.h;
        ResetEvent(event.h);
        return ov;
    }
};
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

void Pipe::set_deadline(std::chrono::steady_clock::time_point deadline) { impl_->deadline = deadline; }

void Pipe::set_stop(std::stop_token stop) { impl_->stop = std::make_unique<StopEvent>(std::move(stop)); }

tl::expected<void, OsError> Pipe::write_all(std::string_view data) {
    while (!data.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        OVERLAPPED ov = impl_->overlapped();
        auto n = impl_->finish(WriteFile(impl_->h.h, data.data(), want, nullptr, &ov), ov);
        if (!n) return tl::unexpected(error_of(n.error()));
        if (*n == 0) return tl::unexpected(OsError{0, "failed to write whole buffer"});
        data.remove_prefix(*n);
    }
    return {};
}

tl::expected<std::size_t, OsError> Pipe::read(char* buf, std::size_t len) {
    OVERLAPPED ov = impl_->overlapped();
    auto n = impl_->finish(ReadFile(impl_->h.h, buf, static_cast<DWORD>(len), nullptr, &ov), ov);
    if (!n) {
        if (n.error() == ERROR_BROKEN_PIPE || n.error() == ERROR_NO_DATA) return 0;
        return tl::unexpected(error_of(n.error()));
    }
    return *n;
}

void set_control_location(std::string where) {
    std::lock_guard lock(location_m);
    location = std::move(where);
}

std::string control_path(std::string_view name) {
    std::lock_guard lock(location_m);
    return location + std::string(name);
}

std::optional<ControlFile> note_control_file(std::string_view) { return std::nullopt; }

void remove_control_file(const ControlFile&) {}

tl::expected<Pipe, OsError> open_control(std::string_view name) {
    const std::string path = control_path(name);
    const auto wide = to_wide(path);
    if (!wide) return tl::unexpected(error_of(ERROR_INVALID_NAME));
    Handle h(CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!h.ok()) return tl::unexpected(last_error());
    auto impl = std::make_unique<Pipe::Impl>();
    impl->h = std::move(h);
    impl->event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->event.ok()) return tl::unexpected(last_error());
    return Pipe(std::move(impl));
}

bool is_busy(const OsError& e) { return e.code == ERROR_PIPE_BUSY; }

// ---- files

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

tl::expected<File, OsError> create_log(const fs::path& path) {
    auto security = platform::win::AdminWriteSecurity::make();
    if (!security) return tl::unexpected(error_of(security.error()));
    // The data folder belongs to the user and this program runs elevated: a junction or link put
    // in place of the folder would send the create anywhere. The folder is opened as itself,
    // refused when it is a reparse point, and held without delete or write sharing, so that it
    // can be neither renamed nor turned into one while the log is made.
    // (An open for the attributes alone would take no part in sharing.)
    const Handle folder(CreateFileW(path.parent_path().wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.ok()) return tl::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder.h, &info)) return tl::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return tl::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return tl::unexpected(error_of(ERROR_DIRECTORY));
    // Likewise a link planted at the log's own name is opened as itself and refused, as is a
    // second name of another file (a hard link), before anything is emptied. Without write
    // sharing the open fails while anyone else can still write to the file, and an existing log
    // gets the access rules of a new one, so that only the elevated side writes to it.
    Handle h(CreateFileW(path.wstring().c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.ok()) return tl::unexpected(last_error());
    if (!GetFileInformationByHandle(h.h, &info)) return tl::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return tl::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    if (info.nNumberOfLinks != 1) return tl::unexpected(error_of(ERROR_TOO_MANY_LINKS));
    if (auto applied = security->apply(h.h); !applied) return tl::unexpected(error_of(applied.error()));
    if (!SetEndOfFile(h.h)) return tl::unexpected(last_error());
    auto impl = std::make_unique<File::Impl>();
    impl->h = std::move(h);
    return File(std::move(impl));
}

tl::expected<File, OsError> duplicate(File& f) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), f.impl().h.h, GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return tl::unexpected(last_error());
    auto impl = std::make_unique<File::Impl>();
    impl->h = Handle(dup);
    return File(std::move(impl));
}

bool is_in_use(const OsError& e) { return e.code == ERROR_SHARING_VIOLATION || e.code == ERROR_LOCK_VIOLATION; }

std::string daemon_file_name() { return "amneziawg-go.exe"; }


void copy_file(const fs::path& from, const fs::path& to) {
    CopyFileExW(from.wstring().c_str(), to.wstring().c_str(), nullptr, nullptr, nullptr, 0);
}

void enable_privileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
    for (const wchar_t* name : {L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
        LUID luid;
        if (!LookupPrivilegeValueW(nullptr, name, &luid)) continue;
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Luid = luid;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
    CloseHandle(token);
}

fs::path netsh_path(const fs::path&) {
    // By its full path: the program runs elevated, so the search path must not choose it.
    return fs::path(platform::win::system_folder().value_or(L"C:\\Windows\\System32")) / L"netsh.exe";
}

tl::expected<ProgramRun, OsError> run_program(const fs::path& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit, std::stop_token stop) {
    const StopEvent stopped(std::move(stop));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r1, w1, r2, w2;
    if (!CreatePipe(&r1, &w1, &sa, 0)) return tl::unexpected(last_error());
    Handle out_r(r1), out_w(w1);
    if (!CreatePipe(&r2, &w2, &sa, 0)) return tl::unexpected(last_error());
    Handle err_r(r2), err_w(w2);
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
    Handle in = null_input();
    if (!in.ok()) return tl::unexpected(last_error());
    auto pi = create_process(program, args, in.h, out_w.h, err_w.h, nullptr);
    if (!pi) return tl::unexpected(pi.error());
    Handle process(pi->hProcess), thread(pi->hThread);
    out_w.reset();
    err_w.reset();

    // Both pipes are drained at once so that neither can fill up and stall the child.
    const auto drain = [](HANDLE h, std::string* into, std::optional<OsError>* error) {
        char buf[4096];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
                const DWORD e = GetLastError();
                if (e != ERROR_BROKEN_PIPE) *error = error_of(e);
                return;
            }
            if (n == 0) return;
            if (into) into->append(buf, n);
        }
    };
    ProgramRun run;
    std::optional<OsError> out_error, err_error;
    std::thread out_reader(drain, out_r.h, &run.out, &out_error), err_reader(drain, err_r.h, nullptr, &err_error);
    // Only the child holds the pipes' other ends (it inherits nothing else, and no other child
    // inherits them), so the readers end once it has ended, or been ended at the time limit.
    const DWORD ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1));
    const DWORD waited = wait_or_stop(process.h, &stopped, ms);
    if (waited != 0) {
        const OsError why = waited == 1              ? cancelled_error()
                            : waited == WAIT_TIMEOUT ? error_of(ERROR_TIMEOUT)
                                                     : last_error();
        TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, 5000);
        out_reader.join();
        err_reader.join();
        return tl::unexpected(why);
    }
    out_reader.join();
    err_reader.join();
    if (out_error) return tl::unexpected(*out_error);
    if (err_error) return tl::unexpected(*err_error);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return tl::unexpected(last_error());
    run.exit_code = code;
    return run;
}

// ---- routes

struct RouteRow::Impl {
    MIB_IPFORWARD_ROW2 row;
};
RouteRow::RouteRow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouteRow::RouteRow(RouteRow&&) noexcept = default;
RouteRow& RouteRow::operator=(RouteRow&&) noexcept = default;
RouteRow::~RouteRow() = default;

namespace {

SOCKADDR_INET to_sockaddr(const IpAddr& a) {
    SOCKADDR_INET s;
    std::memset(&s, 0, sizeof s);
    if (const auto* v4 = std::get_if<Ipv4>(&a)) {
        s.Ipv4.sin_family = AF_INET;
        std::memcpy(&s.Ipv4.sin_addr, v4->b.data(), 4);
    } else {
        s.Ipv6.sin6_family = AF_INET6;
        std::memcpy(&s.Ipv6.sin6_addr, std::get<Ipv6>(a).b.data(), 16);
    }
    return s;
}

IpAddr from_sockaddr(const SOCKADDR_INET& s) {
    if (s.si_family == AF_INET6) {
        Ipv6 v6;
        std::memcpy(v6.b.data(), &s.Ipv6.sin6_addr, 16);
        return v6;
    }
    Ipv4 v4;
    std::memcpy(v4.b.data(), &s.Ipv4.sin_addr, 4);
    return v4;
}

}  // namespace

RouteAdd create_route(InterfaceId ifc, const IpAddr& dest, std::uint8_t prefix, const IpAddr& next_hop) {
    auto impl = std::make_unique<RouteRow::Impl>();
    MIB_IPFORWARD_ROW2& row = impl->row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = ifc.value;
    row.DestinationPrefix.Prefix = to_sockaddr(dest);
    row.DestinationPrefix.PrefixLength = prefix;
    row.NextHop = to_sockaddr(next_hop);
    row.Metric = 0;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    const DWORD code = CreateIpForwardEntry2(&row);
    return RouteAdd{static_cast<std::uint32_t>(code), RouteRow(std::move(impl))};
}

void delete_route(RouteRow& row) { DeleteIpForwardEntry2(&row.impl().row); }

std::string route_bytes(RouteRow& row) {
    return std::string(reinterpret_cast<const char*>(&row.impl().row), sizeof(MIB_IPFORWARD_ROW2));
}

std::optional<RouteRow> route_from_bytes(std::string_view bytes) {
    auto impl = std::make_unique<RouteRow::Impl>();
    if (bytes.size() != sizeof impl->row) return std::nullopt;
    std::memcpy(&impl->row, bytes.data(), sizeof impl->row);
    const ADDRESS_FAMILY family = impl->row.DestinationPrefix.Prefix.si_family;
    // Only a host route as the program adds them; the system deletes a row by its destination,
    // interface and next hop, whoever made the route.
    if ((family != AF_INET && family != AF_INET6) ||
        impl->row.DestinationPrefix.PrefixLength != (family == AF_INET ? 32 : 128) ||
        impl->row.Protocol != static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT))
        return std::nullopt;
    return RouteRow(std::move(impl));
}

tl::expected<BestRoute, std::uint32_t> best_route(const Ipv4& dest) {
    const SOCKADDR_INET to = to_sockaddr(dest);
    MIB_IPFORWARD_ROW2 best;
    SOCKADDR_INET source;
    const DWORD code = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &best, &source);
    if (code != NO_ERROR) return tl::unexpected(static_cast<std::uint32_t>(code));
    return BestRoute{InterfaceId{best.InterfaceLuid.Value}, from_sockaddr(best.NextHop)};
}

std::optional<InterfaceId> interface_by_name(std::string_view name) {
    const auto wide = to_wide(name);
    if (!wide) return std::nullopt;
    NET_LUID luid;
    if (ConvertInterfaceAliasToLuid(wide->c_str(), &luid) != NO_ERROR) return std::nullopt;
    return InterfaceId{luid.Value};
}

}  // namespace velmorant::tunnel::os

namespace velmorant::tunnel {

Resolver system_resolver() {
    return [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)started;
        const auto wide = platform::win::to_wide(host);
        if (!wide) return tl::unexpected(std::string("bad host name"));
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ADDRINFOW* res = nullptr;
        const int rc = GetAddrInfoW(wide->c_str(), nullptr, &hints, &res);
        if (rc != 0) return tl::unexpected(os::error_of(static_cast<DWORD>(rc)).text);
        std::vector<SocketAddr> out;
        for (ADDRINFOW* a = res; a; a = a->ai_next) {
            if (a->ai_family == AF_INET) {
                Ipv4 ip;
                std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
                out.push_back({ip, port});
            } else if (a->ai_family == AF_INET6) {
                Ipv6 ip;
                std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
                out.push_back({ip, port});
            }
        }
        FreeAddrInfoW(res);
        return out;
    };
}

}  // namespace velmorant::tunnel
