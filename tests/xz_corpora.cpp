// Writes the round trips' corpora into a folder, text.data, binary.data and
// random.data, for tests/make_xz_streams.sh to pack with the build machine's
// xz. Built with the tests' toolchain, so that the corpora are the ones the
// tests make on the system they run on.
//
//   xz_corpora FOLDER PROGRAM   (PROGRAM: the binary corpus's source)

#include "corpora.h"

#include <cstdio>
#include <fstream>

namespace {

bool write(const std::filesystem::path& path, const corpora::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !bytes.empty() && out.good();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: xz_corpora FOLDER PROGRAM\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!write(folder / "text.data", corpora::text()) ||
        !write(folder / "binary.data", corpora::binary(argv[2])) ||
        !write(folder / "random.data", corpora::random())) {
        std::fprintf(stderr, "xz_corpora: cannot write the corpora into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
