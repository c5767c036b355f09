#pragma once
// Starting the tunnel daemon and owning its process: on Linux it is forked from one thread that
// lasts as long as the program (daemon_start_linux.cpp), on Windows created hidden in a job that
// ends it with the program (daemon_start_win.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel::os {

enum class ProcessState { Running, Ended, Unknown };

// A started process: its handles are owned here and closed when dropped; dropping does not
// stop the process.
class Process {
public:
    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    // Asks without waiting; Unknown when the question itself failed. `exit_code` is set when Ended.
    ProcessState poll(std::uint32_t* exit_code = nullptr);
    // Asks the system to end the process with `code`; the outcome is not reported.
    void terminate(std::uint32_t code);
    // Waits at most `limit` for the process to end; true when it has ended.
    bool wait(std::chrono::milliseconds limit);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts `program` with the one argument `arg`, hidden, with the program's environment plus
// LOG_LEVEL=verbose, standard input from the null device, standard output into `out` and
// standard error into `err`, and no other handle or descriptor of this process. On Linux the
// environment also holds WG_PROCESS_FOREGROUND=1, which keeps the daemon in the foreground as
// this process's child instead of forking itself into the background. The process is tied to
// this one: it is ended by the system when this process ends, however it ends (on Windows a job
// that kills on close, held by this process alone; on Linux the parent-death signal, sent from a
// thread that lasts as long as the process, in the calling thread's network namespace). Ending
// the calling thread does not end it.
tl::expected<Process, OsError> start_daemon(const std::filesystem::path& program, const std::string& arg, File& out,
                                            File& err);

}  // namespace velmorant::tunnel::os
