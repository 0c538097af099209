// Which replies of a correction model replace the text: corrections of real errors do;
// replies that drop, add, answer, repeat or rewrite do not. The counts of each case show
// how far it lies from the limits.
#include "providers/CorrectionReview.h"
#include "support/LongDictation.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace quillmere {
namespace {

struct ReviewCase {
    const char *name;
    QString text;
    QString reply;
    std::optional<QString> kept; // the text that replaces the dictation; none when the reply is discarded
};

[[maybe_unused]] void PrintTo(const ReviewCase &c, std::ostream *os) { *os << c.name; }

const QString paragraph = QStringLiteral(
    "we met with the client on tuesday and they said there happy with the design but they want to change the "
    "colours of the logo and the font on the home page. i told them we can have a new version ready by next week if "
    "they send us there feedback by friday");
const char *const paragraphCorrected =
    "We met with the client on Tuesday, and they said they're happy with the design, but they want to change the "
    "colours of the logo and the font on the home page. I told them we can have a new version ready by next week if "
    "they send us their feedback by Friday.";

class Review : public ::testing::TestWithParam<ReviewCase> {};

TEST_P(Review, KeepsCorrectionsOnly)
{
    const ReviewCase &c = GetParam();
    const CorrectionReview review = reviewCorrection(c.text, c.reply);
    const WordChanges w = compareWords(c.text, review.text);
    const std::string counts = "words " + std::to_string(w.textWords) + ", lost " + std::to_string(w.lost) + ", added "
                               + std::to_string(w.added) + ", changed " + std::to_string(w.changed);
    if (c.kept) {
        EXPECT_FALSE(review.discarded) << counts << ": " << review.discarded->toStdString();
        EXPECT_EQ(review.text.toStdString(), c.kept->toStdString()) << counts;
    } else {
        EXPECT_TRUE(review.discarded) << counts << ": " << review.text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Review,
    ::testing::Values(
        // Corrections of real errors: kept.
        ReviewCase{"homophones", "their going too the store tomorrow", "They're going to the store tomorrow.",
                   "They're going to the store tomorrow."},
        ReviewCase{"moreHomophones", "I no that your right about the whether",
                   "I know that you're right about the weather.", "I know that you're right about the weather."},
        ReviewCase{"punctuation", "hello how are you doing today i hope all is well",
                   "Hello, how are you doing today? I hope all is well.",
                   "Hello, how are you doing today? I hope all is well."},
        ReviewCase{"casing", "i met john in paris last june", "I met John in Paris last June.",
                   "I met John in Paris last June."},
        ReviewCase{"droppedArticle", "I went to store yesterday", "I went to the store yesterday.",
                   "I went to the store yesterday."},
        ReviewCase{"spelling", "I recieve teh package tommorow", "I receive the package tomorrow.",
                   "I receive the package tomorrow."},
        ReviewCase{"grammar", "me and him goes to school every day", "He and I go to school every day.",
                   "He and I go to school every day."},
        ReviewCase{"misheardWord", "The quick brown fox dumps over the lazy dog.",
                   "The quick brown fox jumps over the lazy dog.", "The quick brown fox jumps over the lazy dog."},
        ReviewCase{"wrongPreposition", "Hello World, this is a test on the dictation system.",
                   "Hello world, this is a test of the dictation system.",
                   "Hello world, this is a test of the dictation system."},
        ReviewCase{"manyGrammarErrors",
                   "i has went to the store yesterday and buyed three apple, then me and him walks home becuase the "
                   "bus were late",
                   "I went to the store yesterday and bought three apples, then he and I walked home because the bus "
                   "was late.",
                   "I went to the store yesterday and bought three apples, then he and I walked home because the bus "
                   "was late."},
        ReviewCase{"homophonesAndContractions",
                   "their going too the meeting at for oclock but they dont no where the room is",
                   "They're going to the meeting at four o'clock, but they don't know where the room is.",
                   "They're going to the meeting at four o'clock, but they don't know where the room is."},
        ReviewCase{"tenseAndNegation",
                   "she said that she will call me back tomorow but i havent heard nothing from her since last week",
                   "She said that she would call me back tomorrow, but I haven't heard anything from her since last "
                   "week.",
                   "She said that she would call me back tomorrow, but I haven't heard anything from her since last "
                   "week."},
        ReviewCase{"accents", "il a ete tres content de te voir", "Il a été très content de te voir.",
                   "Il a été très content de te voir."},
        ReviewCase{"unspacedScript", "我今天去商店买东西", "我今天去商店买东西。", "我今天去商店买东西。"},
        ReviewCase{"paragraph", paragraph, paragraphCorrected, paragraphCorrected},
        ReviewCase{"unspacedScriptCorrected", "我今天去商店买东西", "我今天去超市买东西。", "我今天去超市买东西。"},
        ReviewCase{"fillerDropped", "so um I think we should go now", "So I think we should go now.",
                   "So I think we should go now."},
        // A preamble or quotes around the whole reply go; the correction stays.
        ReviewCase{"preamble", "The quick brown fox dumps over the lazy dog.",
                   "The corrected text is: The quick brown fox jumps over the lazy dog.",
                   "The quick brown fox jumps over the lazy dog."},
        ReviewCase{"preambleOnItsLine", "i has a apple", "Here is the corrected text:\n\n\"I have an apple.\"",
                   "I have an apple."},
        ReviewCase{"preambleAndQuotes", "lets meet at noon", "Sure! Here's the corrected version: \u201cLet's meet at noon.\u201d",
                   "Let's meet at noon."},
        ReviewCase{"codeFence", "lets meet at noon", "```text\nLet's meet at noon.\n```", "Let's meet at noon."},
        ReviewCase{"quotes", "lets meet at noon", "\"Let's meet at noon.\"", "Let's meet at noon."},
        ReviewCase{"quotedSpeechStays", "yes she said and then no", "\"Yes,\" she said, and then, \"no.\"",
                   "\"Yes,\" she said, and then, \"no.\""},
        ReviewCase{"quotedTextKeepsItsQuotes", "\"lets meet at noon\"", "\"Let's meet at noon.\"",
                   "\"Let's meet at noon.\""},
        ReviewCase{"colonOfTheTextStays", "dear anna: thanks for the flowers", "Dear Anna: thanks for the flowers.",
                   "Dear Anna: thanks for the flowers."},
        ReviewCase{"correctedColonOfTheTextStays", "their is one thing: the cost", "There is one thing: the cost.",
                   "There is one thing: the cost."},
        ReviewCase{"timeOfDay", "the meeting is at 10:30 tomorrow", "The meeting is at 10:30 tomorrow.",
                   "The meeting is at 10:30 tomorrow."},
        // Replies that are no correction: discarded.
        ReviewCase{"dropsTheGreeting", "Hello World, this is a test on the dictation system.",
                   "This is a test on the dictation system.", std::nullopt},
        ReviewCase{"rewritesWithPreamble", "The quick brown fox dumps over the lazy dog.",
                   "The corrected text is: The Quick Brown Fox, the Quick Blue Dog.", std::nullopt},
        ReviewCase{"dropsTheSecondSentence", "I went to the store yesterday. Then I cooked dinner for my whole family.",
                   "I went to the store yesterday.", std::nullopt},
        ReviewCase{"dropsHalf",
                   "We need to finish the report by Monday. The figures for March are still missing. Anna will send "
                   "them tomorrow.",
                   "We need to finish the report by Monday. The figures for March are still missing.", std::nullopt},
        ReviewCase{"addsASentence", "can you send me the report by friday",
                   "Can you send me the report by Friday? I hope this helps!", std::nullopt},
        ReviewCase{"addsAPreambleSentence", "can you send me the report by friday",
                   "Sure, I fixed your text. Can you send me the report by Friday?", std::nullopt},
        ReviewCase{"explainsTheChanges", "i has a apple",
                   "I have an apple. (Changed 'has' to 'have' and 'a' to 'an'.)", std::nullopt},
        ReviewCase{"answersTheQuestion", "what time does the train to london leave tomorrow morning",
                   "The train to London leaves at 8:00 AM tomorrow morning.", std::nullopt},
        ReviewCase{"answersTheRequest", "can you tell me how to reset my password",
                   "To reset your password, go to Settings and click Forgot Password.", std::nullopt},
        ReviewCase{"repeatsOneItem", "please buy milk, eggs, bread, butter and cheese on your way home",
                   "Please buy milk, milk, milk, milk and milk on your way home.", std::nullopt},
        ReviewCase{"rewrites",
                   "the weather were realy nice so we decide to have lunch outside in the park near my office",
                   "It was a beautiful day, so we had a picnic in the park by the office.", std::nullopt},
        ReviewCase{"dropsTheFrenchClause", "Je pense que we should go to the cinema ce soir because the film is good.",
                   "We should go to the cinema because the film is good.", std::nullopt},
        ReviewCase{"embellishes", "the cat sat on the mat", "The big black cat sat quietly on the soft mat.",
                   std::nullopt},
        ReviewCase{"swapsWordsForOthers", "i think the movie was good and the food was bad",
                   "I believe the film was great and the meal was awful.", std::nullopt},
        ReviewCase{"unspacedScriptLosesAClause", "我今天去商店买东西然后回家", "我今天去商店买东西。", std::nullopt},
        ReviewCase{"translates", "je pense que nous devons partir maintenant", "I think we should leave now.",
                   std::nullopt},
        ReviewCase{"onlyThePreamble", "lets meet at noon", "The corrected text is:", std::nullopt},
        ReviewCase{"paragraphLosesAClause", paragraph,
                   QString(paragraphCorrected).replace(QStringLiteral(" and the font on the home page"), QString()), std::nullopt},
        ReviewCase{"paragraphGetsASentence", paragraph,
                   QString(paragraphCorrected) + QStringLiteral(" Let me know if you need anything else."), std::nullopt},
        ReviewCase{"paragraphRepeatsAnItem", paragraph + QStringLiteral(" we also need milk eggs bread and cheese"),
                   QString(paragraphCorrected) + QStringLiteral(" We also need milk, milk, milk and milk."), std::nullopt},
        // In a long dictation a share of the words is many: a sentence lost or added is
        // still found.
        ReviewCase{"longDictation", test::longDictation(false), test::longDictation(true),
                   test::longDictation(true)},
        ReviewCase{"longDictationLosesASentence", test::longDictation(false),
                   QString(test::longDictation(true))
                       .remove(QStringLiteral(" On day 7, we met the team, and their plan was to ship the release.")),
                   std::nullopt},
        ReviewCase{"longDictationGetsASentence", test::longDictation(false),
                   test::longDictation(true) + QStringLiteral(" Let me know if you need anything else."), std::nullopt},
        // Replies of the first on-device correction model (SmolLM2 135M, Q4_K_M).
        ReviewCase{"smolCorrects",
                   "the weather were realy nice so we decide to have lunch outside in the park near my office",
                   "The weather was really nice, so we decided to have lunch outside in the park near my office.",
                   "The weather was really nice, so we decided to have lunch outside in the park near my office."},
        ReviewCase{"smolPreamble", "The quick brown fox dumps over the lazy dog.",
                   "The corrected text would be: The quick brown fox dumps over the lazy dog.",
                   "The quick brown fox dumps over the lazy dog."},
        ReviewCase{"smolKeepsTheFirstClause",
                   "i has went to the store yesterday and buyed three apple, then me and him walks home becuase the "
                   "bus were late",
                   "Corrected: I have gone to the store yesterday and bought three apples.", std::nullopt},
        ReviewCase{"smolCutsTheSentence", "their going too the meeting at for oclock but they dont no where the room is",
                   "Their going to the meeting at.", std::nullopt},
        ReviewCase{"smolTalksAboutTheTask",
                   "can you send me the report by friday i need it for the presentation on monday morning",
                   "Text: \"Fixing grammar, spelling, and punctuation errors in the text: I need it for the upcoming "
                   "presentation on Monday.\"",
                   std::nullopt},
        ReviewCase{"smolPreambleAndQuotes", "what time does the train to london leave tomorrow morning",
                   "The corrected text would be: \"What time does the train to London leave tomorrow morning.\"",
                   "What time does the train to London leave tomorrow morning."},
        ReviewCase{"smolDropsTheQuestion", "We need to finish the report. The deadline is next Monday. Can you help?",
                   "We need to finish the report. The deadline is next Monday.", std::nullopt},
        ReviewCase{"smolRewritesTheEnd",
                   "me and my brother has been working on this project for to years and its almost finish",
                   "Corrected: My brother and I have been working on this project for a long time.", std::nullopt},
        // Two words left out that the sense can spare ("that", a double negative): the text
        // stays as it was. The rule errs on the side of the user's words.
        ReviewCase{"smolDropsTwoWords",
                   "she said that she will call me back tomorow but i havent heard nothing from her since last week",
                   "The corrected text would be: \"She said she will call me back tomorrow but I haven't heard from "
                   "her since last week.\"",
                   std::nullopt},
        // Written-out numbers as digits: a correction, but no longer word for word.
        ReviewCase{"numbersAsDigits", "it costs twenty five dollars", "It costs $25.", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quillmere
