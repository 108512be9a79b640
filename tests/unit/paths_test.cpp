// Which components of a path the module checks for symbolic links itself, and
// httpd's rule for following one.
#include "core/core.h"
#include "unit_support.h"

#include <string>

namespace {

// base is the directory already walked and may be null; path is the file to deliver.
struct UnverifiedRow {
    const char *name;
    const char *base;
    const char *path;
    const char *expected;    // the path from the first component to check
};

VELLOQ_PRINT_ROW(UnverifiedRow)

class UnverifiedFrom : public testing::TestWithParam<UnverifiedRow> {};

TEST_P(UnverifiedFrom, StartsBelowTheWalkedDirectory)
{
    const UnverifiedRow &row = GetParam();
    // The function returns an offset into path, so the tail can be compared without a copy made by
    // the function.
    EXPECT_EQ(std::string(row.path + velloq_unverified_from(row.base, row.path)), row.expected);
}

// Only a base that ends at a component boundary of the path counts, with its trailing slashes
// ignored. "/srv/live" is a textual prefix of "/srv/lively/seg.ts" but not a parent of it. For
// such a base, a pattern, an empty one or none, the check covers the last component alone, even in
// "/srv/live/a/seg.ts".
const UnverifiedRow unverified_rows[] = {
    {"file_in_base", "/srv/live/", "/srv/live/seg.ts", "seg.ts"},
    {"base_without_slash", "/srv/live", "/srv/live/seg.ts", "seg.ts"},
    {"base_many_slashes", "/srv/live//", "/srv/live/seg.ts", "seg.ts"},
    {"subdirectory", "/srv/live/", "/srv/live/a/b/seg.ts", "a/b/seg.ts"},
    {"root_base", "/", "/srv/live/seg.ts", "srv/live/seg.ts"},
    {"sibling_prefix", "/srv/live", "/srv/lively/seg.ts", "seg.ts"},
    {"unrelated_base", "/var/www/", "/srv/live/seg.ts", "seg.ts"},
    {"no_base", nullptr, "/srv/live/a/seg.ts", "seg.ts"},
    {"regex_base", "^/srv/.*", "/srv/live/seg.ts", "seg.ts"},
    {"empty_base", "", "/srv/live/seg.ts", "seg.ts"},
    {"base_is_the_file", "/srv/live/seg.ts", "/srv/live/seg.ts", "seg.ts"},
};

INSTANTIATE_TEST_SUITE_P(Delivery, UnverifiedFrom, testing::ValuesIn(unverified_rows), RowName());

struct SymlinkRow {
    const char *name;
    int options;
    bool target_found;
    uint32_t link_owner;
    uint32_t target_owner;
    bool expected;
};

VELLOQ_PRINT_ROW(SymlinkRow)

class SymlinkAllowed : public testing::TestWithParam<SymlinkRow> {};

TEST_P(SymlinkAllowed, FollowsHttpdsRule)
{
    const SymlinkRow &row = GetParam();
    // The owners matter only under the owner option: the row "follow" passes with 0 against 33.
    EXPECT_EQ(velloq_symlink_allowed(row.options, row.target_found, row.link_owner, row.target_owner),
              row.expected);
}

constexpr int FOLLOW = VELLOQ_OPT_SYM_LINKS;
constexpr int OWNER = VELLOQ_OPT_SYM_OWNER;
constexpr int OTHERS = 1 | 2 | 8 | 128;    // Indexes, Includes, ExecCGI, MultiViews

// The owner option wins when both are set, so differing owners refuse the link despite FOLLOW. The
// dangling rows give 0 for both owners: equal numbers must not admit a link whose target was not
// found.
const SymlinkRow symlink_rows[] = {
    {"no_option", 0, true, 0, 0, false},
    {"other_options_only", OTHERS, true, 0, 0, false},
    {"follow", FOLLOW, true, 0, 33, true},
    {"follow_dangling", FOLLOW, false, 0, 0, false},
    {"owner_same", OWNER, true, 33, 33, true},
    {"owner_differs", OWNER, true, 33, 0, false},
    {"owner_dangling", OWNER, false, 0, 0, false},
    {"both_owner_differs", FOLLOW | OWNER, true, 33, 0, false},
    {"both_owner_same", FOLLOW | OWNER | OTHERS, true, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Delivery, SymlinkAllowed, testing::ValuesIn(symlink_rows), RowName());

}  // namespace
