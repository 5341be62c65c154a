#include "LZMA.h"

#include <LzmaDec.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

void* Alloc(ISzAllocPtr /*unused*/, size_t size)
{
    return std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc): the SDK's allocator contract
}

void Free(ISzAllocPtr /*unused*/, void* address)
{
    std::free(address); // NOLINT(cppcoreguidelines-no-malloc): the SDK's allocator contract
}

const ISzAlloc allocator = {Alloc, Free};

constexpr std::array<const char*, 18> resultNames = {
    "SZ_OK",
    "SZ_ERROR_DATA",
    "SZ_ERROR_MEM",
    "SZ_ERROR_CRC",
    "SZ_ERROR_UNSUPPORTED",
    "SZ_ERROR_PARAM",
    "SZ_ERROR_INPUT_EOF",
    "SZ_ERROR_OUTPUT_EOF",
    "SZ_ERROR_READ",
    "SZ_ERROR_WRITE",
    "SZ_ERROR_PROGRESS",
    "SZ_ERROR_FAIL",
    "SZ_ERROR_THREAD",
    "unknown error",
    "unknown error",
    "unknown error",
    "SZ_ERROR_ARCHIVE",
    "SZ_ERROR_NO_ARCHIVE",
};

const char* resultName(SRes result)
{
    const auto index = static_cast<unsigned>(result);
    return index < resultNames.size() ? resultNames.at(index) : "unknown error";
}

void reportFailure(SRes result)
{
    std::printf("LzmaDecode() failed with %s\n", resultName(result));
    std::fflush(stdout);
}

} // namespace

namespace lzma {

bool decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                std::uint64_t srcSize)
{
    // Without its property bytes the payload ends before the stream could
    // begin; reading them would run past the buffer.
    if (srcSize < LZMA_PROPS_SIZE) {
        reportFailure(SZ_ERROR_INPUT_EOF);
        return false;
    }
    SizeT outputLength = dstSize;
    SizeT inputLength = srcSize - LZMA_PROPS_SIZE;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes result = LzmaDecode(dst, &outputLength, src + LZMA_PROPS_SIZE, &inputLength, src,
                                   LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &allocator);
    if (result == SZ_OK) {
        return true;
    }
    reportFailure(result);
    return false;
}

} // namespace lzma
