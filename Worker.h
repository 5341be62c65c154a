#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

// Keeps each stretch of decoded bytes on a second thread while the decoder
// fills the next: the CRC-32 and the writing of a stretch then take no time
// of the decoder's on a machine with a second core. One stretch at most is
// in hand at a time, which is as long as the decoder leaves a stretch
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

    // Waits until the stretch handed over before is kept, then hands over
    // this one; a call with no bytes only waits.
    void operator()(std::uint64_t offset, std::span<const std::uint8_t> bytes);

private:
    struct Stretch {
        std::uint64_t offset;
        std::span<const std::uint8_t> bytes;
    };

    void run();
    void handOver(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    Keeper keep_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Stretch> inHand_;
    bool stopping_ = false;
    std::thread thread_; // last, so it starts once everything else is set;
                         // none for a small output
};
