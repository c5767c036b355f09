/*
 * Records the test System's calls and forwards to the real System where asked. Each recorded call
 * is appended under one mutex. The accessors return copies taken under it, so a test can read them
 * while updater threads still run. Two helpers write test files: one directly, one through
 * System::create_file as the updater does.
 */
#include "updater/recording_system.hpp"

#include <fstream>

namespace velmorant::testing {

namespace fs = std::filesystem;

tl::expected<updater::PrivateDir, std::string> RecordingSystem::make_private_dir() {
    // Only folders the real System made are recorded.
    auto d = System::make_private_dir();
    if (d) {
        std::lock_guard lock(m_);
        dirs_.push_back(d->path);
    }
    return d;
}

tl::expected<void, std::string> RecordingSystem::start_installer(const updater::InstallerCommand& cmd,
                                                                const updater::PrivateDir& dir,
                                                                const updater::Lock& installer) {
    // on_start runs before the start is recorded and outside the mutex.
    if (on_start) on_start(cmd);
    {
        std::lock_guard lock(m_);
        starts_.push_back(cmd);
    }
    if (start_error) return tl::unexpected(*start_error);
    // Without real_start or start_error, nothing is launched and the start succeeds.
    if (real_start) return System::start_installer(cmd, dir, installer);
    return {};
}

// No process ends; the code is only kept.
void RecordingSystem::exit_process(int code) {
    std::lock_guard lock(m_);
    exits_.push_back(code);
}

std::vector<fs::path> RecordingSystem::dirs() const {
    std::lock_guard lock(m_);
    return dirs_;
}
std::vector<updater::InstallerCommand> RecordingSystem::starts() const {
    std::lock_guard lock(m_);
    return starts_;
}
std::vector<int> RecordingSystem::exits() const {
    std::lock_guard lock(m_);
    return exits_;
}

bool write_test_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

tl::expected<void, std::string> put_file(updater::System& sys, const updater::PrivateDir& dir,
                                         const fs::path& relative, std::string_view bytes) {
    auto file = sys.create_file(dir, relative);
    if (!file) return tl::unexpected(file.error());
    // finish runs only after every byte is written.
    if (auto w = file->write(bytes); !w) return w;
    return file->finish();
}

}  // namespace velmorant::testing
