/*
 * Lines that higher layers add to the console's `status` (an output the
 * runtime cannot name: the outputs): a source per name, called at each
 * `status`, giving its lines (each without its line feed).
 */
#ifndef QUAR_HOST_RUNTIME_STATUS_LINES_H
#define QUAR_HOST_RUNTIME_STATUS_LINES_H

#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_runtime {

using StatusLineSource = std::vector<std::string> (*)();

// Sets (or with null withdraws) the source called name.
QUAR_API void status_line_source_set(const std::string &name, StatusLineSource source);

// Every source's lines, in the order of their names.
std::vector<std::string> status_lines();

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_STATUS_LINES_H
