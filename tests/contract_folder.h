#pragma once

// A folder of a test's own on the file system its binary is built over:
// a scratch folder on the system's own, "/d" on the one in memory (whose
// disk it clears), so that one test checks that both behave alike.

#include <memory>
#include <string>
#include <string_view>

class ContractFolder {
public:
    ContractFolder();
    ~ContractFolder();
    ContractFolder(const ContractFolder&) = delete;
    ContractFolder& operator=(const ContractFolder&) = delete;
    ContractFolder(ContractFolder&&) = delete;
    ContractFolder& operator=(ContractFolder&&) = delete;

    [[nodiscard]] const std::string& path() const
    {
        return path_;
    }

private:
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
    std::string path_;
};
