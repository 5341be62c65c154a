#include "Output.h"

#include "File.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// calloc rather than a container: large blocks come straight from the system
// already zeroed, so the buffer costs no pass over it before the decoder
// fills it. Null when the memory cannot be had.
std::uint8_t* zeroedBytes(std::uint64_t size)
{
    const std::uint64_t blockSize = size == 0 ? 1 : size;
    if (blockSize > SIZE_MAX) {
        return nullptr;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by FreeBytes
    return static_cast<std::uint8_t*>(std::calloc(blockSize, 1));
}

bool isAllZero(std::span<const std::uint8_t> bytes)
{
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

} // namespace

void Output::FreeBytes::operator()(std::uint8_t* bytes) const
{
    std::free(bytes); // NOLINT(cppcoreguidelines-no-malloc): pairs with calloc above
}

Output::Output(const char* path, std::uint64_t size)
    : path_(path), size_(size), unnamed_(path, size),
      memory_(unnamed_.ready() ? nullptr : zeroedBytes(size))
{
}

bool Output::ready() const
{
    return unnamed_.ready() || memory_ != nullptr;
}

std::uint8_t* Output::memory() const
{
    return memory_.get();
}

void Output::keep(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (!unnamed_.ready()) {
        return; // the decoder wrote them in place
    }
    // Blocks of zeros are not written: the file's reserved space reads as
    // zeros already, and is given back, so zeros cost neither writing nor
    // disk space.
    constexpr std::size_t blockSize = 1U << 16U;
    while (!bytes.empty()) {
        std::size_t length = 0;
        while (length < bytes.size()) {
            const auto block = bytes.subspan(length, std::min(blockSize, bytes.size() - length));
            if (isAllZero(block)) {
                break;
            }
            length += block.size();
        }
        if (length > 0) {
            unnamed_.release(zerosFrom_, offset - zerosFrom_);
            keptAll_ = unnamed_.write(offset, bytes.first(length)) && keptAll_;
            zerosFrom_ = offset + length;
        }
        const std::size_t zeros = std::min(blockSize, bytes.size() - length);
        offset += length + zeros;
        bytes = bytes.subspan(length + zeros);
    }
}

Output::Published Output::publish()
{
    if (!keptAll_) {
        return Published::unwritable;
    }
    if (unnamed_.ready()) {
        unnamed_.release(zerosFrom_, size_ - zerosFrom_); // up to the end
        if (unnamed_.link(path_.c_str())) {
            return Published::done;
        }
    }
    File file(path_.c_str(), true);
    if (file.handle == nullptr) {
        return Published::unopenable;
    }
    const bool written =
        unnamed_.ready() ? unnamed_.copyTo(file.handle) : file.write(memory_.get(), size_) == size_;
    // A failed close means the data never reached the file: a small output
    // sits in the stream's buffer until then.
    if (!written || !file.close()) {
        file.abandon();
        return Published::unwritable;
    }
    return Published::done;
}
