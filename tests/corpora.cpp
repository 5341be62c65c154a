/*
 * Builds test data of at most corpusSize bytes: word-like text, a file's leading bytes, and noise.
 * Fixed seeds make the generated data repeat from run to run.
 */
#include "corpora.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace corpora {

Bytes text()
{
    const std::vector<std::string> words = {
        "the",     "packed", "file", "header", "footer", "stream", "decoder", "of",
        "and",     "a",      "size", "CRC",    "bytes",  "is",     "to",      "in",
        "orepack", "LZMA",   "data", "memory", "output", "check",  "range",   "coder"};
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    Bytes text;
    std::size_t column = 0;
    while (text.size() < corpusSize) {
        const std::string& word = words[pick(random)];
        text.insert(text.end(), word.begin(), word.end());
        column += word.size() + 1;
        // The count includes the separator: from column 70, "the" gives 74, past 72, so the line
        // ends after it.
        text.push_back(column > 72 ? '\n' : ' ');
        column = column > 72 ? 0 : column;
    }
    // The last word may overshoot; this cuts it to the exact size.
    text.resize(corpusSize);
    return text;
}

Bytes binary(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without min, a shorter file would be padded with zeros; one that cannot be opened gives no
    // bytes.
    bytes.resize(std::min(bytes.size(), corpusSize));
    return bytes;
}

Bytes random()
{
    std::mt19937 random(7);
    Bytes bytes(corpusSize);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

} // namespace corpora
