#pragma once
// A System for the updater's tests of both builds.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/support.hpp"
#include "updater/system.hpp"

namespace velmorant::testing {

// A folder that outlives the System built after it.
struct StagingBase {
    TempDir base;
};

// The operating system for folders and files, but the installer start and the exit are recorded.
// Updates are staged under a folder of its own in place of the machine's, removed once the
// System has let go of it.
class RecordingSystem : private StagingBase, public updater::System {
public:
    RecordingSystem() {
        program_dir = base.path();
        old_staging_dir = base.path();
    }

    tl::expected<updater::PrivateDir, std::string> make_private_dir() override;
    tl::expected<void, std::string> start_installer(const updater::InstallerCommand& cmd,
                                                    const updater::PrivateDir& dir,
                                                    const updater::Lock& installer) override;
    tl::expected<std::string, std::string> msiexec_path() override {
        if (real_start) return System::msiexec_path();
        if (!msiexec) return tl::unexpected(std::string("no msiexec here"));
        return *msiexec;
    }
    void exit_process(int code) override;

    // The installer is started as the system starts it, by the system's own msiexec for an MSI
    // package; the start is still recorded.
    bool real_start = false;

    std::optional<std::string> msiexec = "C:\\Windows\\System32\\msiexec.exe";  // nullopt: msiexec_path fails
    std::optional<std::string> start_error;  // start_installer fails with this text
    // Runs in start_installer, where the installer would be started, before start_error applies.
    std::function<void(const updater::InstallerCommand&)> on_start;

    std::vector<std::filesystem::path> dirs() const;
    std::vector<updater::InstallerCommand> starts() const;
    std::vector<int> exits() const;

private:
    mutable std::mutex m_;
    std::vector<std::filesystem::path> dirs_;
    std::vector<updater::InstallerCommand> starts_;
    std::vector<int> exits_;
};

// Writes `bytes` to the file `path`, made or emptied, without the System: a file the test puts
// somewhere. False when it cannot be written.
bool write_test_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to the new file `relative` of `dir` through `sys`, as the updater writes a file.
tl::expected<void, std::string> put_file(updater::System& sys, const updater::PrivateDir& dir,
                                         const std::filesystem::path& relative, std::string_view bytes);

}  // namespace velmorant::testing
