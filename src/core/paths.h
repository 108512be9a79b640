// Symbolic links on the paths the module delivers itself.
#ifndef VELLOQ_CORE_PATHS_H
#define VELLOQ_CORE_PATHS_H

#include <cstddef>
#include <cstdint>

// httpd's option bits for symbolic links (OPT_SYM_LINKS, OPT_SYM_OWNER).
constexpr int VELLOQ_OPT_SYM_LINKS = 4;
constexpr int VELLOQ_OPT_SYM_OWNER = 64;

// Where the components of path begin that httpd's directory walk cannot have
// checked: those below base, the directory of the innermost <Directory>
// section that applied (the walk went through it, so it and everything above
// it were checked with the options in force there). Returns the offset of the
// first such component in path. A base that is not an absolute path (a
// regular-expression section, none at all) or that is not a directory prefix
// of path leaves only the last component, the file itself. A base of "/"
// leaves every component. Trailing slashes of base do not matter.
size_t velloq_unverified_from(const char *base, const char *path);

// httpd's rule for following a symbolic link met in a walk: allowed only with
// FollowSymLinks or SymLinksIfOwnerMatch among options, to a target that
// exists, and with SymLinksIfOwnerMatch only when the link and its target
// have the same owner.
bool velloq_symlink_allowed(int options, bool target_found, uint32_t link_owner, uint32_t target_owner);

#endif
