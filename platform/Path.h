#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the program needs to know of paths: what the output path names, and
// the folders a staging file may go in. Paths are UTF-8 on every system.
namespace platform {

// What the output path names before the run. For a path that names nothing
// yet, `path` is where the new output is to be made: the path itself, or the
// target of the dangling symbolic link it is (followed to its end, each link
// only where the system would follow it: not one planted by another user in
// a sticky folder that everyone may write to).
struct OutputTarget {
    enum class Kind {
        absent,  // a new output
        regular, // an existing file, to be rewritten in place
        special, // a device, a FIFO or anything else that is not a file
        // The null device, whatever its path: the bytes need not be kept,
        // only verified.
        nullDevice,
    };
    Kind kind = Kind::absent;
    std::string path;
};
OutputTarget examineOutput(const char* path);

// The folder a path is in and its name there, as the system's file
// functions take them. A device has no folder of its own: `folder` is
// empty then.
struct Place {
    std::string folder;
    std::string name;
};
// None where nothing can be staged for the path at all (on Windows, a
// stream of a file, "out:stream", which is refused when opened).
std::optional<Place> placeOf(const std::string& path);

// The path of `name` in `folder`, a folder as placeOf() and
// temporaryFolders() give it.
std::string pathIn(const std::string& folder, std::string_view name);

// Where a staging file with no name may go when the output's folder takes
// none, the user's choice first.
std::vector<std::string> temporaryFolders();

// How long one name in a folder may be: in bytes on Linux, in UTF-16 units
// on Windows.
struct NameLimit {
    std::size_t most = 0;
    bool inUtf16Units = false;
};
NameLimit longestName();

} // namespace platform
