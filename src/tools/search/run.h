// One run of dz-search: session, optional bind, search, LDIF output.
#ifndef DZ_SEARCH_RUN_H
#define DZ_SEARCH_RUN_H

#include "options.h"

namespace dz_search {

// The result code of the run, which is also the exit status.
int run(const Options &options);

}  // namespace dz_search

#endif
