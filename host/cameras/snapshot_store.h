// Where snapshot pictures are kept: DIR/CAMERA/YYYY-MM-DD/TIME_KEY.jpg,
// written whole (an unnamed file, then a link to its name) or not at all.
#ifndef QUAR_HOST_CAMERAS_SNAPSHOT_STORE_H
#define QUAR_HOST_CAMERAS_SNAPSHOT_STORE_H

#include <cstdint>
#include <string>

#include "quar/api.h"

namespace quar_cameras {

// A name made safe as one path component: letters, digits, '.', '-' and
// '_' stay, anything else becomes '_', and it never starts with a dot.
QUAR_API std::string path_component(const std::string &name);

// The folder of root that holds a camera's pictures: path_component of its
// name. Two cameras whose folders are the same, or a camera whose folder is
// the snapshot log's name, cannot both run.
QUAR_API std::string snapshot_camera_folder(const std::string &camera);

// Why a camera named camera cannot keep its pictures beside one named
// other (they share a folder), or beside the snapshot log (other empty);
// empty when it can.
QUAR_API std::string snapshot_folder_clash(const std::string &camera, const std::string &other);

// How a camera's name becomes its folder's, for the messages of a clash.
inline constexpr const char *kCameraFolderRule =
    "a folder name keeps the ASCII letters, digits, '.', '-' and '_' of a camera's name, makes the rest '_' "
    "and keeps 128 characters";

// The picture's path relative to the snapshot folder, for an event at
// event_ms (UTC) with the given key: "cam-north/2026-12-25/001503.250_KEY.jpg".
QUAR_API std::string snapshot_relative_path(const std::string &camera, int64_t event_ms, const std::string &key);

// Writes data to root/relative (folders made as needed, mode 0750; the file
// 0640), through an unnamed file in the same folder (a unique temporary name
// where the file system has none), synced, then linked to its name; a file
// already there keeps its name and the new one gets "-2", "-3", ... before
// ".jpg". Writers of the same name at once never share a file. On success
// relative holds the name used.
QUAR_API bool snapshot_write(const std::string &root, std::string &relative, const std::string &data, std::string &why);

// The space left for an unprivileged writer on the snapshot folder's file
// system (its nearest existing parent's while it is not made yet), in
// bytes; -1 when it cannot be told.
QUAR_API int64_t snapshot_free_bytes(const std::string &root);

// Deletes the date folders of root/camera older than max_age_days (by their
// names, UTC) and the pictures in them. Returns the pictures deleted.
QUAR_API size_t snapshot_retention(const std::string &root, const std::string &camera, long max_age_days, int64_t now_ms);

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_SNAPSHOT_STORE_H
