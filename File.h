#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Prints why `path` could not be opened (`error`, errno's value), as every
// failed open of the program does.
void reportOpenFailure(const std::string& path, int error);

// The input: one file opened for reading in binary mode, closed when the
// object goes away. A failed open leaves `handle` null and `openError` why;
// callers test `handle` before using anything else.
class File {
public:
    explicit File(const char* path);
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&&) = delete;
    File& operator=(File&&) = delete;

    [[nodiscard]] std::int64_t pos() const;
    [[nodiscard]] bool seek(std::uint64_t offset);
    [[nodiscard]] bool rseek(std::uint64_t offset);
    [[nodiscard]] std::uint64_t read(void* buffer, std::uint64_t size);

    std::FILE* handle = nullptr;
    int openError = 0; // errno's value

private:
    std::string path_;
};

// The output, opened for writing as fopen(path, "wb") would open it, but an
// existing file keeps its bytes until the writer cuts it short itself. A
// descriptor from the open to the close; `error` tells why an open failed.
// A regular file is
// held from the open to the close, so that runs onto one output write it
// one after another: the open waits until no other run holds it, and opens
// again a file that took the path meanwhile.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;

    [[nodiscard]] bool opened() const
    {
        return file_ >= 0;
    }
    [[nodiscard]] int descriptor() const
    {
        return file_;
    }
    // Whether opening made the file.
    [[nodiscard]] bool created() const
    {
        return created_;
    }
    // Why the open failed (errno's value); 0 when it did not.
    [[nodiscard]] int error() const
    {
        return error_;
    }

    // Closes the file now: false when written data never reached it.
    [[nodiscard]] bool close();

    // For a writer that could not fill the file: closes it, and removes it
    // if this object created it, so no incomplete new file is left behind.
    // A file that existed before keeps whatever was written to it.
    void abandon();

private:
    std::string path_;
    bool created_ = false; // set by the open that gives file_
    int file_ = -1;
    int error_ = 0;
};

// An existing file opened only to read what it has beside its bytes.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();

    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ReadOnlyFile(ReadOnlyFile&&) = delete;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;

    // -1 when it could not be opened.
    [[nodiscard]] int descriptor() const
    {
        return file_;
    }

private:
    int file_ = -1;
};
