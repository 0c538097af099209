#include "models/LocalWhisperModel.h"
#include "models/ModelRegistry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace quillmere;

namespace {

QByteArray doc(const std::string &transcription, const std::string &correction, const std::string &extra = {})
{
    return QByteArray::fromStdString("{" + extra + "\"transcription\": [" + transcription + "], \"correction\": [" +
                                     correction + "]}");
}

std::string whisperEntry(const std::string &id, const std::string &size = "75", const std::string &variant = "\"tiny\"",
                         const std::string &extra = {})
{
    return "{\"id\": \"" + id + "\", \"name\": \"Tiny\", \"variant\": " + variant + ", \"size_mb\": " + size +
           ", \"description\": \"Fast\"" + extra + "}";
}

std::string llmEntry(const std::string &id, const std::string &repo = "\"Owner/Name-GGUF\"", const std::string &size = "300")
{
    return "{\"id\": \"" + id + "\", \"name\": \"Small\", \"repo\": " + repo + ", \"size_mb\": " + size +
           ", \"description\": \"Chat\"}";
}

struct DecodeCase {
    const char *name;
    QByteArray document;
    bool valid;
    quint64 firstWhisperBytes = 0; // checked when valid and the list is not empty
};

const std::string kMaxMb = std::to_string(std::numeric_limits<quint64>::max() / 1000000ull);
const std::string kMaxMbPlusOne = std::to_string(std::numeric_limits<quint64>::max() / 1000000ull + 1);

class RegistryDecoding : public ::testing::TestWithParam<DecodeCase> {};

// A file that does not decode says where and what.
TEST(RegistryDecodingMessages, NameThePlaceAndTheFault)
{
    const std::pair<QByteArray, const char *> cases[] = {
        {"[]", "the top level is not an object"},
        {R"({"correction": []})", "missing \"transcription\""},
        {R"({"transcription": {}, "correction": []})", "\"transcription\" is not an array"},
        {doc("1", ""), "transcription[0] is not an object"},
        {doc(R"({"name": "Tiny"})", ""), "transcription[0]: missing \"id\""},
        {doc(whisperEntry("a", "\"75\""), ""), "transcription[0]: \"size_mb\" is not an integer"},
        {doc(whisperEntry("a", "75", "3"), ""), "transcription[0]: \"variant\" is not a string"},
        {doc(whisperEntry("a"), llmEntry("b", "null")), "correction[0]: \"repo\" is not a string"},
    };
    for (const auto &[document, detail] : cases) {
        try {
            WhisperModelRegistry::fromJson(document);
            ADD_FAILURE() << document.toStdString();
        } catch (const RegistryDecodingError &e) {
            EXPECT_EQ(e.message().toStdString(), std::string("Registry file is not valid: ") + detail);
        }
    }
    try {
        WhisperModelRegistry::fromJson("{");
        ADD_FAILURE() << "not JSON";
    } catch (const RegistryDecodingError &e) {
        EXPECT_TRUE(e.message().startsWith("Registry file is not valid: invalid JSON: ")) << e.message().toStdString();
    }
}

TEST_P(RegistryDecoding, BothRegistriesAgreeOnTheWholeFile)
{
    const DecodeCase &c = GetParam();
    if (!c.valid) {
        // Each registry decodes the whole document, so both refuse it.
        EXPECT_THROW(WhisperModelRegistry::fromJson(c.document), RegistryDecodingError) << c.name;
        EXPECT_THROW(LLMModelRegistry::fromJson(c.document), RegistryDecodingError) << c.name;
        return;
    }
    const auto speech = WhisperModelRegistry::fromJson(c.document);
    const auto correction = LLMModelRegistry::fromJson(c.document);
    if (!speech.availableModels().isEmpty()) {
        EXPECT_EQ(speech.availableModels().first().sizeBytes, c.firstWhisperBytes) << c.name;
    }
    (void)correction;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDecoding,
    ::testing::Values(
        DecodeCase{"both_lists_empty", doc("", ""), true},
        DecodeCase{"size_1500", doc(whisperEntry("a", "1500"), llmEntry("c")), true, 1500000000ull},
        DecodeCase{"size_0", doc(whisperEntry("a", "0"), llmEntry("c")), true, 0},
        DecodeCase{"size_upper_bound", doc(whisperEntry("a", kMaxMb), llmEntry("c")), true,
                   (std::numeric_limits<quint64>::max() / 1000000ull) * 1000000ull},
        DecodeCase{"extra_members_ignored", doc(whisperEntry("a", "5", "\"tiny\"", ", \"sha\": 7"), llmEntry("c"), "\"version\": 2, "),
                   true, 5000000ull},
        DecodeCase{"size_above_upper_bound", doc(whisperEntry("a", kMaxMbPlusOne), ""), false},
        DecodeCase{"size_negative", doc(whisperEntry("a", "-1"), ""), false},
        DecodeCase{"size_fraction", doc(whisperEntry("a", "12.5"), ""), false},
        DecodeCase{"size_whole_float", doc(whisperEntry("a", "12.0"), ""), false},
        DecodeCase{"size_string", doc(whisperEntry("a", "\"12\""), ""), false},
        DecodeCase{"size_null", doc(whisperEntry("a", "null"), ""), false},
        DecodeCase{"size_beyond_int64", doc(whisperEntry("a", "18446744073709551615"), ""), false},
        // Found by fuzzing: a number beyond double range is an error of its own in the parser.
        DecodeCase{"size_beyond_double", doc(whisperEntry("a", "1e400"), ""), false},
        DecodeCase{"correction_size_fraction", doc("", llmEntry("c", "\"O/N\"", "1.5")), false},
        DecodeCase{"variant_null", doc(whisperEntry("a", "1", "null"), ""), false},
        DecodeCase{"variant_number", doc(whisperEntry("a", "1", "3"), ""), false},
        DecodeCase{"variant_with_slash", doc(whisperEntry("a", "1", "\"../../x\""), ""), false},
        DecodeCase{"variant_with_backslash", doc(whisperEntry("a", "1", "\"a\\\\b\""), ""), false},
        DecodeCase{"variant_dotdot", doc(whisperEntry("a", "1", "\"..\""), ""), false},
        DecodeCase{"missing_description", doc("{\"id\": \"a\", \"name\": \"n\", \"variant\": \"v\", \"size_mb\": 1}", ""), false},
        DecodeCase{"repo_without_owner", doc("", llmEntry("c", "\"Name\"")), false},
        DecodeCase{"repo_three_levels", doc("", llmEntry("c", "\"a/b/c\"")), false},
        DecodeCase{"repo_absolute", doc("", llmEntry("c", "\"/etc/passwd\"")), false},
        DecodeCase{"repo_dotdot_name", doc("", llmEntry("c", "\"owner/..\"")), false},
        DecodeCase{"repo_dotdot_owner", doc("", llmEntry("c", "\"../name\"")), false},
        DecodeCase{"repo_backslash", doc("", llmEntry("c", "\"a\\\\b/c\"")), false},
        DecodeCase{"repo_missing", doc("", "{\"id\": \"c\", \"name\": \"n\", \"size_mb\": 1, \"description\": \"d\"}"), false},
        DecodeCase{"correction_list_missing", QByteArray("{\"transcription\": []}"), false},
        DecodeCase{"transcription_not_a_list", QByteArray("{\"transcription\": {}, \"correction\": []}"), false},
        DecodeCase{"entry_not_an_object", doc("3", ""), false},
        DecodeCase{"top_level_list", QByteArray("[]"), false},
        DecodeCase{"malformed_json", QByteArray("{\"transcription\": [}"), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Registry, KeepsFileOrderAndFindsTheFirstOfDuplicateIds)
{
    const auto registry = LLMModelRegistry::fromJson(
        doc("", llmEntry("dup", "\"First/Model\"") + "," + llmEntry("other") + "," + llmEntry("dup", "\"Second/Model\"")));
    ASSERT_EQ(registry.availableModels().size(), 3);
    EXPECT_EQ(registry.availableModels()[1].id, "other");
    ASSERT_TRUE(registry.spec(QStringLiteral("dup")));
    EXPECT_EQ(registry.spec(QStringLiteral("dup"))->huggingFaceRepo, "First/Model");
    EXPECT_FALSE(registry.spec(QStringLiteral("DUP")));
    EXPECT_FALSE(registry.spec(QStringLiteral("dup ")));
}

TEST(Registry, MapsEveryField)
{
    const QByteArray document = doc(whisperEntry("w", "148", "\"base\""), llmEntry("l", "\"Qwen/Qwen2.5-1.5B-Instruct-GGUF\"", "1117"));
    const WhisperModelSpec w = WhisperModelRegistry::fromJson(document).availableModels().at(0);
    EXPECT_EQ(w, (WhisperModelSpec{{"w", "Tiny", "Fast", 148000000ull}, "base"}));
    const LLMModelSpec l = LLMModelRegistry::fromJson(document).availableModels().at(0);
    EXPECT_EQ(l, (LLMModelSpec{{"l", "Small", "Chat", 1117000000ull}, "Qwen/Qwen2.5-1.5B-Instruct-GGUF"}));
}

TEST(Registry, SpecsDifferingOnlyInDescriptionAreNotEqual)
{
    WhisperModelSpec a{{"id", "Name", "One", 1}, "tiny"};
    WhisperModelSpec b = a;
    b.description = "Two";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}

TEST(Registry, MissingFileIsFileNotFound)
{
    try {
        WhisperModelRegistry::fromResource(QStringLiteral(":/no-such-registry.json"));
        FAIL() << "expected fileNotFound";
    } catch (const WhisperRegistryError &e) {
        EXPECT_EQ(e.message(), "Registry file not found in bundle");
    }
    try {
        LLMModelRegistry::fromResource(QStringLiteral("/nonexistent/registry.json"));
        FAIL() << "expected fileNotFound";
    } catch (const LLMRegistryError &e) {
        EXPECT_EQ(e.message(), "Registry file not found in bundle");
    }
}

TEST(Registry, ShippedFileOffersChoicesOfBothKinds)
{
    const auto speech = WhisperModelRegistry::fromResource();
    const auto correction = LLMModelRegistry::fromResource();
    EXPECT_GE(speech.availableModels().size(), 3);
    EXPECT_GE(correction.availableModels().size(), 2);
    QStringList ids;
    for (const auto &s : speech.availableModels()) {
        EXPECT_GT(s.sizeBytes, 0u) << s.id.toStdString();
        EXPECT_FALSE(s.name.isEmpty());
        EXPECT_FALSE(s.description.isEmpty());
        ids.append(s.id);
    }
    for (const auto &s : correction.availableModels()) {
        EXPECT_GT(s.sizeBytes, 0u) << s.id.toStdString();
        EXPECT_TRUE(s.huggingFaceRepo.contains(QLatin1Char('/')));
        ids.append(s.id);
    }
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), speech.availableModels().size() + correction.availableModels().size());
}

TEST(FormattedSize, DecimalMegabytesAndGigabytes)
{
    const std::pair<quint64, const char *> cases[] = {
        {0, "0 MB"},
        {75000000ull, "75 MB"},
        {999600000ull, "1000 MB"},
        {1000000000ull, "1.0 GB"},
        {1117000000ull, "1.1 GB"},
    };
    for (const auto &[bytes, text] : cases) {
        ModelSpec spec{"id", "n", "d", bytes};
        EXPECT_EQ(spec.formattedSize(), QString::fromLatin1(text)) << bytes;
    }
}

} // namespace
