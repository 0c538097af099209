#pragma once
// The temporary WAV files the Diagnostics pane plays: "quillmere_" + an upper-case UUID +
// ".wav" in the user's temporary folder, readable by the user only.
#include <QByteArray>
#include <QDir>
#include <QString>

namespace quillmere {

// A fresh path for one playback file in the folder.
QString newPlaybackFilePath(const QString &folder = QDir::tempPath());

// Whether a file name has the form of our playback files.
bool isPlaybackFileName(const QString &fileName);

// Creates the file with mode 0600 and writes the bytes. Never writes through a file or link
// that is already there. False with the reason in *error when it cannot.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error);

// Removes the playback files that an earlier run left behind (a quit while playing): regular
// files of this user named like ours. Returns how many were removed. Called at start-up.
int removeStalePlaybackFiles(const QString &folder = QDir::tempPath());

} // namespace quillmere
