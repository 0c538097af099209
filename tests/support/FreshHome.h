#pragma once
// The environment of an application started as a new user would meet it: a fresh HOME (its
// configuration, data and cache folders below it) on the given X display.
#include <QDir>
#include <QProcessEnvironment>
#include <QString>

namespace quillmere::test {

inline QProcessEnvironment freshHome(const QString &home, const QString &display)
{
    QDir().mkpath(home + QStringLiteral("/.config"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

} // namespace quillmere::test
