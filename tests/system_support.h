#pragma once

// What tests of the program on Linux need of the system: file systems,
// memory cgroups and processes of the test's own, each undone afterwards.

#include "run_program.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct stat statusOf(const std::filesystem::path& path, bool followLinks = true);

// Every name under `dir`, with the kind of file and its size, so that a
// leftover or a changed file shows.
std::set<std::string> listing(const std::filesystem::path& dir);

// A file system mounted by the test at `where` (made if missing), unmounted
// again afterwards: a tmpfs of `size` (as mount's size= option), or bindfs
// over `backing`, a FUSE file system with no unnamed files, its caches off
// so that every link of a file shows its size at once. Mounting needs root.
class Mount {
public:
    static Mount tmpfs(const std::filesystem::path& where, const std::string& size);
    static Mount bindfs(const std::filesystem::path& backing, const std::filesystem::path& where,
                        const std::vector<std::string>& options = {});
    // An overlay of the folder `lower` with its changes kept under `upper`,
    // as a container's root is.
    static Mount overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                         const std::filesystem::path& where);
    // `what`, a file or a folder, mounted over `where` (which must exist).
    static Mount bind(const std::filesystem::path& what, const std::filesystem::path& where);
    // A file system of `type` ("exfat", "xfs" with reflinks, "btrfs", "ext4"
    // with a fifth of it kept for the superuser) made
    // on an image file of `size` at `image`, mounted at `where` over a loop
    // device that goes with the mount. exFAT goes through exfat-fuse, as the
    // kernel may have no driver for it.
    static Mount image(const std::string& type, const std::filesystem::path& image,
                       const std::filesystem::path& where, const std::string& size);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;

    [[nodiscard]] bool mounted() const
    {
        return !path_.empty();
    }

private:
    explicit Mount(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_; // empty when nothing is mounted
};

// A kernel setting under /proc/sys set for the test and put back as it was
// afterwards. `set()` is false where it cannot be written (needs root).
class KernelSetting {
public:
    KernelSetting(std::filesystem::path file, const std::string& value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
    KernelSetting(KernelSetting&&) = delete;
    KernelSetting& operator=(KernelSetting&&) = delete;

    [[nodiscard]] bool set() const
    {
        return !previous_.empty();
    }

private:
    std::filesystem::path file_;
    std::string previous_;
};

// A memory cgroup of the test's own (v1 or v2), removed afterwards.
class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    MemoryCgroup(MemoryCgroup&&) = delete;
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;

    [[nodiscard]] bool made() const
    {
        return !path_.empty();
    }

    // A shell that moves itself into the group, then becomes the command.
    [[nodiscard]] std::vector<std::string> inside(const std::vector<std::string>& command) const;

private:
    void remove();

    std::filesystem::path path_;
    std::string limitFile_;
};

// The prefix that limits the address space of the program it starts to
// `bytes`, with an emulator's own share on top (see runOrepackWithMemoryLimit),
// only where memoryLimitUnavailable() is empty.
std::vector<std::string> addressSpaceLimit(std::uint64_t bytes);

// Whether the test may run commands as the unprivileged user 65534.
bool canSwitchUser();
// The prefix that runs a command as that user.
std::vector<std::string> asNobody();

// For cases that run the program as user 65534: a scratch folder that user
// can enter, under /var/tmp (on disk where /tmp may be memory), since the build, and with it the
// usual scratch folders, may sit under a folder only its owner may enter (a clone in /root or in a
// private home); and the program, copied into it where that user cannot reach the build's.
class OtherUsersScratch {
public:
    OtherUsersScratch();

    [[nodiscard]] const ScratchDir& dir() const
    {
        return dir_;
    }
    // Why the program cannot be run as that user; empty when it can.
    [[nodiscard]] const std::string& unavailable() const
    {
        return unavailable_;
    }
    // The command that runs the program as that user with `arguments`.
    [[nodiscard]] std::vector<std::string> orepack(const std::vector<std::string>& arguments) const;

private:
    ScratchDir dir_;
    std::string program_;
    std::string unavailable_;
};

// Starts a command with standard output to /dev/null, without waiting.
pid_t start(const std::vector<std::string>& command);
// What the files process `pid` holds open in `dir` are, as /proc shows
// them: a path, with " (deleted)" after it once it has no name.
std::vector<std::string> filesOpenIn(pid_t pid, const std::filesystem::path& dir);

// Waits for it to end: its exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid);

} // namespace testing_support
