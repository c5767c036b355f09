#pragma once
// What the Linux stand-ins of the tunnel manager share: an open file, the error of an errno, a
// program's exec form and a child's exit code. Linux only.

#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd_linux.hpp"
#include "platform/platform.hpp"
#include "tunnel/tunnel_os.hpp"

extern char** environ;

namespace velmorant::tunnel::os {

struct File::Impl {
    platform::Fd fd;
};

inline OsError error_of(int code) {
    const auto c = static_cast<std::uint32_t>(code);
    return OsError{c, platform::os_error_text(c)};
}

// The exit code of a child's wait status; 128 plus the signal for one that a signal ended.
inline std::uint32_t code_of(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

// A program's path, argument list and environment in the form exec takes them. The environment
// is this process's, with each "NAME=value" of `set` added or replacing a variable of that name.
struct ExecArgs {
    std::string prog;
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;

    ExecArgs(const std::filesystem::path& program, std::vector<std::string> arguments,
             const std::vector<std::string>& set = {})
        : prog(program.string()), args(std::move(arguments)) {
        argv.push_back(prog.data());
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto replaced = [&set](const char* var) {
            for (const std::string& s : set)
                if (std::strncmp(var, s.c_str(), s.find('=') + 1) == 0) return true;
            return false;
        };
        for (char** e = environ; e && *e; ++e)
            if (!replaced(*e)) env.emplace_back(*e);
        env.insert(env.end(), set.begin(), set.end());
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

}  // namespace velmorant::tunnel::os
