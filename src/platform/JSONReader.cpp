/*
 * Parses bytes into an nlohmann document and reads it through JSONValue cursors, each a pointer
 * into that document plus the path that led there. Every step down extends the path, and an
 * accessor that meets the wrong type or a missing key throws a JSONDecodingError carrying it. The
 * cursors own nothing, so the parsed document must outlive them and stay unmodified while they are
 * used.
 */
#include "platform/JSONReader.h"

#include <QStringDecoder>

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
    // Reached only if the value is none of the enumerators.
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

// "line 2, column 5" of the byte the parser stopped at (counted from 1, as it counts).
QString position(const QByteArray &bytes, std::size_t byte)
{
    // At an unexpected end of input the parser's count can be one past the last byte, so it is
    // clamped before the view is made.
    const qsizetype read = qsizetype(qMin<std::size_t>(byte, std::size_t(bytes.size())));
    const QByteArrayView seen(bytes.constData(), read);
    const qsizetype lineStart = seen.lastIndexOf('\n') + 1;
    // Columns count bytes, not characters. When the parser stopped at a newline itself, the
    // subtraction gives 0 and is raised to 1.
    return QStringLiteral("line %1, column %2").arg(seen.count('\n') + 1).arg(qMax<qsizetype>(1, qsizetype(byte) - lineStart));
}

QString where(const std::string &path)
{
    return path.empty() ? QStringLiteral("the top level") : QString::fromStdString(path);
}

} // namespace

JSONDecodingError JSONDecodingError::notJSON(QString detail)
{
    JSONDecodingError e(Kind::dataCorrupted, {});
    e.m_detail = std::move(detail);
    return e;
}

JSONDecodingError JSONDecodingError::missingKey(Place place, std::string key)
{
    JSONDecodingError e(Kind::keyNotFound, std::move(place));
    e.m_missing = std::move(key);
    return e;
}

JSONDecodingError JSONDecodingError::wrongType(Place place, const char *expected, nlohmann::json::value_t found)
{
    JSONDecodingError e(found == nlohmann::json::value_t::null ? Kind::valueNotFound : Kind::typeMismatch,
                        std::move(place));
    // Only the pointer is kept, so expected must outlive the error; the callers here pass string
    // literals.
    e.m_expected = expected;
    e.m_found = found;
    return e;
}

QString JSONDecodingError::message() const
{
    switch (m_kind) {
    case Kind::dataCorrupted: return QStringLiteral("The server's answer is not valid JSON (%1)").arg(m_detail);
    case Kind::keyNotFound:
        return QStringLiteral("No value for the key \"%1\" at %2")
            .arg(QString::fromStdString(m_missing), where(m_place.path));
    case Kind::valueNotFound:
    case Kind::typeMismatch:
        // typeName wants a value, so an empty one of the recorded type is built just to be named.
        // A fraction read through integer() gives "Expected an integer ... but found a number".
        return QStringLiteral("Expected %1 at %2 but found %3")
            .arg(QString::fromLatin1(m_expected), where(m_place.path),
                 QString::fromLatin1(typeName(nlohmann::json(m_found))));
    }
    return {};
}

QString JSONDecodingError::caseDescription() const
{
    return QString::fromLatin1(kindName(m_kind)) + QLatin1Char('(') + debugQuoted(message()) + QLatin1Char(')');
}

nlohmann::json JSONValue::parse(const QByteArray &bytes)
{
    try {
        // parse_error derives from the general exception, so its handler has to come first or the
        // position would be lost.
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error &e) {
        throw JSONDecodingError::notJSON(position(bytes, e.byte));
    } catch (const nlohmann::json::exception &) { // out_of_range, for a number like 1e400
        throw JSONDecodingError::notJSON(QStringLiteral("a number out of range"));
    }
}

nlohmann::json JSONValue::parseAnswer(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() returns a lazy result: storing it as a QString runs the conversion, and only then
    // does hasError() know the outcome.
    const QString text = decoder.decode(bytes);
    // Valid input is parsed from the original bytes. After a replacement, error positions count in
    // the repaired bytes, where each U+FFFD takes three.
    return parse(decoder.hasError() ? text.toUtf8() : bytes);
}

JSONValue JSONValue::child(const nlohmann::json &value, const char *key) const
{
    // "choices[0].message" and "content" give "choices[0].message.content"; at the top level the
    // key stands alone, without a leading dot.
    const std::string path = m_place.path.empty() ? std::string(key) : m_place.path + "." + key;
    return JSONValue(value, JSONDecodingError::Place{path, m_place.path, key});
}

void JSONValue::mismatch(const char *expected) const
{
    throw JSONDecodingError::wrongType(m_place, expected, m_value->type());
}

JSONValue JSONValue::operator[](const char *key) const
{
    // Checked first because find() on a non-object just returns end(), which would be reported as
    // a missing key instead of a wrong type.
    object();
    const auto it = m_value->find(key);
    if (it == m_value->end())
        throw JSONDecodingError::missingKey(m_place, key);
    // A null member is returned like any other; it fails as valueNotFound once a typed accessor
    // reads it.
    return child(*it, key);
}

std::optional<JSONValue> JSONValue::optional(const char *key) const
{
    // Only the member is optional: a value that is not an object still throws.
    object();
    const auto it = m_value->find(key);
    if (it == m_value->end() || it->is_null())
        return std::nullopt;
    return child(*it, key);
}

const nlohmann::json &JSONValue::object() const
{
    if (!m_value->is_object())
        mismatch("an object");
    return *m_value;
}

const nlohmann::json &JSONValue::integer() const
{
    // Holds for signed and unsigned integers; 1.0 is parsed as a float and is refused.
    if (!m_value->is_number_integer())
        mismatch("an integer");
    return *m_value;
}

QString JSONValue::string() const
{
    if (!m_value->is_string())
        mismatch("a string");
    return QString::fromStdString(m_value->get_ref<const std::string &>());
}

QList<JSONValue> JSONValue::array() const
{
    if (!m_value->is_array())
        mismatch("an array");
    // Elements get their index in the path, "choices[0]" or "[0]" at the top level, but no parent
    // path or key, which only child() fills in.
    QList<JSONValue> items;
    items.reserve(qsizetype(m_value->size()));
    std::size_t index = 0;
    for (const auto &item : *m_value)
        items.append(JSONValue(item, m_place.path + "[" + std::to_string(index++) + "]"));
    return items;
}

} // namespace quillmere
