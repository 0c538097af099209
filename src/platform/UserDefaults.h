#pragma once
// On Linux an INI file, $XDG_CONFIG_HOME/Quillmere/Quillmere.conf, read and written through
// QSettings: the user-defaults domain as a small handle with the read rules the settings code
// relies on. Copies share one store. The file is opened at the first read or
// write (after readProblem has looked at it without opening it), and every write goes to disk
// at once. A path that is not a regular file (a FIFO, a folder) is never opened: the store
// then holds what is set in memory, and writeProblem says why.
#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

class UserDefaults {
public:
    // The application's own domain: native QSettings location, "Quillmere"/"Quillmere".
    static UserDefaults standard();
    // A domain kept in one INI file (tests, tools).
    static UserDefaults atFile(const QString &path);

    // The stored string, or none when nothing (or data) is stored under the key.
    std::optional<QString> string(const QString &key) const;
    // 0 for an absent key and for a stored value that is not a number;
    // a fractional number is truncated toward zero.
    qint64 integer(const QString &key) const;
    // false when absent; "true"/"1"/non-zero numbers read as true.
    bool boolean(const QString &key) const;
    // The stored bytes, or none unless a data value is stored under the key.
    std::optional<QByteArray> data(const QString &key) const;
    // Whether anything at all is stored under the key.
    bool contains(const QString &key) const;
    QStringList allKeys() const;

    void setString(const QString &key, const QString &value);
    void setInteger(const QString &key, qint64 value);
    void setBoolean(const QString &key, bool value);
    void setData(const QString &key, const QByteArray &value);
    void remove(const QString &key);
    // Pushes pending writes to disk, and reads the file again when it changed on disk.
    void sync();
    // Drops what was read and opens the file anew at the next use (a file moved away leaves
    // an empty store).
    void reopen();

    // Why the store's file cannot be read, in words: a folder or something else that is not a
    // regular file in its place (found without opening it: a FIFO would block), a file that
    // cannot be opened, or text that is not in the store's format. None when the file was read
    // or is absent.
    std::optional<QString> readProblem() const;
    // Why a write did not reach the file (the first that failed), in words; none while every
    // write did.
    std::optional<QString> writeProblem() const;

    QString fileName() const;

    struct Store;

private:
    explicit UserDefaults(std::shared_ptr<Store> store);
    QSettings &settings() const;
    void written();
    std::shared_ptr<Store> m_store;
};

} // namespace quillmere
