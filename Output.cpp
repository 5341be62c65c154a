#include "Output.h"

#include "Bytes.h"
#include "File.h"
#include "Plan.h"
#include "Staging.h"
#include "platform/Path.h"
#include "platform/Signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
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
    if (target.kind == Kind::regular) {
        facts.file = platform::factsOfFile(target.path);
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
        return fill(output) && syncBytes(output);
    }
    if (!mayTruncate(output, size, data, staging)) {
        return false;
    }
    const platform::EndingSignalsHeld held;
    return platform::setSize(output, 0) && fill(output) && platform::setSize(output, size) &&
           syncBytes(output);
}

// After an end marker the rest of the output is zeros.
bool writeZeros(int output, std::uint64_t count)
{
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

class Output::Holder {
public:
    Holder() = default;
    virtual ~Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    Holder(Holder&&) = delete;
    Holder& operator=(Holder&&) = delete;

    [[nodiscard]] virtual bool ready() const
    {
        return true;
    }
    [[nodiscard]] virtual std::uint8_t* memory() const
    {
        return nullptr;
    }
    virtual void keep(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*bytes*/) {}
    // Whether every byte was kept, once the last has come.
    [[nodiscard]] virtual bool complete()
    {
        return true;
    }
    // Writes every byte into `output`, open for writing and cut short, or a
    // device; `again` decodes the payload again where the bytes were not kept.
    [[nodiscard]] virtual bool fill(int output, const Replay& again) = 0;
    // The bytes outside blocks of zeros: what a rewrite needs room for.
    [[nodiscard]] virtual std::uint64_t data() const = 0;
    // The file the bytes wait in, where they wait in one.
    [[nodiscard]] virtual StagingFile* staging()
    {
        return nullptr;
    }
};

namespace {

// Where the output is, and what the plan says of it.
struct Destination {
    std::string path;   // as given
    std::string target; // where a new output is made: the path, or where its dangling link leads
    std::string name;   // the output's name in its folder
    std::uint64_t size = 0;
    Plan plan;
    Staging staging = Staging::discarded; // the stage taken
};

// The bytes go into a staging file as they are decoded.
class Staged final : public Output::Holder {
public:
    Staged(const Destination& destination, const Stage& stage)
        : size_(destination.size), staging_(stage, destination.plan, destination.name, size_)
    {
    }

    [[nodiscard]] bool ready() const override
    {
        return staging_.ready();
    }

    void keep(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        // Blocks of zeros are not written: the file reads as zeros already,
        // and holes are punched where the staging file held them, so zeros cost neither
        // writing nor disk space.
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
                staging_.punchHole(zerosFrom_, offset - zerosFrom_);
                keptAll_ = staging_.write(offset, bytes.first(length)) && keptAll_;
                zerosFrom_ = offset + length;
            }
            const std::size_t zeros = std::min(blockSize, bytes.size() - length);
            offset += length + zeros;
            bytes = bytes.subspan(length + zeros);
        }
    }

    [[nodiscard]] bool complete() override
    {
        staging_.punchHole(zerosFrom_, size_ - zerosFrom_); // up to the end
        return keptAll_ && staging_.complete();
    }

    [[nodiscard]] bool fill(int output, const Output::Replay& /*again*/) override
    {
        return staging_.copyInto(output);
    }

    [[nodiscard]] std::uint64_t data() const override
    {
        return staging_.written();
    }

    [[nodiscard]] StagingFile* staging() override
    {
        return &staging_;
    }

private:
    std::uint64_t size_;
    StagingFile staging_;
    bool keptAll_ = true;
    // Where the zeros left out since the last bytes written begin.
    std::uint64_t zerosFrom_ = 0;
};

// The whole output in memory, written to its path once verified.
class InMemory final : public Output::Holder {
public:
    explicit InMemory(std::uint64_t size) : size_(size), memory_(zeroedBytes(size)) {}

    [[nodiscard]] bool ready() const override
    {
        return memory_ != nullptr;
    }

    [[nodiscard]] std::uint8_t* memory() const override
    {
        return memory_.get();
    }

    [[nodiscard]] bool fill(int output, const Output::Replay& /*again*/) override
    {
        return platform::writeOn(output, std::span(memory_.get(), size_));
    }

    [[nodiscard]] std::uint64_t data() const override
    {
        return size_;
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
        const std::uint64_t bytes = size == 0 ? 1 : size;
        if (bytes > SIZE_MAX) {
            return nullptr;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by FreeBytes
        return static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    }

    std::uint64_t size_;
    std::unique_ptr<std::uint8_t[], FreeBytes> memory_; // NOLINT(*-avoid-c-arrays)
};

// A new output whose folder takes no file (it does not exist, is read-only,
// or is not the user's to write in): the bytes are not kept, so the run
// needs no more memory than the window, and the open fails after the CRC-32
// check as it always did. Should the output be made after all, the payload
// is decoded again: into a staging file beside it where the folder now
// takes one, else straight into the output.
class Nowhere final : public Output::Holder {
public:
    explicit Nowhere(std::uint64_t size) : size_(size) {}

    // The chunks come in order, so they are written one after another.
    [[nodiscard]] bool fill(int output, const Output::Replay& again) override
    {
        std::uint64_t written = 0;
        bool kept = true;
        const auto write = [output, &written, &kept](std::uint64_t /*offset*/,
                                                     std::span<const std::uint8_t> bytes) {
            kept = kept && platform::writeOn(output, bytes);
            written += bytes.size();
        };
        return again(write) && kept && written <= size_ && writeZeros(output, size_ - written);
    }

    [[nodiscard]] std::uint64_t data() const override
    {
        return size_;
    }

private:
    std::uint64_t size_;
};

// The null device: the bytes are verified and go nowhere, so checking a
// packed file costs no disk and no memory beyond the window.
class Discarded final : public Output::Holder {
public:
    [[nodiscard]] bool fill(int /*output*/, const Output::Replay& /*again*/) override
    {
        return true;
    }

    [[nodiscard]] std::uint64_t data() const override
    {
        return 0;
    }
};

using Replaced = StagingFile::Replaced;

Outcome outcomeOf(Replaced replaced)
{
    switch (replaced) {
    case Replaced::done:
        return Outcome::ok;
    case Replaced::notHere:
        return Outcome::refused;
    case Replaced::unwritable:
        break;
    }
    return Outcome::failed;
}

Outcome outcomeOf(StagingFile::Named named)
{
    switch (named) {
    case StagingFile::Named::done:
        return Outcome::ok;
    case StagingFile::Named::taken:
        return Outcome::taken;
    case StagingFile::Named::failed:
        return Outcome::refused;
    case StagingFile::Named::unwritable:
        break;
    }
    return Outcome::failed;
}

// The verified bytes on their way to the output path: each step of Plan.h's
// `next` acted on here, on the files it holds. What the output path holds
// changes only in a step that ends the run.
class Publication {
public:
    Publication(const Destination& destination, Output::Holder& holder, const Output::Replay& again)
        : destination_(destination), holder_(&holder), again_(again)
    {
    }

    Output::Result run()
    {
        if (!holder_->complete()) {
            return {Published::unwritable};
        }
        Progress progress = start(destination_.staging, destination_.plan);
        while (!ends(progress.step)) {
            progress = next(progress, act(progress.step));
        }
        switch (progress.step) {
        case Step::done:
            return {Published::done};
        case Step::unopenable:
            return {Published::unopenable, refusal_};
        default:
            break;
        }
        return {Published::unwritable};
    }

private:
    Outcome act(Step step)
    {
        const std::string& path = destination_.path;
        switch (step) {
        case Step::stageAgain:
            return stageAgain();
        case Step::nameNew:
            return outcomeOf(holder_->staging()->name(destination_.target));
        case Step::openToReplace:
            if (openOutput()) {
                return Outcome::ok;
            }
            // A program that runs may still lose its name to another file.
            // Windows refuses it as a file it cannot share, never so.
            return refusal_ == ETXTBSY ? Outcome::running : Outcome::refused;
        case Step::askWritable:
            if constexpr (platform::capabilities.replacesOpenFiles) {
                refusal_ = platform::writeRefusal(path);
            }
            return refusal_ == 0 ? Outcome::ok : Outcome::refused;
        case Step::openToRead:
            if constexpr (platform::capabilities.replacesOpenFiles) {
                reading_.emplace(path);
                return reading_->descriptor() >= 0 ? Outcome::ok : Outcome::refused;
            }
            return Outcome::refused;
        case Step::takeAttributes:
            return outcomeOf(holder_->staging()->prepareReplacement(path, heldOutput()));
        case Step::closeOutput:
            static_cast<void>(output_->close()); // nothing was written through it
            return Outcome::ok;
        case Step::renameOver:
            return outcomeOf(holder_->staging()->takePlace(path));
        case Step::openToWrite:
            reading_.reset();
            if (!openOutput()) {
                return Outcome::refused;
            }
            return output_->created() ? Outcome::created : Outcome::ok;
        case Step::fillNew:
            return fillNew();
        case Step::rewrite:
            return rewrite();
        case Step::openNullDevice:
            if (!openOutput()) {
                return Outcome::refused;
            }
            return output_->close() ? Outcome::ok : Outcome::failed;
        case Step::done:
        case Step::unopenable:
        case Step::unwritable:
            break;
        }
        return Outcome::failed;
    }

    // A staging file beside the new output after all, filled by decoding
    // the payload again.
    Outcome stageAgain()
    {
        Stage beside;
        beside.staging = Staging::besideToName;
        beside.folders = destination_.plan.stages.front().folders;
        staged_.emplace(destination_, beside);
        if (!staged_->ready()) {
            staged_.reset();
            return Outcome::refused;
        }
        Staged& staged = *staged_;
        const auto keep = [&staged](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            staged.keep(offset, bytes);
        };
        if (!again_(keep) || !staged.complete()) {
            return Outcome::failed;
        }
        holder_ = &staged;
        return Outcome::ok;
    }

    // Opens the output for writing, where it is not open already: the one
    // open of the output. False, with why kept, where it cannot be.
    bool openOutput()
    {
        if (!output_ || !output_->opened()) {
            output_.emplace(destination_.path);
        }
        if (output_->opened()) {
            return true;
        }
        refusal_ = output_->error();
        return false;
    }

    // The output open for writing where it is, else only for reading.
    [[nodiscard]] int heldOutput() const
    {
        if (output_ && output_->opened()) {
            return output_->descriptor();
        }
        return reading_ ? reading_->descriptor() : -1;
    }

    // A new file the open made: its bytes and its name, and removed again
    // should a signal end the run meanwhile.
    Outcome fillNew()
    {
        const int file = output_->descriptor();
        const platform::RemovalOnSignal removal(destination_.path, file);
        if (!holder_->fill(file, again_) || !syncBytes(file) ||
            !syncName(file, destination_.path, destination_.plan.nameSync) || !output_->close()) {
            output_->abandon();
            return Outcome::failed;
        }
        return Outcome::ok;
    }

    // A failed close means the data never reached the file.
    Outcome rewrite()
    {
        StagingFile* staging = holder_->staging();
        const auto fill = [this](int file) { return holder_->fill(file, again_); };
        if (!rewriteInPlace(output_->descriptor(), destination_.size, holder_->data(),
                            staging == nullptr ? -1 : staging->descriptor(), fill) ||
            !output_->close()) {
            output_->abandon();
            return Outcome::failed;
        }
        return Outcome::ok;
    }

    const Destination& destination_;
    Output::Holder* holder_;
    const Output::Replay& again_;
    std::optional<Staged> staged_; // the bytes decoded again, kept this time
    std::optional<OutputFile> output_;
    std::optional<ReadOnlyFile> reading_;
    int refusal_ = 0; // why the output could not be opened (errno's value)
};

} // namespace

struct Output::Impl : Destination {};

Output::Output(const char* path, std::uint64_t size) : destination_(std::make_unique<Impl>())
{
    const platform::OutputTarget target = platform::examineOutput(path);
    const auto place = platform::placeOf(target.path);
    Destination& destination = *destination_;
    destination.path = path;
    destination.target = target.path;
    destination.name = place ? place->name : std::string();
    destination.size = size;
    destination.plan = decide(gatherFacts(target, place ? place->folder : std::string(), size));
    for (const Stage& stage : destination.plan.stages) {
        destination.staging = stage.staging;
        switch (stage.staging) {
        case Staging::besideToName:
        case Staging::besideToReplace:
        case Staging::nameless:
            holder_ = std::make_unique<Staged>(destination, stage);
            break;
        case Staging::memory:
            holder_ = std::make_unique<InMemory>(size);
            break;
        case Staging::nowhere:
            holder_ = std::make_unique<Nowhere>(size);
            break;
        case Staging::discarded:
            holder_ = std::make_unique<Discarded>();
            break;
        }
        if (holder_->ready()) {
            break;
        }
    }
}

Output::~Output() = default;

bool Output::ready() const
{
    return holder_->ready();
}

std::uint8_t* Output::memory() const
{
    return holder_->memory();
}

void Output::keep(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    holder_->keep(offset, bytes);
}

Output::Result Output::publish(const Replay& again)
{
    return Publication(*destination_, *holder_, again).run();
}
