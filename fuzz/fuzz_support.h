// What the fuzz targets share: exact-size copies of fuzzed text, so that ASan
// sees a read one byte past a terminator, and a check that stops the run.
#ifndef VELLOQ_FUZZ_SUPPORT_H
#define VELLOQ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A NUL-terminated copy in a heap block of exactly its size. The core reads C
// strings; a std::string's spare capacity would hide an over-read from ASan.
class Text {
public:
    explicit Text(const std::string &s) : bytes_(s.begin(), s.end()) { bytes_.push_back('\0'); }
    Text(const uint8_t *data, size_t size) : bytes_(data, data + size) { bytes_.push_back('\0'); }
    char *get() { return bytes_.data(); }
    // The text as the core sees it: up to the first NUL.
    std::string str() const { return std::string(bytes_.data()); }

private:
    std::vector<char> bytes_;
};

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

#endif
