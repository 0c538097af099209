#include "configuration/JSONReading.h"

#include "platform/JSONReader.h"

namespace quillmere {

QString ConfigDecodingError::caseDescription() const
{
    const char *name = "dataCorrupted";
    switch (m_kind) {
    case Kind::typeMismatch: name = "typeMismatch"; break;
    case Kind::keyNotFound: name = "keyNotFound"; break;
    case Kind::dataCorrupted: name = "dataCorrupted"; break;
    }
    return QString::fromLatin1(name) + QLatin1Char('(') + debugQuoted(m_description) + QLatin1Char(')');
}

namespace json_reading {

namespace {
QString fromView(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

void typeMismatch(const QString &description)
{
    throw ConfigDecodingError(ConfigDecodingError::Kind::typeMismatch, description);
}

void keyNotFound(std::string_view key)
{
    throw ConfigDecodingError(ConfigDecodingError::Kind::keyNotFound,
                              QStringLiteral("No value associated with key \"%1\".").arg(fromView(key)));
}

void dataCorrupted(const QString &description)
{
    throw ConfigDecodingError(ConfigDecodingError::Kind::dataCorrupted, description);
}

namespace {

// The stored configurations' wording of what the shared reader found.
[[noreturn]] void reword(const JSONDecodingError &error, std::string_view what)
{
    const QString found = QString::fromUtf8(nlohmann::json(error.found()).type_name());
    switch (error.kind()) {
    case JSONDecodingError::Kind::dataCorrupted:
        dataCorrupted(QStringLiteral("The given data was not valid JSON (%1).").arg(error.detail()));
    case JSONDecodingError::Kind::keyNotFound:
        keyNotFound(error.missing());
    case JSONDecodingError::Kind::valueNotFound:
    case JSONDecodingError::Kind::typeMismatch:
        if (error.place().key.empty())
            typeMismatch(QStringLiteral("Expected an object for %1 but found %2.").arg(fromView(what), found));
        typeMismatch(QStringLiteral("Expected a string under \"%1\" but found %2.")
                         .arg(QString::fromStdString(error.place().key), found));
    }
    dataCorrupted(error.message());
}

} // namespace

void requireObject(const nlohmann::json &j, std::string_view what)
{
    try {
        JSONValue(j).object();
    } catch (const JSONDecodingError &e) {
        reword(e, what);
    }
}

const nlohmann::json &member(const nlohmann::json &object, std::string_view key)
{
    try {
        return JSONValue(object)[std::string(key).c_str()].raw();
    } catch (const JSONDecodingError &e) {
        reword(e, {});
    }
}

QString stringMember(const nlohmann::json &object, std::string_view key)
{
    try {
        return JSONValue(object)[std::string(key).c_str()].string();
    } catch (const JSONDecodingError &e) {
        reword(e, {});
    }
}

size_t caseKey(const nlohmann::json &object, const std::array<std::string_view, 3> &names)
{
    size_t found = names.size();
    int count = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (object.contains(names[i])) {
            found = i;
            ++count;
        }
    }
    if (count != 1)
        typeMismatch(QStringLiteral("Invalid number of keys found, expected one."));
    requireObject(object.at(names[found]), names[found]);
    return found;
}

nlohmann::json parse(const QByteArray &bytes)
{
    try {
        return JSONValue::parse(bytes);
    } catch (const JSONDecodingError &e) {
        reword(e, {});
    }
}

QByteArray dump(const nlohmann::json &j)
{
    const std::string text = j.dump();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace json_reading
} // namespace quillmere
