/*
 * Sets up system conditions that tests need, such as mounts, a memory limit, a kernel setting or
 * another user, and takes them down again. Mounts, the memory cgroup and the kernel setting are
 * undone by destructors, so each object has to outlive the work that relies on it. Where root or a
 * tool is lacking, these objects mostly come out empty instead of throwing, and the caller is
 * expected to check before going on. The free functions list directories, and start, watch and
 * reap child processes; a pid from start() goes to filesOpenIn() while it runs and to waitFor() at
 * the end.
 */
#include "system_support.h"

#include "run_program.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX spawn needs it

namespace testing_support {

namespace fs = std::filesystem;

struct stat statusOf(const fs::path& path, bool followLinks)
{
    struct stat status {};
    const int result = followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    if (result != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return status;
}

// Two listings compare equal when names, modes and sizes agree; contents and times are not looked
// at. A 5-byte file a/b with mode 0100644 gives "a/b 33188 5", the mode being in decimal. Links
// are described themselves, not their targets.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const struct stat status = statusOf(entry.path(), false);
        names.insert(fs::relative(entry.path(), dir).string() + " " +
                     std::to_string(status.st_mode) + " " + std::to_string(status.st_size));
    }
    return names;
}

Mount Mount::tmpfs(const fs::path& where, const std::string& size)
{
    fs::create_directories(where);
    const std::string options = "size=" + size + ",mode=0755";
    // The root check comes first, so without root no mount is tried and the caller gets a Mount
    // with an empty path.
    if (geteuid() != 0 || mount("orepack-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return Mount({});
    }
    return Mount(where);
}

Mount Mount::bindfs(const fs::path& backing, const fs::path& where,
                    const std::vector<std::string>& options)
{
    fs::create_directories(backing);
    fs::create_directories(where);
    // Zero timeouts keep the kernel from caching attributes and names, so a change made directly
    // in the backing directory shows through the mount at once.
    std::vector<std::string> command = {"bindfs", "-o", "attr_timeout=0,entry_timeout=0"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {backing.string(), where.string()});
    if (geteuid() != 0 || run(command).status != 0) {
        return Mount({});
    }
    return Mount(where);
}

// Unlike the other factories, this creates nothing: both paths must exist already.
Mount Mount::bind(const fs::path& what, const fs::path& where)
{
    if (geteuid() != 0 || mount(what.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Mount({});
    }
    return Mount(where);
}

Mount Mount::overlay(const fs::path& lower, const fs::path& upper, const fs::path& where)
{
    // Overlayfs wants its work directory on the same file system as the upper one, hence two
    // siblings under one parent.
    const fs::path changes = upper / "changes";
    const fs::path work = upper / "work";
    fs::create_directories(changes);
    fs::create_directories(work);
    fs::create_directories(where);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + changes.string() +
                                ",workdir=" + work.string();
    if (geteuid() != 0 ||
        mount("orepack-test", where.c_str(), "overlay", 0, options.c_str()) != 0) {
        return Mount({});
    }
    return Mount(where);
}

// Formats a file of the given size and mounts it through a loop device. Any type other than exfat,
// xfs and ext4 is formatted as btrfs, yet the type string itself is still passed to mount.
Mount Mount::image(const std::string& type, const fs::path& image, const fs::path& where,
                   const std::string& size)
{
    fs::create_directories(where);
    // ext4 keeps a fifth of its blocks for the superuser, so that what a
    // process may take and what is free differ widely.
    const std::vector<std::string> make =
        type == "exfat"  ? std::vector<std::string>{"mkfs.exfat"}
        : type == "xfs"  ? std::vector<std::string>{"mkfs.xfs", "-q", "-m", "reflink=1"}
        : type == "ext4" ? std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-m", "20"}
                         : std::vector<std::string>{"mkfs.btrfs", "-q"};
    std::vector<std::string> makeImage = make;
    makeImage.push_back(image.string());
    if (geteuid() != 0 || run({"truncate", "-s", size, image.string()}).status != 0 ||
        run(makeImage).status != 0) {
        return Mount({});
    }
    if (type != "exfat") {
        // A loop device set up by mount goes when the file system is unmounted.
        const bool mounted =
            run({"mount", "-o", "loop", "-t", type, image.string(), where.string()}).status == 0;
        return Mount(mounted ? where : fs::path());
    }
    const RunResult loop = run({"losetup", "--find", "--show", image.string()});
    // losetup prints the device and a newline, so "/dev/loop0\n" becomes "/dev/loop0". Without a
    // newline, find gives npos and the whole output is kept.
    std::string device = loop.out.substr(0, loop.out.find('\n'));
    if (loop.status != 0 || device.empty()) {
        return Mount({});
    }
    const bool mounted = run({"mount.exfat-fuse", device, where.string()}).status == 0;
    // Detached now, the device goes once FUSE lets it go at the unmount.
    run({"losetup", "--detach", device});
    // The detach above runs whether or not the mount succeeded, so a failed mount does not keep
    // the loop device.
    return Mount(mounted ? where : fs::path());
}

// Emptying the source's path leaves a single object responsible for the unmount.
Mount::Mount(Mount&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Mount::~Mount()
{
    if (mounted()) {
        // A lazy unmount takes the tree out of sight at once, even if a process still has files
        // open there.
        umount2(path_.c_str(), MNT_DETACH);
    }
}

MemoryCgroup::MemoryCgroup(std::uint64_t limit)
{
    const std::string name = "orepack-test-" + std::to_string(getpid());
    // Version 1 of the cgroup interface is tried first, as its memory controller has its own
    // hierarchy and another name for the limit file.
    if (fs::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
        path_ = fs::path("/sys/fs/cgroup/memory") / name;
        limitFile_ = "memory.limit_in_bytes";
    } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
        path_ = fs::path("/sys/fs/cgroup") / name;
        limitFile_ = "memory.max";
    } else {
        return;
    }
    std::error_code error;
    // create_directory also returns false if the directory exists already. Clearing the path then
    // keeps this object from removing a group it did not make.
    if (!fs::create_directory(path_, error)) {
        path_.clear();
        return;
    }
    std::ofstream(path_ / limitFile_) << limit;
    // The kernel supplies the control files; if this one is absent, the memory controller is not
    // enabled for the group and no limit can hold.
    if (!fs::exists(path_ / limitFile_)) {
        remove();
    }
}

MemoryCgroup::~MemoryCgroup()
{
    remove();
}

std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string>& command) const
{
    // The shell receives the cgroup.procs path as $0 and the command as "$@". It enters the group
    // first, and exec keeps the pid, so the command is under the limit from its first instruction.
    std::vector<std::string> wrapped = {"sh", "-c", R"(echo $$ > "$0" && exec "$@")",
                                        (path_ / "cgroup.procs").string()};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

void MemoryCgroup::remove()
{
    if (!path_.empty()) {
        // The kernel refuses to remove a cgroup that still has processes, so they must have been
        // reaped before this.
        rmdir(path_.c_str());
        path_.clear();
    }
}

namespace {

std::string firstLineOf(const fs::path& file)
{
    std::ifstream stream(file);
    std::string line;
    std::getline(stream, line);
    return line;
}

bool writeLine(const fs::path& file, const std::string& line)
{
    std::ofstream stream(file);
    stream << line << '\n';
    // The buffered text may reach the kernel only on close, so a rejected value shows in the
    // stream state only afterwards.
    stream.close();
    return stream.good();
}

} // namespace

KernelSetting::KernelSetting(fs::path file, const std::string& value)
    : file_(std::move(file)), previous_(firstLineOf(file_))
{
    // Reading back catches a value the kernel took but changed, so the value must be spelled as
    // the kernel prints it. An empty previous_ marks the setting as not in force and leaves the
    // destructor nothing to restore.
    if (previous_.empty() || !writeLine(file_, value) || firstLineOf(file_) != value) {
        writeLine(file_, previous_);
        previous_.clear();
    }
}

KernelSetting::~KernelSetting()
{
    if (!previous_.empty()) {
        writeLine(file_, previous_);
    }
}

bool canSwitchUser()
{
    return geteuid() == 0 && run({"setpriv", "--reuid=65534", "true"}).status == 0;
}

std::vector<std::string> asNobody()
{
    // Clearing the supplementary groups matters because root's groups would otherwise stay with
    // the process and could grant it access.
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

OtherUsersScratch::OtherUsersScratch() : dir_("/var/tmp"), program_(OREPACK_BINARY)
{
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    if (!canSwitchUser()) {
        unavailable_ = "needs root and setpriv to run as another user";
        return;
    }
    // The lambda reads program_ at each call, so the second call below tests the copy.
    const auto runs = [this] { return run(orepack({})).status == 255; }; // the usage line
    if (runs()) {
        return;
    }
#ifdef OREPACK_EMULATED
    unavailable_ = "user 65534 cannot reach the build, and the emulator's wrapper names it";
#else
    const fs::path copy = dir_ / "orepack";
    fs::copy_file(program_, copy);
    program_ = copy.string();
    if (!runs()) {
        unavailable_ = "user 65534 cannot run the program, even copied to " + copy.string();
    }
#endif
}

std::vector<std::string> OtherUsersScratch::orepack(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> command = asNobody();
    command.push_back(program_);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The child's standard output is discarded and its standard error is inherited. The command must
// not be empty, and the caller has to reap the pid with waitFor().
pid_t start(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        // The pointers borrow from the command's strings, which outlive the spawn call.
        argv.push_back(const_cast<char*>(argument.c_str())); // NOLINT(*-const-cast)
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + command.front());
    }
    return pid;
}

std::vector<std::string> filesOpenIn(pid_t pid, const fs::path& dir)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the directory was read gives an empty target, which the prefix
        // test drops.
        std::string target = fs::read_symlink(entry.path(), error).string();
        // The added slash keeps /a/bc from counting as inside /a/b. The kernel reports resolved
        // paths, so dir must be absolute and free of links.
        if (target.starts_with(dir.string() + "/")) {
            files.push_back(std::move(target));
        }
    }
    return files;
}

int waitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace testing_support
