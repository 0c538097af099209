#pragma once
// The user-defaults domain: a small handle over QSettings with the read rules the
// settings code relies on. Copies share one store.
#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>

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
    // Pushes pending writes to disk (writes are also flushed when the store closes), and reads
    // the file again when it changed on disk (a file moved away leaves an empty store).
    void sync();

    // Why the store's file could not be read when the store opened it, in words: a folder in
    // its place, a file that cannot be opened, or text that is not in the store's format.
    // None when the file was read or is absent.
    std::optional<QString> readProblem() const;

    QString fileName() const;

private:
    explicit UserDefaults(std::shared_ptr<QSettings> settings);
    std::shared_ptr<QSettings> m_settings;
};

} // namespace quillmere
