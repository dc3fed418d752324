// The operator's view of the track picture: "track show [<identity>]".
#ifndef QUAR_HOST_PICTURE_TRACK_COMMANDS_H
#define QUAR_HOST_PICTURE_TRACK_COMMANDS_H

namespace quar_picture {

// Registers the commands (they read the running picture); false when the
// registry refused them.
bool track_commands_register();
void track_commands_unregister();

} // namespace quar_picture

#endif // QUAR_HOST_PICTURE_TRACK_COMMANDS_H
