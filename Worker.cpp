#include "Worker.h"

#include <utility>

Worker::Worker(Keeper keep) : keep_(std::move(keep)), thread_([this] { run(); }) {}

Worker::~Worker()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Worker::operator()(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !inHand_; });
    inHand_ = Stretch{offset, bytes};
    lock.unlock();
    changed_.notify_all();
}

void Worker::finish()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !inHand_; });
}

void Worker::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return inHand_ || stopping_; });
        if (!inHand_) {
            return;
        }
        const Stretch stretch = *inHand_;
        lock.unlock();
        keep_(stretch.offset, stretch.bytes);
        lock.lock();
        inHand_.reset();
        changed_.notify_all();
    }
}
