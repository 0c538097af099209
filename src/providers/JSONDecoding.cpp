/*
 * Reads JSON so that each failure names the place where it happened. JSONValue::parse turns bytes
 * into a document; the accessors then step down through it, and every value they hand out carries
 * the path that led to it. An accessor that meets the wrong type throws through mismatch(), whose
 * message quotes that path.
 */
#include "providers/JSONDecoding.h"

namespace quillmere {

namespace {

const char *kindName(JSONDecodingError::Kind kind)
{
    switch (kind) {
    case JSONDecodingError::Kind::dataCorrupted: return "dataCorrupted";
    case JSONDecodingError::Kind::keyNotFound: return "keyNotFound";
    case JSONDecodingError::Kind::valueNotFound: return "valueNotFound";
    case JSONDecodingError::Kind::typeMismatch: return "typeMismatch";
    }
    // Reached only by a value outside the enumeration; the cases above cover each named kind.
    return "dataCorrupted";
}

const char *typeName(const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

QString where(const std::string &path)
{
    return path.empty() ? QStringLiteral("the top level") : QString::fromStdString(path);
}

} // namespace

QString JSONDecodingError::caseDescription() const
{
    return QString::fromLatin1(kindName(m_kind)) + QLatin1Char('(') + debugQuoted(m_description)
           + QLatin1Char(')');
}

nlohmann::json JSONValue::parse(const QByteArray &bytes)
{
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &e) { // parse_error, or out_of_range for a number like 1e400
        // what() starts with "[json.exception.parse_error.101] "; keep the readable rest.
        std::string detail = e.what();
        // Cuts at the first "] ", the end of the library's prefix; a message without one is kept
        // whole.
        if (const auto pos = detail.find("] "); pos != std::string::npos)
            detail = detail.substr(pos + 2);
        throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted,
                                QStringLiteral("The data is not valid JSON: ")
                                    + QString::fromStdString(detail));
    }
}

// Under "data[0]" the key "id" gives "data[0].id"; at the top level, where the path is empty, just
// "id".
std::string JSONValue::member(const char *key) const
{
    return m_path.empty() ? std::string(key) : m_path + "." + key;
}

// Always throws, and the accessors rely on that: what follows their type check would be wrong for
// another type. A null counts as valueNotFound, anything else as typeMismatch, as in "Expected a
// string at data[0].id but found null".
void JSONValue::mismatch(const char *expected) const
{
    const bool isNull = m_value->is_null();
    throw JSONDecodingError(isNull ? JSONDecodingError::Kind::valueNotFound
                                   : JSONDecodingError::Kind::typeMismatch,
                            QStringLiteral("Expected %1 at %2 but found %3")
                                .arg(QString::fromLatin1(expected), where(m_path),
                                     QString::fromLatin1(typeName(*m_value))));
}

// Only a missing key fails here. A member that is null is returned, and fails once it is read as a
// string or an array.
JSONValue JSONValue::operator[](const char *key) const
{
    if (!m_value->is_object())
        mismatch("an object");
    const auto it = m_value->find(key);
    if (it == m_value->end())
        throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound,
                                QStringLiteral("No value for the key \"%1\" at %2")
                                    .arg(QString::fromUtf8(key), where(m_path)));
    return JSONValue(*it, member(key));
}

// Missing and null both give nothing, but a member of the wrong type is still returned and throws
// when read. Asking a value that is no object throws as well.
std::optional<JSONValue> JSONValue::optional(const char *key) const
{
    if (!m_value->is_object())
        mismatch("an object");
    const auto it = m_value->find(key);
    if (it == m_value->end() || it->is_null())
        return std::nullopt;
    return JSONValue(*it, member(key));
}

QString JSONValue::string() const
{
    if (!m_value->is_string())
        mismatch("a string");
    return QString::fromStdString(m_value->get_ref<const std::string &>());
}

// Each item's path gets its index from zero, so the third item of "data" is "data[2]". An empty
// array gives an empty list.
QList<JSONValue> JSONValue::array() const
{
    if (!m_value->is_array())
        mismatch("an array");
    QList<JSONValue> items;
    items.reserve(qsizetype(m_value->size()));
    std::size_t index = 0;
    for (const auto &item : *m_value)
        items.append(JSONValue(item, m_path + "[" + std::to_string(index++) + "]"));
    return items;
}

} // namespace quillmere
