// The table of results: medians with min-max per target and measurement,
// and this project's server against the best peer, the ceilings and its
// goals.
#pragma once

#include <ostream>
#include <string>

namespace bench {

// results holds one line per run: "<target> <measurement> <value>", the
// value a number or FAIL. Prints Markdown.
void printReport(const std::string& results, std::ostream& out);

} // namespace bench
