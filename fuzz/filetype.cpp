// velloq_cut_filetype over arbitrary paths: the first dot of the whole path
// ends the path and the rest is the file type; without a dot nothing changes
// and the type is the empty text at the end.
#include "core/core.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Text path(data, size);
    std::string before = path.str();
    char *start = path.get();
    char *type = velloq_cut_filetype(start);

    size_t dot = before.find('.');
    if (dot == std::string::npos) {
        FUZZ_CHECK(type == start + before.size());
        FUZZ_CHECK(*type == '\0');
        FUZZ_CHECK(path.str() == before);
    } else {
        FUZZ_CHECK(type == start + dot + 1);
        FUZZ_CHECK(path.str() == before.substr(0, dot));
        FUZZ_CHECK(std::string(type) == before.substr(dot + 1));
    }
    return 0;
}
