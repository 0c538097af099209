#pragma once
// The one strict reader of the JSON that comes from outside (stored configurations, the
// model registry, vendors' answers): every required key present with a value of the
// required type, other keys ignored, each position named by its path
// ("choices[0].message.content"). Failures are JSONDecodingError, which says what went wrong
// and where; its message is the vendors' answers' wording, and other callers word the same
// facts their own way.
#include "platform/AppError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillmere {

class JSONDecodingError : public AppError {
public:
    enum class Kind {
        dataCorrupted, // not JSON
        keyNotFound,   // a required key is missing
        valueNotFound, // null where a value is required
        typeMismatch,  // a value of another type
    };

    // Where it went wrong: the path of the value (empty: the top level); for a member
    // value, also the path of its object and its key.
    struct Place {
        std::string path;
        std::string parentPath;
        std::string key;
    };

    // The document is not JSON; detail says where, in the reader's words ("line 1,
    // column 11"), never in the parser's.
    static JSONDecodingError notJSON(QString detail);
    // The object at place has no member key.
    static JSONDecodingError missingKey(Place place, std::string key);
    // The value at place is not of the expected type ("a string", "an object", ...); a null
    // is a missing value (valueNotFound).
    static JSONDecodingError wrongType(Place place, const char *expected, nlohmann::json::value_t found);

    Kind kind() const { return m_kind; }
    const Place &place() const { return m_place; }
    // keyNotFound: the missing key.
    const std::string &missing() const { return m_missing; }
    const char *expected() const { return m_expected; }
    nlohmann::json::value_t found() const { return m_found; }
    // dataCorrupted: where the document stops being JSON ("line 1, column 11").
    const QString &detail() const { return m_detail; }

    QString message() const override;
    QString caseDescription() const override;

private:
    JSONDecodingError(Kind kind, Place place) : m_kind(kind), m_place(std::move(place)) {}

    Kind m_kind;
    Place m_place;
    std::string m_missing;
    const char *m_expected = "";
    nlohmann::json::value_t m_found = nlohmann::json::value_t::null;
    QString m_detail;
};

// A position in a parsed document; the path names it in error descriptions
// ("choices[0].message.content").
class JSONValue {
public:
    // Throws dataCorrupted when the bytes are not one JSON document.
    static nlohmann::json parse(const QByteArray &bytes);
    // A server's answer: bytes that are not UTF-8 read as U+FFFD (as the vendors' own clients
    // read them), the rest as parse does.
    static nlohmann::json parseAnswer(const QByteArray &bytes);

    explicit JSONValue(const nlohmann::json &value, std::string path = {})
        : m_value(&value), m_place{std::move(path), {}, {}} {}

    // The member under key: the value must be an object holding it.
    JSONValue operator[](const char *key) const;
    // The member under key, or none when it is missing or null.
    std::optional<JSONValue> optional(const char *key) const;

    QString string() const;
    QList<JSONValue> array() const;
    // The value itself, which must be an object or an integer number.
    const nlohmann::json &object() const;
    const nlohmann::json &integer() const;

    const nlohmann::json &raw() const { return *m_value; }

private:
    JSONValue(const nlohmann::json &value, JSONDecodingError::Place place) : m_value(&value), m_place(std::move(place)) {}
    [[noreturn]] void mismatch(const char *expected) const;
    JSONValue child(const nlohmann::json &value, const char *key) const;

    const nlohmann::json *m_value;
    JSONDecodingError::Place m_place;
};

} // namespace quillmere
