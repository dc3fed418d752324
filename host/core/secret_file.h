/*
 * Files that hold a secret (an access token, a password): read only when
 * they are regular files, not symbolic links, readable and writable by
 * their owner alone, and no larger than a cap. Opening never blocks (a FIFO
 * or a device is refused, not read).
 */
#ifndef QUAR_HOST_CORE_SECRET_FILE_H
#define QUAR_HOST_CORE_SECRET_FILE_H

#include <cstddef>
#include <string>

#include "quar/api.h"

namespace quar_core {

// The whole file into text. False with the reason in why, which names the
// file as what ("the access token file") and path; the secret itself is
// never part of it.
QUAR_API bool secret_file_read(const std::string &path, const char *what, size_t max_bytes, std::string &text,
                               std::string &why);

} // namespace quar_core

#endif // QUAR_HOST_CORE_SECRET_FILE_H
