// Path rules of the module's own delivery.
#include "paths.h"

#include <cstring>

size_t velloq_unverified_from(const char *base, const char *path)
{
    size_t length = std::strlen(path);
    size_t last = length;
    while (last > 0 && path[last - 1] != '/') --last;
    if (base == nullptr || base[0] != '/') return last;
    size_t prefix = std::strlen(base);
    while (prefix > 1 && base[prefix - 1] == '/') --prefix;
    if (prefix == 1) return 1;               // the root: every component below it
    if (std::strncmp(base, path, prefix) != 0 || path[prefix] != '/') return last;
    size_t from = prefix + 1;
    return from <= last ? from : last;
}

bool velloq_symlink_allowed(int options, bool target_found, uint32_t link_owner, uint32_t target_owner)
{
    if ((options & (VELLOQ_OPT_SYM_LINKS | VELLOQ_OPT_SYM_OWNER)) == 0) return false;
    if (!target_found) return false;
    // SymLinksIfOwnerMatch is the narrower rule and wins when both are set,
    // as it does in httpd's own walk.
    if ((options & VELLOQ_OPT_SYM_OWNER) != 0) return link_owner == target_owner;
    return true;
}
