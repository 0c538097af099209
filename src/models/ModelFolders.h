#pragma once
// Creation, presence test and removal of model folders.
#include <QString>

namespace quillmere::detail {

// Creates the folder and the missing ones above it; one that exists is fine. Throws
// ModelFileError::cannotCreateFolder with the system's reason ("Not a directory").
void makeFolder(const QString &path);
// True when anything (file, folder, link) exists at the path.
bool pathExists(const QString &path);
// Removes whatever is at the path (a link itself, not its target); nothing there is fine.
// Throws ModelFileError::cannotRemove.
void removePath(const QString &path);

} // namespace quillmere::detail
