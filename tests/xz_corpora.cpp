// Writes the round trips' corpora into a folder, text.data, binary.data and
// random.data, for tests/make_xz_streams.sh to pack with the build machine's
// xz. Built with the tests' toolchain, so that the corpora are the ones the
// tests make on the system they run on.
//
//   xz_corpora FOLDER PROGRAM   (PROGRAM: the binary corpus's source)

#include "corpora.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>

namespace {

void writeAll(const std::filesystem::path& path, const corpora::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), // NOLINT(*-reinterpret-cast)
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (bytes.empty() || !out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        const std::span args(argv, static_cast<std::size_t>(argc));
        if (args.size() != 3) {
            std::cerr << "usage: xz_corpora FOLDER PROGRAM\n";
            return 2;
        }
        const std::filesystem::path folder = args[1];
        std::filesystem::create_directories(folder);
        writeAll(folder / "text.data", corpora::text());
        writeAll(folder / "binary.data", corpora::binary(args[2]));
        writeAll(folder / "random.data", corpora::random());
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "xz_corpora: " << error.what() << '\n';
        return 1;
    }
}
