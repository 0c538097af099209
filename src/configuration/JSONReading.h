#pragma once
// Strict reading helpers shared by the configuration types: every key required, every
// value of its exact JSON type. They read through the shared reader (platform/JSONReader.h)
// and say what it found in the stored configurations' words, as ConfigDecodingError.
#include "configuration/ConfigDecoding.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace quillmere::json_reading {

inline nlohmann::json toJSON(const QString &text)
{
    return nlohmann::json(text.toStdString());
}

[[noreturn]] void typeMismatch(const QString &description);
[[noreturn]] void keyNotFound(std::string_view key);
[[noreturn]] void dataCorrupted(const QString &description);

// j must be an object; throws typeMismatch otherwise.
void requireObject(const nlohmann::json &j, std::string_view what);
// The member under key; keyNotFound when absent.
const nlohmann::json &member(const nlohmann::json &object, std::string_view key);
// The string member under key; keyNotFound / typeMismatch.
QString stringMember(const nlohmann::json &object, std::string_view key);

// The one case key of an enumeration object with payloads. Only the given names count;
// anything but exactly one of them fails with "Invalid number of keys found, expected one.".
// Returns its index in names; the payload must be an object.
size_t caseKey(const nlohmann::json &object, const std::array<std::string_view, 3> &names);

// Parses UTF-8 JSON; dataCorrupted when it is not JSON.
nlohmann::json parse(const QByteArray &bytes);
// Compact UTF-8.
QByteArray dump(const nlohmann::json &j);

// Runs read(json) and turns any library error into ConfigDecodingError.
template <typename T>
T decode(const QByteArray &bytes)
{
    const nlohmann::json j = parse(bytes);
    try {
        return j.get<T>();
    } catch (const nlohmann::json::type_error &e) {
        typeMismatch(QString::fromUtf8(e.what()));
    } catch (const nlohmann::json::out_of_range &e) {
        dataCorrupted(QString::fromUtf8(e.what()));
    } catch (const nlohmann::json::exception &e) {
        dataCorrupted(QString::fromUtf8(e.what()));
    }
}

} // namespace quillmere::json_reading
