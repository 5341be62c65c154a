#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One file opened in binary mode, for reading or for writing, and closed when
// the object goes away. A failed open prints why and leaves `handle` null;
// callers test `handle` before using anything else.
class File {
public:
    // A writer opens as fopen(path, "wb") does; with `truncate` false an
    // existing file keeps its bytes until the writer truncates it itself.
    File(const char* path, bool forWriting, bool truncate = true);
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&&) = delete;
    File& operator=(File&&) = delete;

    [[nodiscard]] std::int64_t pos() const;
    [[nodiscard]] bool seek(std::uint64_t offset);
    [[nodiscard]] bool rseek(std::uint64_t offset);
    [[nodiscard]] std::uint64_t read(void* buffer, std::uint64_t size);
    [[nodiscard]] std::uint64_t write(const void* data, std::uint64_t size);

    // Flushes and closes the stream now. Buffered data of a small output
    // reaches the disk only here, so a writer must check this to know the
    // file is complete.
    [[nodiscard]] bool close();

    // For a writer that could not fill the file: closes it, and removes it
    // if this object created it, so no incomplete new file is left behind.
    // A file that existed before keeps whatever was written to it.
    void abandon();

    // Whether opening for writing made the file.
    [[nodiscard]] bool created() const
    {
        return created_;
    }

    std::FILE* handle = nullptr;

private:
    std::string path_;
    bool created_ = false;
};
