#include "Worker.h"

#include "platform/Signals.h"

#include <system_error>
#include <utility>

namespace {

// Below this the thread would cost more than it saves (bench/RESULTS.md).
// The fuzz build lowers it, so that the fuzzer's small outputs reach the
// thread too.
#ifdef OREPACK_THREAD_FROM
constexpr std::uint64_t threadFrom = OREPACK_THREAD_FROM;
#else
constexpr std::uint64_t threadFrom = 8U << 20U;
#endif

// Tells a thread that waits on `changed` to stop, and waits until it has.
void stopThread(std::thread& thread, std::mutex& mutex, std::condition_variable& changed,
                bool& stopping)
{
    if (!thread.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

} // namespace

bool Worker::worthAThread(std::uint64_t total)
{
    return total >= threadFrom;
}

Worker::Worker(Keeper keep, std::uint64_t total) : keep_(std::move(keep))
{
    if (!worthAThread(total)) {
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had (a process limit, no memory for its stack):
        // the chunks are kept on the caller's thread instead.
    }
}

Worker::~Worker()
{
    stopThread(thread_, mutex_, changed_, stopping_);
}

void Worker::operator()(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (thread_.joinable()) {
        handOver(offset, bytes);
    } else {
        keep_(offset, bytes);
    }
}

void Worker::handOver(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !inHand_; });
    if (bytes.empty()) {
        return; // the end: everything handed over is kept
    }
    inHand_ = Chunk{offset, bytes};
    lock.unlock();
    changed_.notify_all();
}

void Worker::run()
{
    platform::leaveEndingSignalsToMainThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return inHand_ || stopping_; });
        if (!inHand_) {
            return;
        }
        const Chunk chunk = *inHand_;
        lock.unlock();
        keep_(chunk.offset, chunk.bytes);
        lock.lock();
        inHand_.reset();
        changed_.notify_all();
    }
}

bool keepSyncingEarly(std::chrono::nanoseconds took, std::chrono::nanoseconds bytesTook)
{
    return took <= bytesTook;
}

BackgroundSync::BackgroundSync(Sync sync) : sync_(std::move(sync)) {}

BackgroundSync::~BackgroundSync()
{
    stopThread(thread_, mutex_, changed_, stopping_);
}

bool BackgroundSync::start()
{
    {
        const std::lock_guard lock(mutex_);
        if (asked_ || !paying_) {
            return false;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                paying_ = false; // the syncs would keep the writer waiting
                return false;
            }
        }
        asked_ = true;
    }
    changed_.notify_all();
    return true;
}

bool BackgroundSync::finish()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !asked_; });
    return !failed_;
}

void BackgroundSync::run()
{
    platform::leaveEndingSignalsToMainThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        if (!asked_) {
            return;
        }
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        const bool synced = sync_();
        const auto ended = std::chrono::steady_clock::now();
        lock.lock();
        // A failure the disk reports once may not be reported again.
        failed_ = failed_ || !synced;
        paying_ = keepSyncingEarly(ended - started, started - lastStarted_);
        lastStarted_ = started;
        asked_ = false;
        changed_.notify_all();
    }
}
