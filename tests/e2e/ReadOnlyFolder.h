#pragma once
// Starting a program with one folder read-only to it alone: a bind mount in a mount namespace
// of its own (unshare -m, which needs root). The program keeps the pid the start was given.
#include "AppSession.h"

#include <QString>
#include <QStringList>

#include <unistd.h>

namespace quillmere::test {

inline const QString kMountReadOnly = QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && ");

// The arguments for unshare that run program with folder read-only.
inline QStringList readOnlyFolderStart(const QString &folder, const QString &program)
{
    return {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), kMountReadOnly + QStringLiteral("exec \"$1\""),
            folder, program};
}

// Why folder cannot be made read-only that way here; empty when it can.
inline QString noReadOnlyFolder(const QString &folder)
{
    if (::geteuid() != 0 || !haveTool("unshare"))
        return QStringLiteral("mounts a folder read-only in a mount namespace, which needs root and unshare");
    if (!run(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                                         kMountReadOnly + QStringLiteral("! touch \"$0/probe\""), folder}))
        return QStringLiteral("no read-only bind mount in a mount namespace here");
    return {};
}

} // namespace quillmere::test
