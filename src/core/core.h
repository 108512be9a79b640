// Every header of the pure core, for the unit tests that exercise them
// together. Nothing under core/ calls into httpd, so the tests link the code
// that ships; the module's own files include the headers they use.
#ifndef VELLOQ_CORE_H
#define VELLOQ_CORE_H

#include "arguments.h"
#include "cadence.h"
#include "filetype.h"
#include "follow.h"
#include "identity.h"
#include "paths.h"
#include "render.h"
#include "streams.h"
#include "table.h"
#include "token.h"

#endif
