#include "models/ModelRegistry.h"

#include "platform/JSONReader.h"

#include <QFile>
#include <QRegularExpression>

#include <limits>

namespace quillmere {

namespace {

struct Entry {
    QString id;
    QString name;
    QString kindField; // "variant" or "repo"
    qint64 sizeMb = 0;
    QString description;
};

[[noreturn]] void corrupted(const QString &detail)
{
    throw RegistryDecodingError(RegistryDecodingError::Case::dataCorrupted, detail);
}

QString where(const char *list, std::size_t index)
{
    return QStringLiteral("%1[%2]").arg(QLatin1String(list)).arg(index);
}

// The registry's wording of what the shared reader found: "transcription[0]: missing
// "id"", "transcription[0]: "size_mb" is not an integer", "the top level is not an object".
[[noreturn]] void corrupted(const JSONDecodingError &error)
{
    const auto &place = error.place();
    const QString path = QString::fromStdString(place.path);
    switch (error.kind()) {
    case JSONDecodingError::Kind::dataCorrupted:
        corrupted(QStringLiteral("invalid JSON: %1").arg(error.detail()));
    case JSONDecodingError::Kind::keyNotFound: {
        const QString missing = QStringLiteral("missing \"%1\"").arg(QString::fromStdString(error.missing()));
        corrupted(path.isEmpty() ? missing : path + QStringLiteral(": ") + missing);
    }
    case JSONDecodingError::Kind::valueNotFound:
    case JSONDecodingError::Kind::typeMismatch:
        break;
    }
    const QString notWhat = QStringLiteral("is not ") + QString::fromLatin1(error.expected());
    if (path.isEmpty())
        corrupted(QStringLiteral("the top level ") + notWhat);
    if (place.key.empty())
        corrupted(path + QLatin1Char(' ') + notWhat);
    const QString member = QStringLiteral("\"%1\" ").arg(QString::fromStdString(place.key)) + notWhat;
    corrupted(place.parentPath.empty() ? member : QString::fromStdString(place.parentPath) + QStringLiteral(": ") + member);
}

qint64 requireSize(const JSONValue &entry, const QString &place)
{
    const nlohmann::json &size = entry["size_mb"].integer();
    // Unsigned values above the signed range do not fit the decoded type.
    if (size.is_number_unsigned() && size.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        corrupted(QStringLiteral("%1: \"size_mb\" does not fit a 64-bit integer").arg(place));
    const qint64 value = size.get<qint64>();
    // The byte count must fit an unsigned 64-bit integer.
    constexpr quint64 maxMb = std::numeric_limits<quint64>::max() / 1000000ull;
    if (value < 0 || quint64(value) > maxMb)
        corrupted(QStringLiteral("%1: \"size_mb\" %2 is out of range").arg(place).arg(value));
    return value;
}

// OWNER/NAME of letters, digits, '-', '_' and '.', neither part "." or "..".
bool isPlainRepoId(const QString &repo)
{
    static const QRegularExpression pattern(QStringLiteral("^([A-Za-z0-9_.\\-]+)/([A-Za-z0-9_.\\-]+)$"));
    const auto match = pattern.match(repo);
    if (!match.hasMatch())
        return false;
    for (int part = 1; part <= 2; ++part) {
        const QString text = match.captured(part);
        if (text == QLatin1String(".") || text == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isPlainVariant(const QString &variant)
{
    return !variant.isEmpty() && !variant.contains(QLatin1Char('/')) && !variant.contains(QLatin1Char('\\'))
        && variant != QLatin1String("..") && variant != QLatin1String(".") && !variant.contains(QChar(0));
}

QList<Entry> decodeList(const JSONValue &root, const char *list, const char *kindKey)
{
    QList<Entry> entries;
    std::size_t index = 0;
    for (const JSONValue &item : root[list].array()) {
        const QString place = where(list, index++);
        item.object();
        Entry e;
        e.id = item["id"].string();
        e.name = item["name"].string();
        e.kindField = item[kindKey].string();
        e.sizeMb = requireSize(item, place);
        e.description = item["description"].string();
        entries.append(std::move(e));
    }
    return entries;
}

struct Decoded {
    QList<Entry> transcription;
    QList<Entry> correction;
};

// Decodes the whole document: both lists must be valid for either registry.
Decoded decodeDocument(const QByteArray &document)
{
    Decoded d;
    try {
        const nlohmann::json root = JSONValue::parse(document);
        JSONValue(root).object();
        d.transcription = decodeList(JSONValue(root), "transcription", "variant");
        d.correction = decodeList(JSONValue(root), "correction", "repo");
    } catch (const JSONDecodingError &e) {
        corrupted(e);
    }
    for (qsizetype i = 0; i < d.transcription.size(); ++i) {
        if (!isPlainVariant(d.transcription[i].kindField))
            corrupted(QStringLiteral("%1: \"variant\" %2 is not a plain name")
                          .arg(where("transcription", std::size_t(i)), debugQuoted(d.transcription[i].kindField)));
    }
    for (qsizetype i = 0; i < d.correction.size(); ++i) {
        if (!isPlainRepoId(d.correction[i].kindField))
            corrupted(QStringLiteral("%1: \"repo\" %2 is not OWNER/NAME")
                          .arg(where("correction", std::size_t(i)), debugQuoted(d.correction[i].kindField)));
    }
    return d;
}

// The registry of one kind over its decoded list.
template <typename Registry>
Registry registryOf(const QList<Entry> &entries)
{
    using Spec = typename Registry::SpecType;
    QList<Spec> specs;
    for (const Entry &e : entries)
        specs.append(Spec{{e.id, e.name, e.description, quint64(e.sizeMb) * 1000000ull}, e.kindField});
    return Registry(std::move(specs));
}

// The registry of one kind read from the file; no file fails with RegistryFileError.
template <typename Registry>
Registry registryFromFile(const QString &path)
{
    const auto document = readRegistryFile(path);
    if (!document)
        throw RegistryFileError<typename Registry::SpecType>();
    return Registry::fromJson(*document);
}

} // namespace

std::optional<QByteArray> readRegistryFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw RegistryDecodingError(RegistryDecodingError::Case::unreadable, file.errorString());
    return file.readAll();
}

QString RegistryDecodingError::message() const
{
    switch (m_case) {
    case Case::unreadable:
        return QStringLiteral("Registry file could not be read: ") + m_detail;
    case Case::dataCorrupted:
        return QStringLiteral("Registry file is not valid: ") + m_detail;
    }
    return {};
}

QString RegistryDecodingError::caseDescription() const
{
    const char *name = m_case == Case::unreadable ? "unreadable" : "dataCorrupted";
    return QStringLiteral("%1(%2)").arg(QLatin1String(name), debugQuoted(m_detail));
}

WhisperModelRegistry WhisperModelRegistry::fromJson(const QByteArray &document)
{
    return registryOf<WhisperModelRegistry>(decodeDocument(document).transcription);
}

WhisperModelRegistry WhisperModelRegistry::fromResource(const QString &path)
{
    return registryFromFile<WhisperModelRegistry>(path);
}

LLMModelRegistry LLMModelRegistry::fromJson(const QByteArray &document)
{
    return registryOf<LLMModelRegistry>(decodeDocument(document).correction);
}

LLMModelRegistry LLMModelRegistry::fromResource(const QString &path)
{
    return registryFromFile<LLMModelRegistry>(path);
}

} // namespace quillmere
