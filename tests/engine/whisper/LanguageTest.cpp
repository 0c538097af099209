// The desktop's locale as a Whisper language code.
#include <gtest/gtest.h>

#include "engine/whisper/WhisperEngine.h"

using engine::whisper::languageOfLocale;

TEST(WhisperLanguage, LocaleNamesGiveWhisperLanguageCodes)
{
    const struct {
        const char *locale, *code;
    } cases[] = {
        {"en_US.UTF-8", "en"}, {"de_DE", "de"},       {"pt-BR", "pt"},   {"fr_CA.UTF-8@euro", "fr"},
        {"C", "en"},           {"C.UTF-8", "en"},     {"POSIX", "en"},   {"nb_NO.UTF-8", "no"},
        {"iw_IL", "he"},       {"EN_gb", "en"},       {"xx_YY", ""},     {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(languageOfLocale(c.locale), c.code) << c.locale;
}
