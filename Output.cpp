#include "Output.h"

#include "Bytes.h"
#include "File.h"
#include "Staging.h"
#include "platform/Path.h"
#include "platform/Signals.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using Published = Output::Published;
using Purpose = StagingFile::Purpose;

// Opens the output as fopen(path, "wb") would, but truncates an existing file
// only once the staged bytes are known to fit, then copies them in.
Published copyInto(const std::string& path, StagingFile& staging)
{
    File file(path.c_str(), true, false);
    if (file.handle == nullptr) {
        return Published::unopenable;
    }
    // A failed close means the data never reached the file.
    if (!staging.putInto(path, file.handle) || !file.close()) {
        file.abandon();
        return Published::unwritable;
    }
    return Published::done;
}

} // namespace

class Output::Way {
public:
    Way() = default;
    virtual ~Way() = default;
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;
    Way(Way&&) = delete;
    Way& operator=(Way&&) = delete;

    [[nodiscard]] virtual bool ready() const
    {
        return true;
    }
    [[nodiscard]] virtual std::uint8_t* memory() const
    {
        return nullptr;
    }
    virtual void keep(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*bytes*/) {}
    [[nodiscard]] virtual Published publish(const Replay& again) = 0;
};

namespace {

// The bytes go into a staging file as they are decoded.
class Staged final : public Output::Way {
public:
    // `target` is where a new output is made: the path itself, or where the
    // dangling link at `path` leads.
    Staged(std::string path, const std::string& target, std::uint64_t size, Purpose purpose)
        : path_(std::move(path)), target_(target), size_(size), purpose_(purpose),
          staging_(target, size, purpose)
    {
    }

    [[nodiscard]] bool ready() const override
    {
        return staging_.ready();
    }

    void keep(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        // Blocks of zeros are not written: the file reads as zeros already,
        // and the space held for them is given back, so zeros cost neither
        // writing nor disk space.
        constexpr std::size_t blockSize = 1U << 16U;
        while (!bytes.empty()) {
            std::size_t length = 0;
            while (length < bytes.size()) {
                const auto block =
                    bytes.subspan(length, std::min(blockSize, bytes.size() - length));
                if (isAllZero(block)) {
                    break;
                }
                length += block.size();
            }
            if (length > 0) {
                staging_.release(zerosFrom_, offset - zerosFrom_);
                keptAll_ = staging_.write(offset, bytes.first(length)) && keptAll_;
                zerosFrom_ = offset + length;
            }
            const std::size_t zeros = std::min(blockSize, bytes.size() - length);
            offset += length + zeros;
            bytes = bytes.subspan(length + zeros);
        }
    }

    [[nodiscard]] Published publish(const Output::Replay& /*again*/) override
    {
        if (!keptAll_) {
            return Published::unwritable;
        }
        staging_.release(zerosFrom_, size_ - zerosFrom_); // up to the end
        // A new output takes its name; should the name have appeared in the
        // meantime, or the system refuse, that file is rewritten in place.
        if (purpose_ == Purpose::newOutput) {
            switch (staging_.name(target_)) {
            case StagingFile::Named::done:
                return Published::done;
            case StagingFile::Named::unwritable:
                return Published::unwritable;
            case StagingFile::Named::taken:
            case StagingFile::Named::failed:
                break;
            }
        }
        return copyInto(path_, staging_);
    }

private:
    std::string path_;
    std::string target_;
    std::uint64_t size_;
    Purpose purpose_;
    StagingFile staging_;
    bool keptAll_ = true;
    // Where the zeros left out since the last bytes written begin.
    std::uint64_t zerosFrom_ = 0;
};

// The whole output in memory, written to its path once verified.
class InMemory final : public Output::Way {
public:
    InMemory(std::string path, std::uint64_t size)
        : path_(std::move(path)), size_(size), memory_(zeroedBytes(size))
    {
    }

    [[nodiscard]] bool ready() const override
    {
        return memory_ != nullptr;
    }

    [[nodiscard]] std::uint8_t* memory() const override
    {
        return memory_.get();
    }

    // An existing file is truncated only once the new bytes are known to
    // fit, as from a staging file; a device or FIFO just takes them.
    [[nodiscard]] Published publish(const Output::Replay& /*again*/) override
    {
        File file(path_.c_str(), true, false);
        if (file.handle == nullptr) {
            return Published::unopenable;
        }
        const int output = platform::descriptorOf(file.handle);
        const bool existing = platform::isRegularFile(output);
        if (existing && !mayTruncate(output, size_, size_, -1)) {
            file.abandon();
            return Published::unwritable;
        }
        // From the truncation until the output is whole again, a signal
        // that would end the run waits; a FIFO with no reader may block, and
        // is left to the signals.
        std::optional<platform::EndingSignalsHeld> held;
        if (existing) {
            held.emplace();
        }
        // A small output sits in the stream's buffer until the close.
        if ((existing && !platform::setSize(output, 0)) ||
            file.write(memory_.get(), size_) != size_ || std::fflush(file.handle) != 0 ||
            !settle(output) || !file.close()) {
            file.abandon();
            return Published::unwritable;
        }
        return Published::done;
    }

private:
    struct FreeBytes {
        void operator()(std::uint8_t* bytes) const
        {
            std::free(bytes); // NOLINT(cppcoreguidelines-no-malloc): pairs with calloc
        }
    };

    // calloc rather than a container: large blocks come straight from the
    // system already zeroed, so the buffer costs no pass over it before the
    // decoder fills it. Null when the memory cannot be had.
    static std::uint8_t* zeroedBytes(std::uint64_t size)
    {
        const std::uint64_t blockSize = size == 0 ? 1 : size;
        if (blockSize > SIZE_MAX) {
            return nullptr;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by FreeBytes
        return static_cast<std::uint8_t*>(std::calloc(blockSize, 1));
    }

    std::string path_;
    std::uint64_t size_;
    std::unique_ptr<std::uint8_t[], FreeBytes> memory_; // NOLINT(*-avoid-c-arrays)
};

// A new output whose directory takes no file (it does not exist, is
// read-only, or is not the user's to write in): the bytes are not kept, so
// the run needs no more memory than the window, and the open fails after
// the CRC-32 check as it always did. Should the output be made after all,
// the payload is decoded again into it.
class Nowhere final : public Output::Way {
public:
    Nowhere(std::string path, std::string target, std::uint64_t size)
        : path_(std::move(path)), target_(std::move(target)), size_(size)
    {
    }

    [[nodiscard]] Published publish(const Output::Replay& again) override
    {
        if (Staged staged(path_, target_, size_, Purpose::newOutput); staged.ready()) {
            const auto keep = [&staged](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                staged.keep(offset, bytes);
            };
            return again(keep) ? staged.publish(again) : Published::unwritable;
        }
        File file(path_.c_str(), true, false);
        if (file.handle == nullptr) {
            return Published::unopenable;
        }
        std::optional<platform::RemovalOnSignal> removal;
        std::optional<platform::EndingSignalsHeld> held;
        const int output = platform::descriptorOf(file.handle);
        if (file.created()) {
            removal.emplace(path_, file.handle);
        } else if (platform::isRegularFile(output)) {
            // A file that appeared meanwhile is rewritten as any existing
            // output is: truncated only once the new bytes are known to fit.
            if (!mayTruncate(output, size_, size_, -1)) {
                file.abandon();
                return Published::unwritable;
            }
            held.emplace();
            if (!platform::setSize(output, 0)) {
                file.abandon();
                return Published::unwritable;
            }
        }
        // The stretches come in order, so they are written one after another.
        std::uint64_t written = 0;
        const auto write = [&file, &written](std::uint64_t /*offset*/,
                                             std::span<const std::uint8_t> bytes) {
            written += file.write(bytes.data(), bytes.size());
        };
        // The new file's name as well as its bytes: it was made by the open.
        if (!again(write) || !writeZeros(file, size_ - std::min(written, size_)) ||
            written > size_ || std::fflush(file.handle) != 0 || !settle(output) ||
            !settleName(output, path_) || !file.close()) {
            file.abandon();
            return Published::unwritable;
        }
        return Published::done;
    }

private:
    // After an end marker the rest of the output is zeros.
    static bool writeZeros(File& file, std::uint64_t count)
    {
        constexpr std::size_t blockSize = 1U << 16U;
        static constexpr std::array<std::uint8_t, blockSize> zeros{};
        while (count > 0) {
            const std::uint64_t piece = std::min<std::uint64_t>(count, blockSize);
            if (file.write(zeros.data(), piece) != piece) {
                return false;
            }
            count -= piece;
        }
        return true;
    }

    std::string path_;
    std::string target_;
    std::uint64_t size_;
};

// The null device: the bytes are verified and go nowhere, so checking a
// packed file costs no disk and no memory beyond the window. The device is
// still opened at the end, so a run ends as it would for any output.
class Discarded final : public Output::Way {
public:
    explicit Discarded(std::string path) : path_(std::move(path)) {}

    [[nodiscard]] Published publish(const Output::Replay& /*again*/) override
    {
        File file(path_.c_str(), true, false);
        if (file.handle == nullptr) {
            return Published::unopenable;
        }
        return file.close() ? Published::done : Published::unwritable;
    }

private:
    std::string path_;
};

} // namespace

Output::Output(const char* path, std::uint64_t size)
{
    const platform::OutputTarget target = platform::examineOutput(path);
    switch (target.kind) {
    case platform::OutputTarget::Kind::absent:
        way_ = std::make_unique<Staged>(path, target.path, size, Purpose::newOutput);
        if (!way_->ready()) {
            way_ = std::make_unique<Nowhere>(path, target.path, size);
        }
        break;
    case platform::OutputTarget::Kind::nullDevice:
        way_ = std::make_unique<Discarded>(path);
        break;
    case platform::OutputTarget::Kind::regular:
    case platform::OutputTarget::Kind::special:
        way_ = std::make_unique<Staged>(path, path, size,
                                        target.kind == platform::OutputTarget::Kind::regular
                                            ? Purpose::rewrite
                                            : Purpose::stream);
        if (!way_->ready()) {
            way_ = std::make_unique<InMemory>(path, size);
        }
        break;
    }
}

Output::~Output() = default;

bool Output::ready() const
{
    return way_->ready();
}

std::uint8_t* Output::memory() const
{
    return way_->memory();
}

void Output::keep(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    way_->keep(offset, bytes);
}

Output::Published Output::publish(const Replay& again)
{
    return way_->publish(again);
}
