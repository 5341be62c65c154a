#pragma once

#include <array>
#include <string_view>

// Every fixed text the program prints, and every status it exits with, in
// one place, so that the manual page can be held to quoting each one
// (tests/manual_test.sh reads each `all` through orepack-pack). Each is a whole line, or the start
// of a line that the program completes with what it learned at run time.
namespace message {

inline constexpr std::string_view usage = "Usage: orepack --decompress <in> <out>";
inline constexpr std::string_view footerUnreadable = "Failed to read footer!";
inline constexpr std::string_view footerInvalid = "Invalid footer!";
inline constexpr std::string_view headerUnreadable = "Failed to read header!";
inline constexpr std::string_view headerInvalid = "Invalid header!";
inline constexpr std::string_view payloadUnreadable = "Failed to read LZMA data!";
inline constexpr std::string_view outOfMemory = "Not enough memory!";
inline constexpr std::string_view decodingFailed = "Failed to uncompress LZMA data!";
inline constexpr std::string_view crcMismatch = "Unmatching CRC!";
inline constexpr std::string_view writeFailed = "Failed to write data to file!";

// Followed by the header's time, in UTC.
inline constexpr std::string_view timestampPrefix = "Timestamp: ";
// Followed by the path, ": " and the system's text for the error.
inline constexpr std::string_view openFailedPrefix = "Failed to open file at ";
// Followed by the name of the decoder's result code, such as SZ_ERROR_DATA.
inline constexpr std::string_view decoderFailedPrefix = "LzmaDecode() failed with ";

// A text added above belongs here too, or the manual page's test cannot ask
// for it.
inline constexpr std::array all = {
    usage,
    footerUnreadable,
    footerInvalid,
    headerUnreadable,
    headerInvalid,
    payloadUnreadable,
    outOfMemory,
    decodingFailed,
    crcMismatch,
    writeFailed,
    timestampPrefix,
    openFailedPrefix,
    decoderFailedPrefix,
};

} // namespace message

// The exit status that goes with each way a run can end, in the order the
// checks come; as for the texts, the manual page's test asks for each in its
// EXIT STATUS section (orepack-pack --list-statuses).
namespace status {
enum Code : int {
    success = 0,
    usage = -1,
    inputUnopenable = 1,
    footerUnseekable = 2,
    footerUnreadable = 3,
    footerInvalid = 4,
    headerUnseekable = 5,
    headerUnreadable = 6,
    headerInvalid = 7,
    payloadUnreadable = 8,
    decodingFailed = 9,
    crcMismatch = 10,
    outputUnopenable = 11,
    writeFailed = 12,
};

inline constexpr std::array all = {
    success,          usage,
    inputUnopenable,  footerUnseekable,
    footerUnreadable, footerInvalid,
    headerUnseekable, headerUnreadable,
    headerInvalid,    payloadUnreadable,
    decodingFailed,   crcMismatch,
    outputUnopenable, writeFailed,
};
} // namespace status
