#include "Output.h"

#include "Bytes.h"
#include "File.h"
#include "Plan.h"
#include "Staging.h"
#include "platform/Path.h"
#include "platform/Signals.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

using Published = Output::Published;
using Kind = platform::OutputTarget::Kind;

// What the plan is decided on, learnt before anything is made and without
// opening the output.
OutputFacts gatherFacts(const platform::OutputTarget& target, const std::string& folder,
                        std::uint64_t size)
{
    OutputFacts facts;
    facts.kind = target.kind;
    facts.size = size;
    facts.system = platform::capabilities;
    if (target.kind == Kind::nullDevice) {
        return facts;
    }
    if constexpr (platform::capabilities.replacesLoneFiles) {
        if (target.kind == Kind::regular) {
            facts.file = platform::factsOfFile(target.path);
        }
    }
    if (!folder.empty()) {
        facts.folder = platform::factsOfFolder(folder);
    }
    if (target.kind != Kind::absent) {
        for (const std::string& temporary : platform::temporaryFolders()) {
            facts.temporary.push_back(platform::factsOfFolder(temporary));
        }
    }
    return facts;
}

// Puts `size` new bytes into the output open on `output` by `fill`: the one
// way any existing output is rewritten in place. A file is cut short only
// once the new bytes are known to fit (`data` of them outside blocks of
// zeros, held in the staging file `staging`, -1 for none), and from then
// until it is whole again a signal that would end the run waits: the run
// then ends by it with the new bytes in place. A device or a FIFO just takes
// the bytes; one with no reader may block, and is left to the signals.
template <typename Fill>
bool rewriteInPlace(int output, std::uint64_t size, std::uint64_t data, int staging,
                    const Fill& fill)
{
    if (!platform::isRegularFile(output)) {
        return fill(output) && settle(output);
    }
    if (!mayTruncate(output, size, data, staging)) {
        return false;
    }
    const platform::EndingSignalsHeld held;
    return platform::setSize(output, 0) && fill(output) && platform::setSize(output, size) &&
           settle(output);
}

// Rewrites the output opened as `output` in place and closes it; a failed
// close means the data never reached the file. A failed open has printed why.
template <typename Fill>
Published writeInto(OutputFile& output, std::uint64_t size, std::uint64_t data, int staging,
                    const Fill& fill)
{
    if (!output.opened()) {
        return Published::unopenable;
    }
    if (!rewriteInPlace(output.descriptor(), size, data, staging, fill) || !output.close()) {
        output.abandon();
        return Published::unwritable;
    }
    return Published::done;
}

// After an end marker the rest of the output is zeros.
bool writeZeros(int output, std::uint64_t count)
{
    constexpr std::size_t blockSize = 1U << 16U;
    static constexpr std::array<std::uint8_t, blockSize> zeros{};
    while (count > 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(count, blockSize);
        if (!platform::writeOn(output, std::span(zeros).first(piece))) {
            return false;
        }
        count -= piece;
    }
    return true;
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

// Where the output is, and what the plan says of it.
struct Destination {
    std::string path;   // as given
    std::string target; // where a new output is made: the path, or where its dangling link leads
    std::string name;   // the output's name in its folder
    std::uint64_t size = 0;
    Plan plan;
};

// The bytes go into a staging file as they are decoded.
class Staged final : public Output::Way {
public:
    Staged(const Destination& destination, const Stage& stage)
        : destination_(destination), wait_(stage.wait),
          staging_(stage, destination.plan, destination.name, destination.size)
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
        staging_.release(zerosFrom_, destination_.size - zerosFrom_); // up to the end
        if (!keptAll_ || !staging_.complete()) {
            return Published::unwritable;
        }
        switch (wait_) {
        case Wait::besideToName:
            return name();
        case Wait::besideToReplace:
            return replace();
        default:
            break;
        }
        OutputFile output(destination_.path);
        return copyInto(output);
    }

private:
    // A new output takes its name; should the name have appeared in the
    // meantime, or the system refuse, that file is rewritten in place.
    Published name()
    {
        switch (staging_.name(destination_.target)) {
        case StagingFile::Named::done:
            return Published::done;
        case StagingFile::Named::unwritable:
            return Published::unwritable;
        case StagingFile::Named::taken:
        case StagingFile::Named::failed:
            break;
        }
        OutputFile output(destination_.path);
        return copyInto(output);
    }

    // Whether the output could be written is learnt as the plan allows: by
    // opening it, which gives every refusal a write would meet (an
    // append-only file, a read-only file on Windows) and holds it against
    // other runs, or where that open would copy all of the old bytes first,
    // by asking. A program that runs may not be written, but another file
    // may take its name while it runs on from the old one, as an overlay
    // lets any writer do. A file that cannot be replaced after all is
    // rewritten in place.
    Published replace()
    {
        const std::string& path = destination_.path;
        int refusal = 0;
        if (destination_.plan.openBeforeReplacing) {
            std::optional<OutputFile> output(std::in_place, path, OutputFile::Report::later);
            if (output->opened()) {
                auto result = staging_.prepareReplacement(path, output->descriptor());
                if (result == StagingFile::Replaced::done) {
                    if (destination_.plan.closeBeforeReplacing) {
                        static_cast<void>(output->close()); // nothing was written through it
                    }
                    result = staging_.takePlace(path);
                }
                if (result != StagingFile::Replaced::notHere) {
                    return published(result);
                }
                if (!output->opened()) {
                    output.emplace(path);
                }
                return copyInto(*output);
            }
            refusal = output->error();
            if (!platform::refusedAsRunning(refusal)) {
                reportOpenFailure(path, refusal);
                return Published::unopenable;
            }
        }
        // Replaced from a read-only open; the old file stays open through
        // the rename.
        if constexpr (platform::capabilities.replacesOpenFiles) {
            if (refusal == 0) {
                refusal = platform::writeRefusal(path);
                if (refusal != 0) {
                    reportOpenFailure(path, refusal);
                    return Published::unopenable;
                }
            }
            if (const ReadOnlyFile old(path); old.descriptor() >= 0) {
                auto result = staging_.prepareReplacement(path, old.descriptor());
                if (result == StagingFile::Replaced::done) {
                    result = staging_.takePlace(path);
                }
                if (result != StagingFile::Replaced::notHere) {
                    return published(result);
                }
            }
        }
        if (refusal != 0) {
            reportOpenFailure(path, refusal);
            return Published::unopenable;
        }
        OutputFile output(path);
        return copyInto(output);
    }

    static Published published(StagingFile::Replaced result)
    {
        return result == StagingFile::Replaced::done ? Published::done : Published::unwritable;
    }

    Published copyInto(OutputFile& output)
    {
        return writeInto(output, destination_.size, staging_.written(), staging_.descriptor(),
                         [this](int file) { return staging_.copyInto(file); });
    }

    const Destination& destination_;
    Wait wait_;
    StagingFile staging_;
    bool keptAll_ = true;
    // Where the zeros left out since the last bytes written begin.
    std::uint64_t zerosFrom_ = 0;
};

// The whole output in memory, written to its path once verified.
class InMemory final : public Output::Way {
public:
    explicit InMemory(const Destination& destination)
        : destination_(destination), memory_(zeroedBytes(destination.size))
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

    [[nodiscard]] Published publish(const Output::Replay& /*again*/) override
    {
        const std::uint64_t size = destination_.size;
        OutputFile output(destination_.path);
        return writeInto(output, size, size, -1, [this, size](int file) {
            return platform::writeOn(file, std::span(memory_.get(), size));
        });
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

    const Destination& destination_;
    std::unique_ptr<std::uint8_t[], FreeBytes> memory_; // NOLINT(*-avoid-c-arrays)
};

// A new output whose folder takes no file (it does not exist, is read-only,
// or is not the user's to write in): the bytes are not kept, so the run
// needs no more memory than the window, and the open fails after the CRC-32
// check as it always did. Should the output be made after all, the payload
// is decoded again into it.
class Nowhere final : public Output::Way {
public:
    explicit Nowhere(const Destination& destination) : destination_(destination) {}

    [[nodiscard]] Published publish(const Output::Replay& again) override
    {
        Stage beside;
        beside.wait = Wait::besideToName;
        beside.folders = destination_.plan.stages.front().folders;
        if (Staged staged(destination_, beside); staged.ready()) {
            const auto keep = [&staged](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                staged.keep(offset, bytes);
            };
            return again(keep) ? staged.publish(again) : Published::unwritable;
        }
        const std::uint64_t size = destination_.size;
        // The stretches come in order, so they are written one after another.
        const auto fill = [&again, size](int file) {
            std::uint64_t written = 0;
            bool kept = true;
            const auto write = [file, &written, &kept](std::uint64_t /*offset*/,
                                                       std::span<const std::uint8_t> bytes) {
                kept = kept && platform::writeOn(file, bytes);
                written += bytes.size();
            };
            return again(write) && kept && written <= size && writeZeros(file, size - written);
        };
        OutputFile output(destination_.path);
        if (!output.opened() || !output.created()) {
            // A file that appeared meanwhile is rewritten as any existing
            // output is.
            return writeInto(output, size, size, -1, fill);
        }
        // The new file's name as well as its bytes: it was made by the open.
        const platform::RemovalOnSignal removal(destination_.path, output.descriptor());
        if (!fill(output.descriptor()) || !settle(output.descriptor()) ||
            !settleName(output.descriptor(), destination_.path, destination_.plan.nameSync) ||
            !output.close()) {
            output.abandon();
            return Published::unwritable;
        }
        return Published::done;
    }

private:
    const Destination& destination_;
};

// The null device: the bytes are verified and go nowhere, so checking a
// packed file costs no disk and no memory beyond the window. The device is
// still opened at the end, so a run ends as it would for any output.
class Discarded final : public Output::Way {
public:
    explicit Discarded(const Destination& destination) : destination_(destination) {}

    [[nodiscard]] Published publish(const Output::Replay& /*again*/) override
    {
        OutputFile output(destination_.path);
        if (!output.opened()) {
            return Published::unopenable;
        }
        return output.close() ? Published::done : Published::unwritable;
    }

private:
    const Destination& destination_;
};

} // namespace

struct Output::Where : Destination {};

Output::Output(const char* path, std::uint64_t size) : where_(std::make_unique<Where>())
{
    const platform::OutputTarget target = platform::examineOutput(path);
    const auto place = platform::placeOf(target.path);
    Destination& destination = *where_;
    destination.path = path;
    destination.target = target.path;
    destination.name = place ? place->name : std::string();
    destination.size = size;
    destination.plan = decide(gatherFacts(target, place ? place->folder : std::string(), size));
    for (const Stage& stage : destination.plan.stages) {
        switch (stage.wait) {
        case Wait::besideToName:
        case Wait::besideToReplace:
        case Wait::nameless:
            way_ = std::make_unique<Staged>(destination, stage);
            break;
        case Wait::memory:
            way_ = std::make_unique<InMemory>(destination);
            break;
        case Wait::nowhere:
            way_ = std::make_unique<Nowhere>(destination);
            break;
        case Wait::discarded:
            way_ = std::make_unique<Discarded>(destination);
            break;
        }
        if (way_->ready()) {
            break;
        }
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
