/*
 * Starts commands with posix_spawn, waits for them and returns their exit status and captured
 * output. Memory limits are set by putting prlimit in front of the command. Under an emulator the
 * limit is raised by the emulator's own share, which is measured once by trial runs that go
 * through the same run().
 */
#include "run_program.h"

#include <array>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX spawn needs it

namespace testing_support {

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& base)
{
    // mkdtemp writes the folder's final name over the X's, so the pattern must be a modifiable
    // string.
    std::string pattern = (base / "orepack-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

RunResult run(const std::vector<std::string>& command, const RunOptions& options)
{
    const ScratchDir capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";

    std::array<int, 2> pipeEnds = {-1, -1};
    if (options.readerGone) {
        if (pipe(pipeEnds.data()) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // With the read end closed before the start, the child inherits no reader either, and its
        // writes to the pipe fail.
        close(pipeEnds[0]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.readerGone) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Spawn actions run in the order they are added, so this close comes last; an earlier one
    // would be undone by the opens above.
    if (options.closedDescriptor >= 0) {
        posix_spawn_file_actions_addclose(&actions, options.closedDescriptor);
    }

    std::vector<char*> argv;
    // The pointers refer to the strings in `command`, which outlives the spawn; the extra place is
    // for the terminating null.
    argv.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str())); // NOLINT(*-const-cast)
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The p variant searches PATH, so tests can name tools such as strace without a folder.
    // Failure comes back as the return value, not through errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (options.readerGone) {
        close(pipeEnds[1]);
    }
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + command.front());
    }

    int waitStatus = 0;
    waitpid(pid, &waitStatus, 0);
    RunResult result;
    result.signaled = WIFSIGNALED(waitStatus);
    // As a shell reports it: ending by SIGTERM (15) gives 143. A program may also exit with 143
    // itself, and only `signaled` tells the two apart.
    result.status = result.signaled ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

namespace {

// Applies exactly `bytes`, without the emulator's share: emulatorShare() measures through this
// function, so adding the share here would make it call itself.
RunResult runWithAddressSpace(std::uint64_t bytes, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"prlimit", "--as=" + std::to_string(bytes), OREPACK_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

// The address space the limit must leave for the emulator itself when the
// program runs under one (qemu-user takes about 250 MiB for its own code and
// buffers): the least limit, to 1 MiB, under which the program starts there
// and prints its usage line. So the program gets at most its own small start
// on top of what a test gives it. None when the program runs natively.
std::uint64_t emulatorShare()
{
#ifdef OREPACK_EMULATED
    static const std::uint64_t share = [] {
        const auto starts = [](std::uint64_t bytes) {
            const RunResult result = runWithAddressSpace(bytes, {});
            return result.status == 255 && !result.out.empty();
        };
        constexpr std::uint64_t step = 1ULL << 20U;
        // Doubles from 1 GiB until the program starts, giving up once 64 GiB has failed too.
        std::uint64_t enough = 1ULL << 30U;
        while (!starts(enough)) {
            if (enough >= 1ULL << 36U) {
                throw std::runtime_error("the emulated program does not start in 64 GiB");
            }
            enough *= 2;
        }
        // Bisects, keeping `enough` a limit that worked and `tooLittle` one that did not, or 0.
        // From 1 GiB, ten halvings bring the gap down to 1 MiB.
        std::uint64_t tooLittle = 0;
        while (enough - tooLittle > step) {
            const std::uint64_t middle = tooLittle + (enough - tooLittle) / 2;
            (starts(middle) ? enough : tooLittle) = middle;
        }
        return enough;
    }();
    return share;
#else
    return 0;
#endif
}

} // namespace

std::string memoryLimitUnavailable()
{
#ifdef OREPACK_EMULATED
    if (sizeof(void*) == 4) {
        return "qemu-user reserves the whole 4 GiB of a 32-bit program's address space when it "
               "starts, so no limit on the emulator reaches the program's own allocations";
    }
#endif
    return {};
}

// Only the prefix of a command, for tests that put the limit inside a longer one, such as after
// env.
std::vector<std::string> addressSpaceLimit(std::uint64_t bytes)
{
    return {"prlimit", "--as=" + std::to_string(bytes + emulatorShare())};
}

RunResult runOrepackWithMemoryLimit(std::uint64_t bytes, const std::vector<std::string>& arguments)
{
    return runWithAddressSpace(bytes + emulatorShare(), arguments);
}

} // namespace testing_support
