#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Where the unpacked bytes live until they are verified, and how they then
// reach the output path: the facts of the output path are gathered once,
// a plan is decided on them (Plan.h), and its first stage that can hold the
// bytes is taken. Whichever it is, nothing appears at the output path
// before publish(), and the caller sees only this interface.
class Output {
public:
    using Keeper = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
    // Decodes the payload again, passing each chunk to the keeper; true
    // when every byte came out as the first time.
    using Replay = std::function<bool(const Keeper& keep)>;

    class Holder;

    Output(const char* path, std::uint64_t size);
    ~Output();

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    Output(Output&&) = delete;
    Output& operator=(Output&&) = delete;

    // False when the bytes have nowhere to go: no memory for them.
    [[nodiscard]] bool ready() const;

    // The whole output in memory, for the decoder to write into, or null
    // when the decoder keeps the bytes only until they are passed to keep().
    [[nodiscard]] std::uint8_t* memory() const;

    // Keeps the decoded bytes that start at `offset`. Bytes never kept read
    // as zero. A failure to store them shows in publish().
    void keep(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    enum class Published { done, unopenable, unwritable };
    struct Result {
        Published status = Published::unwritable;
        int openError = 0; // why the output could not be opened (errno's value)
    };

    // Puts the verified bytes at the output path: a new output appears
    // complete; an existing one is replaced whole, or else rewritten in place
    // (same file, mode and links). `again` is called when the bytes were not
    // kept.
    [[nodiscard]] Result publish(const Replay& again);

private:
    struct Impl;
    std::unique_ptr<Impl> destination_;
    std::unique_ptr<Holder> holder_;
};
