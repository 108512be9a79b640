// The file types the dispatcher knows and the two lists that directives add.
#include "filetype.h"

#include <cstring>

namespace {

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Whole-text comparison with ASCII letter case ignored; no locale involved.
bool same_type(const char *a, const char *b)
{
    for (size_t i = 0;; ++i) {
        unsigned char x = lower(static_cast<unsigned char>(a[i]));
        unsigned char y = lower(static_cast<unsigned char>(b[i]));
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

// Whether text, ASCII letter case ignored, is word (lower case, no NUL
// before its end) and ends with it: a loop of known length, unrolled.
template <size_t N>
bool rest_is(const char *text, const char (&word)[N])
{
    for (size_t i = 0; i + 1 < N; ++i) {
        if (lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i])) return false;
    }
    return text[N - 1] == '\0';
}

}  // namespace

velloq_builtin_type velloq_builtin_of(const char *filetype)
{
    // The first letter picks the types compared as a whole; the rest of the
    // text is compared with the rest of each.
    const char *rest = filetype + 1;
    switch (lower(static_cast<unsigned char>(filetype[0]))) {
    case 't':
        return rest_is(rest, "s") ? VELLOQ_BUILTIN_SEGMENT : VELLOQ_BUILTIN_NONE;
    case 'm':
        if (rest_is(rest, "3u8") || rest_is(rest, "pd")) return VELLOQ_BUILTIN_PLAYLIST;
        return rest_is(rest, "4s") ? VELLOQ_BUILTIN_SEGMENT : VELLOQ_BUILTIN_NONE;
    case 's':
        return rest_is(rest, "tats") ? VELLOQ_BUILTIN_STATS : VELLOQ_BUILTIN_NONE;
    case 'i':
        return rest_is(rest, "nfos") ? VELLOQ_BUILTIN_INFOS : VELLOQ_BUILTIN_NONE;
    case 'p':
        return rest_is(rest, "robe") ? VELLOQ_BUILTIN_PROBE : VELLOQ_BUILTIN_NONE;
    case 'j':
        return rest_is(rest, "son") ? VELLOQ_BUILTIN_JSON : VELLOQ_BUILTIN_NONE;
    default:
        return VELLOQ_BUILTIN_NONE;
    }
}

bool velloq_type_builtin(const char *filetype)
{
    return velloq_builtin_of(filetype) != VELLOQ_BUILTIN_NONE;
}

bool velloq_type_listed(const velloq_type_list &list, const char *filetype)
{
    for (int32_t i = 0; i < list.count; ++i)
        if (same_type(filetype, list.types[i])) return true;
    return false;
}

velloq_type_result velloq_type_add(velloq_type_list &own, const velloq_type_list &other, const char *word)
{
    if (word[0] == '.') ++word;
    if (word[0] == '\0') return VELLOQ_TYPE_EMPTY;
    for (const char *p = word; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c <= ' ' || c == 0x7F) return VELLOQ_TYPE_NOT_A_TYPE;
    }
    if (velloq_type_builtin(word)) return VELLOQ_TYPE_BUILTIN;
    if (velloq_type_listed(other, word)) return VELLOQ_TYPE_IN_OTHER_LIST;
    if (velloq_type_listed(own, word)) return VELLOQ_TYPE_ALREADY_LISTED;
    if (own.count >= VELLOQ_EXTRA_TYPES) return VELLOQ_TYPE_LIST_FULL;
    own.types[own.count++] = word;
    return VELLOQ_TYPE_ADDED;
}

const char *velloq_filetype_of(const char *path)
{
    const char *dot = std::strchr(path, '.');
    return dot != nullptr ? dot + 1 : path + std::strlen(path);
}

char *velloq_cut_filetype(char *path)
{
    // Without a dot the file type is the empty text at the end, whose last
    // character (if any) is no dot either.
    char *filetype = const_cast<char *>(velloq_filetype_of(path));
    if (filetype != path && filetype[-1] == '.') filetype[-1] = '\0';
    return filetype;
}

bool velloq_type_admitted(apr_filetype_e type)
{
    return type != APR_NOFILE && (static_cast<int>(type) & 2) == 0;
}
