#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

// Keeps each chunk of decoded bytes on a second thread while the decoder
// fills the next: the CRC-32 and the writing of a chunk then take no time
// of the decoder's on a machine with a second core. One chunk at most is
// in hand at a time, which is as long as the decoder leaves a chunk
// untouched (see lzma::Keeper). Starting a thread costs about as much as
// decoding a few MiB, so a small output is kept on the caller's thread.
class Worker {
public:
    using Keeper = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

    // `total` is how many bytes there will be to keep.
    Worker(Keeper keep, std::uint64_t total);
    ~Worker();

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker(Worker&&) = delete;
    Worker& operator=(Worker&&) = delete;

    // Whether `total` bytes are worth a second thread.
    [[nodiscard]] static bool worthAThread(std::uint64_t total);

    // Waits until the chunk handed over before is kept, then hands over
    // this one; a call with no bytes only waits.
    void operator()(std::uint64_t offset, std::span<const std::uint8_t> bytes);

private:
    struct Chunk {
        std::uint64_t offset;
        std::span<const std::uint8_t> bytes;
    };

    void run();
    void handOver(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    Keeper keep_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Chunk> inHand_;
    bool stopping_ = false;
    std::thread thread_; // last, so it starts once everything else is set;
                         // none for a small output
};

// Syncs a file on a thread of its own, one sync at a time, so that whoever
// asks goes on writing while the disk works. The thread is started by the
// first sync asked for.
class BackgroundSync {
public:
    using Sync = std::function<bool()>;

    explicit BackgroundSync(Sync sync);
    ~BackgroundSync(); // after the sync under way, if any

    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;
    BackgroundSync(BackgroundSync&&) = delete;
    BackgroundSync& operator=(BackgroundSync&&) = delete;

    // Starts a sync, unless one is under way or they stopped paying (see
    // keepSyncingEarly); true when one started.
    bool start();

    // Waits for the sync under way, if any; false when any of them failed.
    [[nodiscard]] bool finish();

private:
    void run();

    Sync sync_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool paying_ = true;
    // When the bytes the next sync covers began to come: the start of the
    // sync before, or the start of the file.
    std::chrono::steady_clock::time_point lastStarted_ = std::chrono::steady_clock::now();
    std::thread thread_; // last, as in Worker
};

// Whether syncs beside the writing still pay, when the last took `took` and
// the bytes it covered took `bytesTook` to come (from the start of the sync
// before): as long as the disk keeps pace with the bytes, each sync leaves
// the one before the name less to wait for. A sync slower than its bytes
// means the disk cannot keep pace; where each sync is a journal commit on a
// slow disk, it takes writes the bytes need.
[[nodiscard]] bool keepSyncingEarly(std::chrono::nanoseconds took,
                                    std::chrono::nanoseconds bytesTook);
