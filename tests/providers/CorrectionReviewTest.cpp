// Which replies of a correction model replace the text: corrections of real errors do;
// replies that drop, add, answer, repeat or rewrite do not. The counts of each case show
// how far it lies from the limits.
#include "providers/CorrectionReview.h"
#include "support/LongDictation.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

namespace quillmere {
namespace {

// One row of the table. The name becomes the end of the test's own name, so names must be unique
// and hold only letters, digits or underscores. When kept is empty the test expects a refusal and
// checks no text.
struct ReviewCase {
    const char *name;
    QString text;
    QString reply;
    std::optional<QString> kept; // the text that replaces the dictation; none when the reply is discarded
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// ReviewCase. Failure messages then show the row's name; without it they would show the raw bytes
// of the struct.
[[maybe_unused]] void PrintTo(const ReviewCase &c, std::ostream *os) { *os << c.name; }

// The dictation behind the four paragraph rows. Two homophones in it are wrong ("there happy" and
// "there feedback"). The rest of what the corrected form changes is capitals and punctuation, so
// both have the same number of words.
const QString paragraph = QStringLiteral(
    "we met with the client on tuesday and they said there happy with the design but they want to change the "
    "colours of the logo and the font on the home page. i told them we can have a new version ready by next week if "
    "they send us there feedback by friday");
// A plain literal, so that a row which edits it starts from a fresh QString: replace() changes its
// string in place and must work on a copy.
const char *const paragraphCorrected =
    "We met with the client on Tuesday, and they said they're happy with the design, but they want to change the "
    "colours of the logo and the font on the home page. I told them we can have a new version ready by next week if "
    "they send us their feedback by Friday.";

class Review : public ::testing::TestWithParam<ReviewCase> {};

// Runs one row through reviewCorrection, then counts the words again between the dictation and the
// text that came out, so that a failure tells how near the row is to a limit.
TEST_P(Review, KeepsCorrectionsOnly)
{
    const ReviewCase &c = GetParam();
    const CorrectionReview review = reviewCorrection(c.text, c.reply);
    // Compares with review.text and not with the raw reply, so a preamble or enclosing quotes that
    // were taken off do not count as added words. The numbers serve the failure messages only; no
    // expectation rests on them. For scale: the reply of droppedArticle has one word more than the
    // 5 of its text and is kept, while that of embellishes has 4 more than 6 and is refused.
    const WordChanges w = compareWords(c.text, review.text);
    const std::string counts = "words " + std::to_string(w.textWords) + ", lost " + std::to_string(w.lost) + ", added "
                               + std::to_string(w.added) + ", changed " + std::to_string(w.changed);
    if (c.kept) {
        // GoogleTest evaluates what is streamed into an expectation only when it fails. The reason
        // is therefore dereferenced only when there is one, that is, when the reply was discarded
        // against the row's wish.
        EXPECT_FALSE(review.discarded) << counts << ": " << review.discarded->toStdString();
        // Compared as std::string, which GoogleTest prints as readable text.
        EXPECT_EQ(review.text.toStdString(), c.kept->toStdString()) << counts;
    } else {
        EXPECT_TRUE(review.discarded) << counts << ": " << review.text.toStdString();
    }
}

// Some rows mark a border together and should be changed together. Enclosing quotes go in
// "quotes", but stay in "quotedTextKeepsItsQuotes", where the dictation had them, and in
// "quotedSpeechStays", where the first and last quote are not one pair. Words before a colon go in
// "preamble", but stay in "colonOfTheTextStays", where they were dictated. In "smolPreamble" the
// model corrected nothing, and the reply is still kept once its preamble is off. The lambda at the
// end names the tests, for example Table/Review.KeepsCorrectionsOnly/homophones.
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

// A reply of more words than longestReply() is refused with its length as the reason (it
// could be no correction); one of as many words is reviewed as every other.
TEST(ReviewLength, AReplyFarLongerThanTheTextIsRefusedBeforeAnyAlignment)
{
    // The expected reasons below count 300 words in this dictation, so a change to the fixture's
    // length changes the cases too.
    const QString text = test::longDictation(false);
    const QStringList textWords = text.split(QLatin1Char(' '));
    // Builds a reply of exactly the given length by going round the dictation's words: word 300 is
    // word 0 again. The first 300 words are thus the text itself, and whatever follows is surplus.
    const auto replyOf = [&](qsizetype words) {
        QStringList reply;
        while (reply.size() < words)
            reply << textWords[reply.size() % textWords.size()];
        return reply.join(QLatin1Char(' '));
    };
    // The cases sit right at this limit, one word above it and on it. If the limit moves, the test
    // stops here with a plain reason instead of failing on texts further down.
    ASSERT_EQ(longestReply(300), 640);
    // The reason tells which check refused the reply. With 100000 and 641 words it names the
    // length only. With 640 the alignment has run and gives its counts: all 300 words are found,
    // and 640 - 300 = 340 are added. A full table for the first case would have about 30 million
    // cells.
    const struct {
        qsizetype words;
        const char *discarded;
    } cases[] = {
        {100000, "a reply of 100000 words to a text of 300"},
        {641, "a reply of 641 words to a text of 300"},
        {640, "0 of 300 words lost, 0 changed, 340 added"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        const CorrectionReview review = reviewCorrection(text, replyOf(c.words));
        // Has to be an ASSERT, because the next line dereferences the reason.
        ASSERT_TRUE(review.discarded);
        EXPECT_EQ(review.discarded->toStdString(), c.discarded);
    }
}

// The alignment of the whole (n+1) x (m+1) table, the plain reference for compareWords: the
// same costs and the same order of preference between equally cheap steps.
WordChanges fullTableChanges(const QStringList &text, const QStringList &reply)
{
    // Like-spelt words, as a review of one word against one word finds them.
    QHash<QString, QHash<QString, bool>> likeness;
    // Asks compareWords about one pair of words and remembers the answer, since the same pairs
    // come up in many cells and rounds of the table. An unlike pair costs 3 as a change but 4 as a
    // loss plus an addition, so it shows up as changed; a count of 0 means alike. The spelling
    // rule is therefore borrowed from the code under test: this reference checks the alignment,
    // not what counts as like-spelt.
    const auto alike = [&](const QString &a, const QString &b) {
        // The reference stays valid because nothing is put into the outer hash before the function
        // returns.
        QHash<QString, bool> &of = likeness[a];
        const auto it = of.constFind(b);
        return it != of.cend() ? *it : *of.insert(b, compareWords(a, b).changed == 0);
    };
    // How a path reaches a cell: keep and change use up a word on both sides, lose one of the text
    // only, add one of the reply only.
    enum Step { keep, change, lose, add };
    const qsizetype n = text.size(), m = reply.size();
    // cost[i][j] is the least cost of turning the first i words of the text into the first j words
    // of the reply. The extra row and column stand for the empty beginnings.
    std::vector<std::vector<int>> cost(size_t(n + 1), std::vector<int>(size_t(m + 1)));
    std::vector<std::vector<Step>> steps(size_t(n + 1), std::vector<Step>(size_t(m + 1), add));
    // Row by row and left to right, so the three neighbours a cell depends on are finished before
    // it.
    for (qsizetype i = 0; i <= n; ++i) {
        for (qsizetype j = 0; j <= m; ++j) {
            // Along the edges there is only one way: add all j words or lose all i words, at 2
            // each, so cost[0][3] is 6. The corner gets a step as well, but the walk back ends
            // before it would read it.
            if (i == 0 || j == 0) {
                cost[i][j] = int(i + j) * 2;
                steps[i][j] = i == 0 ? add : lose;
                continue;
            }
            const bool equal = text[i - 1] == reply[j - 1];
            const bool like = equal || alike(text[i - 1], reply[j - 1]);
            // An equal word costs nothing, a like-spelt one 1, another word 3. Since 3 is less
            // than the 4 of a loss plus an addition, a lone replaced word counts as one change. A
            // like-spelt word is a keep: it has a cost but appears in none of the counts.
            int best = cost[i - 1][j - 1] + (equal ? 0 : like ? 1 : 3);
            Step step = like ? keep : change;
            // The strict comparisons settle ties: the diagonal goes before a loss, and a loss
            // before an addition. Take two unlike words that swap places, "a b" to "b a". At the
            // last cell the diagonal costs 3 + 3 = 6, while losing and adding cost 2 + 2 = 4 each,
            // so the loss is taken. compareWords must break ties the same way, or equally cheap
            // paths would give different counts.
            if (cost[i - 1][j] + 2 < best)
                best = cost[i - 1][j] + 2, step = lose;
            if (cost[i][j - 1] + 2 < best)
                best = cost[i][j - 1] + 2, step = add;
            cost[i][j] = best;
            steps[i][j] = step;
        }
    }
    WordChanges c;
    c.textWords = int(n);
    c.replyWords = int(m);
    // The walk goes from the end of both lists to their start. That does not matter for the runs,
    // as their length is the same from either side.
    int textRun = 0, replyRun = 0;
    // Counts, for each word of the reply, how often it was put in by a change or an addition. Four
    // dictated items that all turn into "milk" give a repeated of 4.
    QHash<QString, int> putIn;
    // Follows the stored steps back to the corner. On the top edge they are additions and on the
    // left edge losses, so neither index falls below 0.
    for (qsizetype i = n, j = m; i > 0 || j > 0;) {
        const Step step = steps[i][j];
        // Only a kept word ends a run. An addition neither lengthens nor ends the run of text
        // words, and a loss does the same for the reply's run, so words lost on both sides of an
        // added one form a single run.
        textRun = step == keep ? 0 : textRun + (step == add ? 0 : 1);
        replyRun = step == keep ? 0 : replyRun + (step == lose ? 0 : 1);
        c.longestTextRun = std::max(c.longestTextRun, textRun);
        c.longestReplyRun = std::max(c.longestReplyRun, replyRun);
        if (step == change || step == add)
            c.repeated = std::max(c.repeated, ++putIn[reply[j - 1]]);
        c.changed += step == change;
        c.lost += step == lose;
        c.added += step == add;
        // An addition stays on the same word of the text, and a loss stays on the same word of the
        // reply; the other two steps move on both sides.
        i -= step == add ? 0 : 1;
        j -= step == lose ? 0 : 1;
    }
    return c;
}

// Replies made from a long dictation by random edits, from none to many: misspelt words,
// other words, words dropped, words added, a stretch said twice or moved. Where the full table's
// alignment loses and adds no more than a kept reply may, the banded one is the same in
// every count; beyond that both find the reply damaged.
TEST(WordAlignment, MatchesTheFullTableForEveryReplyTheReviewCouldKeep)
{
    const QStringList text = test::longDictation(false).split(QLatin1Char(' '));
    // A short list, so that the same word is often put in more than once and the repeated count is
    // tested as well.
    const QStringList others = {"we", "the", "plan", "release", "team", "there", "their", "ship", "too", "day", "and"};
    // The seed is fixed and the numbers are reduced with a plain remainder, not a standard
    // distribution, whose results differ between libraries. Each run therefore makes the same 120
    // replies, and a failing round can be repeated.
    std::mt19937 random(20261217);
    // The count must be above 0, as it is the divisor.
    const auto pick = [&](qsizetype count) { return qsizetype(random() % quint32(count)); };
    int compared = 0, kept = 0;
    for (int round = 0; round < 120; ++round) {
        QStringList reply = text;
        // Every fourth reply has a few edits only, the others up to a hundred.
        const int edits = round % 4 == 0 ? round % 5 : round % 40 * (round % 3 + 1);
        // Each edit works on what the earlier ones left. Round 20 makes no edit and checks the
        // untouched text; round 119 makes 39 * 3 = 117. The check for an empty reply keeps pick()
        // from dividing by 0.
        for (int e = 0; e < edits && !reply.isEmpty(); ++e) {
            const qsizetype at = pick(reply.size());
            switch (random() % 6) {
            // Cuts the last letter of a longer word and lengthens a short one, "team" to "tea" or
            // "we" to "wee". Whether the result still counts as like-spelt is for compareWords to
            // say.
            case 0: reply[at] = reply[at].size() > 3 ? reply[at].left(reply[at].size() - 1) : reply[at] + "e"; break;
            // May draw the word that is already there, so a round can have fewer real changes than
            // edits.
            case 1: reply[at] = others[pick(others.size())]; break;
            case 2: reply.removeAt(at); break;
            case 3: reply.insert(at, others[pick(others.size())]); break;
            case 4: {
                // Copies 1 to 6 words, fewer near the end of the list, and inserts them right
                // before the originals. The copy is needed because the list changes while it is
                // inserted.
                const QStringList stretch = reply.mid(at, 1 + pick(6));
                for (qsizetype k = 0; k < stretch.size(); ++k)
                    reply.insert(at + k, stretch[k]);
                break;
            }
            default: { // a stretch moved elsewhere: the path strays from the diagonal
                // Takes 5 to 16 words, or what is left up to the end, which is why the removal
                // uses the size of the stretch and not the number drawn.
                const QStringList stretch = reply.mid(at, 5 + pick(12));
                reply.remove(at, stretch.size());
                // One more than the size, so that the stretch can also go to the very end, and so
                // that pick() still gets 1 when the removal left nothing.
                const qsizetype to = pick(reply.size() + 1);
                for (qsizetype k = 0; k < stretch.size(); ++k)
                    reply.insert(to + k, stretch[k]);
            }
            }
        }
        SCOPED_TRACE(round);
        const WordChanges full = fullTableChanges(text, reply);
        // compareWords takes whole texts, so both lists are joined with the single space that the
        // dictation was split at.
        const WordChanges banded = compareWords(text.join(QLatin1Char(' ')), reply.join(QLatin1Char(' ')));
        // For 300 words the bounds are 30 lost and 45 added; the floors of 1 and 2 matter for
        // short texts only. The numbers go together with the limits of damage(): the else branch
        // demands that it refuses whatever lies beyond them, so looser limits there need wider
        // bounds here.
        if (full.lost <= std::max(1, full.textWords / 10) && full.added <= std::max(2, full.textWords * 15 / 100)) {
            ++compared;
            // A reply within both bounds can still be damaged, so the ones that would be kept are
            // counted separately.
            kept += !damage(full);
            EXPECT_EQ(banded.lost, full.lost);
            EXPECT_EQ(banded.added, full.added);
            EXPECT_EQ(banded.changed, full.changed);
            EXPECT_EQ(banded.longestTextRun, full.longestTextRun);
            EXPECT_EQ(banded.longestReplyRun, full.longestReplyRun);
            EXPECT_EQ(banded.repeated, full.repeated);
        } else {
            // Out here the two alignments may differ in their counts; what matters is that both
            // lead to the same refusal.
            EXPECT_TRUE(damage(full));
            EXPECT_TRUE(damage(banded));
        }
    }
    // Both kinds of reply were made, and some the review keeps.
    EXPECT_GT(compared, 40);
    // At least one round must have gone through the other branch. Without these three checks, a
    // change to the edits could leave a branch unused while the test still passed.
    EXPECT_LT(compared, 120);
    EXPECT_GT(kept, 5);
}

} // namespace
} // namespace quillmere
