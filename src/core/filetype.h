// The file type of a request path and what the dispatcher does with it:
// its own types, the type lists the directives add, the kinds of file a
// wait admits.
#ifndef VELLOQ_CORE_FILETYPE_H
#define VELLOQ_CORE_FILETYPE_H

#include "../velloq.h"

#include <apr_file_info.h>

// Cuts the file type out of a writable copy of a path: the first "." of the
// whole path, directory names included, becomes NUL and the text after it is
// the file type. Without a dot the file type is the empty text at the end.
char *velloq_cut_filetype(char *path);
// The same file type without writing: a pointer into path, after its first
// ".", or to the empty text at its end.
const char *velloq_filetype_of(const char *path);

// What the dispatcher does with a file type of its own.
enum velloq_builtin_type {
    VELLOQ_BUILTIN_NONE,       // not one of its own: the lists decide
    VELLOQ_BUILTIN_SEGMENT,    // ts, m4s
    VELLOQ_BUILTIN_PLAYLIST,   // m3u8, mpd
    // The four reports, one each.
    VELLOQ_BUILTIN_STATS,      // stats
    VELLOQ_BUILTIN_INFOS,      // infos
    VELLOQ_BUILTIN_PROBE,      // probe
    VELLOQ_BUILTIN_JSON,       // json
};

// Which of its own types filetype is, letter case ignored (ASCII only): the
// dispatcher's one question, where asking for each type in turn took up to
// eight comparisons.
velloq_builtin_type velloq_builtin_of(const char *filetype);

// True when filetype, letter case ignored, is one the dispatcher routes by
// itself: the segments ts and m4s, the playlists m3u8 and mpd, the reports
// stats, infos, probe and json.
bool velloq_type_builtin(const char *filetype);

// True when filetype equals one of the list's types as a whole text, ASCII
// letter case ignored, as the dispatcher compares its own types.
bool velloq_type_listed(const velloq_type_list &list, const char *filetype);

enum velloq_type_result {
    VELLOQ_TYPE_ADDED,            // the word is now in the list
    VELLOQ_TYPE_ALREADY_LISTED,   // the list held it already: nothing changed
    VELLOQ_TYPE_EMPTY,            // nothing left once the leading dot is gone
    VELLOQ_TYPE_NOT_A_TYPE,       // holds a "/", a blank or a control character
    VELLOQ_TYPE_BUILTIN,          // one the dispatcher routes by itself
    VELLOQ_TYPE_IN_OTHER_LIST,    // the other class has it
    VELLOQ_TYPE_LIST_FULL,        // VELLOQ_EXTRA_TYPES types are listed already
};

// Adds one word of a type-list directive to own, refusing what the result
// names. One leading "." is dropped, as AddType drops it, so ".mp4" and "mp4"
// are the same type; the list keeps a pointer into word, which must outlive
// it. Letter case is ignored in every comparison and kept in the list.
velloq_type_result velloq_type_add(velloq_type_list &own, const velloq_type_list &other, const char *word);

// An entry counts as present when it is no APR_NOFILE and its type value has
// the bit of value 2 clear: regular files, block devices and pipes.
bool velloq_type_admitted(apr_filetype_e type);

#endif
