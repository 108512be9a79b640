// The file types the dispatcher knows and the two lists that directives add.
#include "core.h"

namespace {

const char *const builtin_types[] = {"ts", "m4s", "m3u8", "mpd", "stats", "infos", "probe", "json"};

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

}  // namespace

velloq_builtin_type velloq_builtin_of(const char *filetype)
{
    // The built-in types differ in their length and first letter: those two
    // pick the one candidate, and a whole comparison confirms it.
    const char *candidate = nullptr;
    velloq_builtin_type kind = VELLOQ_BUILTIN_NONE;
    switch (lower(static_cast<unsigned char>(filetype[0]))) {
    case 't':
        candidate = "ts", kind = VELLOQ_BUILTIN_SEGMENT;
        break;
    case 'm':
        if (filetype[1] == '\0' || filetype[2] == '\0') return VELLOQ_BUILTIN_NONE;
        if (filetype[3] == '\0') {
            candidate = lower(static_cast<unsigned char>(filetype[1])) == '4' ? "m4s" : "mpd";
            kind = candidate[1] == '4' ? VELLOQ_BUILTIN_SEGMENT : VELLOQ_BUILTIN_PLAYLIST;
        } else {
            candidate = "m3u8", kind = VELLOQ_BUILTIN_PLAYLIST;
        }
        break;
    case 's':
        candidate = "stats", kind = VELLOQ_BUILTIN_STATS;
        break;
    case 'i':
        candidate = "infos", kind = VELLOQ_BUILTIN_INFOS;
        break;
    case 'p':
        candidate = "probe", kind = VELLOQ_BUILTIN_PROBE;
        break;
    case 'j':
        candidate = "json", kind = VELLOQ_BUILTIN_JSON;
        break;
    default:
        return VELLOQ_BUILTIN_NONE;
    }
    return same_type(filetype, candidate) ? kind : VELLOQ_BUILTIN_NONE;
}

bool velloq_type_builtin(const char *filetype)
{
    for (const char *known : builtin_types)
        if (same_type(filetype, known)) return true;
    return false;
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
