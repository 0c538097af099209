#include "providers/CorrectionReview.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

namespace quillmere {

namespace {

// Apostrophes and hyphens join: "don't" is "dont", "e-mail" is "email".
bool joinsWord(char32_t c)
{
    return c == U'\'' || c == U'\u2019' || c == U'\u02BC' || c == U'-' || c == U'\u2010' || c == U'\u2011';
}

// Scripts written without blanks between words: each character counts as a word.
bool unspaced(char32_t c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return false;
    }
}

// Case-folded words without accents ("été" is "ete": an accent put right is no change).
QStringList wordsOf(const QString &text)
{
    QStringList words;
    QString word;
    const auto flush = [&] {
        if (!word.isEmpty())
            words.append(std::exchange(word, QString()));
    };
    for (const char32_t c : text.normalized(QString::NormalizationForm_D).toUcs4()) {
        if (joinsWord(c) || QChar::isMark(c))
            continue;
        if (!QChar::isLetterOrNumber(c)) {
            flush();
            continue;
        }
        const QString folded = QString::fromUcs4(&c, 1).toCaseFolded();
        if (unspaced(c)) {
            flush();
            words.append(folded);
        } else {
            word += folded;
        }
    }
    flush();
    return words;
}

// Edit distance with adjacent transpositions ("teh" is one step from "the").
int spellingDistance(const QString &a, const QString &b)
{
    const size_t n = size_t(a.size()), m = size_t(b.size());
    std::vector<int> twoBack(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; ++j)
        previous[j] = int(j);
    for (size_t i = 1; i <= n; ++i) {
        current[0] = int(i);
        for (size_t j = 1; j <= m; ++j) {
            const int change = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, twoBack[j - 2] + 1);
            current[j] = best;
        }
        std::swap(twoBack, previous);
        std::swap(previous, current);
    }
    return previous[m];
}

// A word a correction puts in place of another: at most half of the longer one differs.
bool likeSpelt(const QString &a, const QString &b)
{
    const qsizetype longer = std::max(a.size(), b.size());
    if (std::abs(a.size() - b.size()) * 2 > longer)
        return false;
    return spellingDistance(a, b) * 2 <= longer;
}

// Whether two words are alike, each distinct pair worked out once (in a table while the
// pairs are few, else only those the alignment looks at).
class Likeness {
public:
    Likeness(const QStringList &text, const QStringList &reply)
    {
        const auto number = [](const QStringList &words, QStringList &distinct, std::vector<int> &ids) {
            QHash<QString, int> seen;
            for (const QString &w : words) {
                const auto it = seen.constFind(w);
                if (it != seen.cend()) {
                    ids.push_back(it.value());
                } else {
                    ids.push_back(int(distinct.size()));
                    seen.insert(w, int(distinct.size()));
                    distinct.append(w);
                }
            }
        };
        number(text, m_textWords, m_textIds);
        number(reply, m_replyWords, m_replyIds);
        const size_t pairs = size_t(m_textWords.size()) * size_t(m_replyWords.size());
        if (pairs <= tableLimit)
            m_table.assign(pairs, unknown);
    }

    // Of the i-th word of the text and the j-th of the reply.
    bool operator()(qsizetype i, qsizetype j)
    {
        const int a = m_textIds[size_t(i)], b = m_replyIds[size_t(j)];
        const size_t pair = size_t(a) * size_t(m_replyWords.size()) + size_t(b);
        signed char &known = m_table.empty() ? m_looked.try_emplace(pair, unknown).first->second : m_table[pair];
        if (known == unknown)
            known = likeSpelt(m_textWords[a], m_replyWords[b]) ? 1 : 0;
        return known == 1;
    }

private:
    static constexpr signed char unknown = -1;
    static constexpr size_t tableLimit = size_t(1) << 22;
    QStringList m_textWords, m_replyWords;
    std::vector<int> m_textIds, m_replyIds;
    std::vector<signed char> m_table;
    std::unordered_map<size_t, signed char> m_looked;
};

// Costs in halves: an equal word nothing, a like-spelt replacement less than any other
// step, an unlike one less than dropping a word and adding another.
constexpr int likeCost = 1, unlikeCost = 3, wordCost = 2;

// The most words a correction may lose and add (see damage()).
int mostLost(int textWords)
{
    return std::max(1, textWords / 10);
}
int mostAdded(int textWords)
{
    return std::max(2, textWords * 15 / 100);
}

enum Step : unsigned char { keep, change, lose, add };

// The cheapest alignment whose path keeps to the diagonals lo <= j - i <= hi (i a word of
// the text, j of the reply; lo <= min(0, m - n), hi >= max(0, m - n)), as the steps of each
// cell of the band, row by row, and its cost. Time and memory grow with n * (hi - lo + 1).
struct BandAlignment {
    qsizetype lo = 0, hi = 0;
    std::vector<unsigned char> steps;
    int cost = 0;

    Step at(qsizetype i, qsizetype j) const { return Step(steps[size_t(i * (hi - lo + 1) + (j - i - lo))]); }
};

BandAlignment alignInBand(const QStringList &text, const QStringList &reply, Likeness &alike, qsizetype lo,
                          qsizetype hi)
{
    constexpr int unreachable = std::numeric_limits<int>::max() / 4;
    const qsizetype n = text.size(), m = reply.size();
    const qsizetype width = hi - lo + 1;
    BandAlignment band{lo, hi, std::vector<unsigned char>(size_t((n + 1) * width)), 0};
    // Costs of the previous and the current row by diagonal (k = j - i - lo).
    std::vector<int> previous(size_t(width), unreachable), current(size_t(width), unreachable);
    for (qsizetype j = 0; j <= std::min(m, hi); ++j) {
        previous[size_t(j - lo)] = int(j) * wordCost;
        band.steps[size_t(j - lo)] = add;
    }
    for (qsizetype i = 1; i <= n; ++i) {
        std::fill(current.begin(), current.end(), unreachable);
        unsigned char *steps = band.steps.data() + i * width;
        for (qsizetype j = std::max<qsizetype>(0, i + lo); j <= std::min(m, i + hi); ++j) {
            const size_t k = size_t(j - i - lo);
            if (j == 0) {
                current[k] = int(i) * wordCost;
                steps[k] = lose;
                continue;
            }
            const QString &a = text[i - 1];
            const QString &b = reply[j - 1];
            const bool like = a == b || alike(i - 1, j - 1);
            // The diagonal neighbour is in the band; the one above is at k + 1, the left at k - 1.
            int best = previous[k] + (a == b ? 0 : like ? likeCost : unlikeCost);
            Step step = like ? keep : change;
            if (k + 1 < size_t(width) && previous[k + 1] + wordCost < best) {
                best = previous[k + 1] + wordCost;
                step = lose;
            }
            if (k > 0 && current[k - 1] + wordCost < best) {
                best = current[k - 1] + wordCost;
                step = add;
            }
            current[k] = best;
            steps[k] = step;
        }
        std::swap(previous, current);
    }
    band.cost = previous[size_t(m - n - lo)];
    return band;
}

// The cheapest alignment, searched in bands that widen until no path outside can be as cheap
// (a path that reaches diagonal hi + 1 adds at least hi + 1 words and loses hi + 1 - (m - n),
// likewise below lo), or until the band holds every path of at most mostLost() lost and
// mostAdded() added words, which is every alignment of a reply that the review keeps. The
// steps inside the band are then those of the full table, so the counts are the same.
BandAlignment align(const QStringList &text, const QStringList &reply, Likeness &alike)
{
    const qsizetype n = text.size(), m = reply.size(), d = m - n;
    const qsizetype widest = mostLost(int(n)) + mostAdded(int(n));
    for (qsizetype w = 8;; w *= 2) {
        w = std::min(w, widest);
        const qsizetype lo = std::max(-n, std::min<qsizetype>(0, d) - w);
        const qsizetype hi = std::min(m, std::max<qsizetype>(0, d) + w);
        BandAlignment band = alignInBand(text, reply, alike, lo, hi);
        const qsizetype above = hi >= m ? std::numeric_limits<qsizetype>::max() : wordCost * (2 * hi + 2 - d);
        const qsizetype below = lo <= -n ? std::numeric_limits<qsizetype>::max() : wordCost * (2 - 2 * lo + d);
        if (band.cost < std::min(above, below) || w >= widest)
            return band;
    }
}

WordChanges compareWordLists(const QStringList &text, const QStringList &reply)
{
    const qsizetype n = text.size(), m = reply.size();
    Likeness alike(text, reply);
    const BandAlignment band = align(text, reply, alike);

    WordChanges changes;
    changes.textWords = int(n);
    changes.replyWords = int(m);
    int textRun = 0, replyRun = 0; // words in a row that the other side does not keep
    QHash<QString, int> putIn;     // words of the reply that are not the text's, by word
    for (qsizetype i = n, j = m; i > 0 || j > 0;) {
        const Step step = band.at(i, j);
        if (step == keep) {
            textRun = replyRun = 0;
        } else {
            textRun += step == add ? 0 : 1;
            replyRun += step == lose ? 0 : 1;
        }
        changes.longestTextRun = std::max(changes.longestTextRun, textRun);
        changes.longestReplyRun = std::max(changes.longestReplyRun, replyRun);
        if (step == change || step == add)
            changes.repeated = std::max(changes.repeated, ++putIn[reply[j - 1]]);
        switch (step) {
        case keep: --i, --j; break;
        case change: ++changes.changed, --i, --j; break;
        case lose: ++changes.lost, --i; break;
        case add: ++changes.added, --j; break;
        }
    }

    return changes;
}

struct Quotes {
    char32_t open;
    char32_t close;
};

constexpr Quotes wrappers[] = {
    {U'"', U'"'},       {U'\u201C', U'\u201D'}, {U'\u201E', U'\u201C'}, {U'\u00AB', U'\u00BB'},
    {U'\u2018', U'\u2019'}, {U'\'', U'\''},   {U'`', U'`'},           {U'\u300C', U'\u300D'},
};

const QString fence = QStringLiteral("```");

// The reply without a code fence or quotes around the whole of it, unless the text has them.
QString unwrapped(const QString &text, const QString &reply)
{
    const QString given = text.trimmed();
    if (reply.startsWith(fence) && reply.endsWith(fence) && reply.size() >= 2 * fence.size()
        && !given.startsWith(fence)) {
        QString inner = reply.chopped(fence.size());
        const qsizetype lineEnd = inner.indexOf(QLatin1Char('\n'));
        inner = lineEnd < 0 ? inner.mid(fence.size()) : inner.mid(lineEnd + 1); // "```text" names a language
        return inner.trimmed();
    }
    const QList<uint> chars = reply.toUcs4();
    if (chars.size() < 2)
        return reply;
    for (const Quotes &q : wrappers) {
        if (chars.front() != q.open || chars.back() != q.close)
            continue;
        const QString inner = QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.data()) + 1, chars.size() - 2);
        // "Yes," she said, "now." is quoted speech, not a wrapped reply; an apostrophe may be inside.
        const bool apostrophe = q.close == U'\'' || q.close == U'\u2019';
        if (!apostrophe && (inner.contains(QString::fromUcs4(&q.open, 1)) || inner.contains(QString::fromUcs4(&q.close, 1))))
            continue;
        if (given.startsWith(QString::fromUcs4(&q.open, 1)))
            continue;
        return inner.trimmed();
    }
    return reply;
}

int keptWords(const WordChanges &c)
{
    return c.replyWords - c.added - c.changed;
}

// The reply without its first segment (up to a colon near its start, or its first line)
// when most of that segment's words are not the text's: "The corrected text is:",
// "Here is the corrected text:". "Dear Anna:" of a text that begins so stays.
QString withoutPreamble(const QStringList &text, const QString &reply)
{
    constexpr int longestPreamble = 12;
    const QStringList replyWords = wordsOf(reply);
    const int kept = keptWords(compareWordLists(text, replyWords));
    for (const QChar end : {QLatin1Char(':'), QLatin1Char('\n')}) {
        const qsizetype at = reply.indexOf(end);
        if (at <= 0)
            continue;
        // "at 10:30" is no preamble: the colon ends one.
        if (end == QLatin1Char(':') && at + 1 < reply.size() && !reply[at + 1].isSpace())
            continue;
        const int segment = int(wordsOf(reply.left(at)).size());
        const QString rest = reply.mid(at + 1).trimmed();
        const QStringList restWords = wordsOf(rest);
        if (segment == 0 || segment > longestPreamble || restWords.isEmpty())
            continue;
        const int keptWithout = keptWords(compareWordLists(text, restWords));
        if ((kept - keptWithout) * 2 < segment)
            return rest;
    }
    return reply;
}

QString cleaned(const QString &text, const QString &reply)
{
    const QStringList textWords = wordsOf(text);
    QString current = reply.trimmed();
    // A preamble may come before quotes ("Here it is: \"...\"") or inside them.
    for (int round = 0; round < 3; ++round) {
        const QString next = withoutPreamble(textWords, unwrapped(text, current));
        if (next == current)
            break;
        current = next;
    }
    return current;
}

} // namespace

qsizetype longestReply(qsizetype textWords)
{
    return 2 * textWords + 40;
}

WordChanges compareWords(const QString &text, const QString &reply)
{
    return compareWordLists(wordsOf(text), wordsOf(reply));
}

std::optional<QString> damage(const WordChanges &c)
{
    // Measured on corrections of real errors (homophones, punctuation, casing, a dropped
    // article, spelling, grammar) against replies that drop, add, answer, repeat or rewrite.
    const int n = c.textWords;
    const bool damaged = c.lost > mostLost(n)                          // words left out
                         || c.lost + c.changed > std::max(2, n / 4)     // or put in others' place
                         || c.added > mostAdded(n)                      // words of its own
                         || std::max(c.longestTextRun, c.longestReplyRun) >= 4 // a clause lost or added
                         || c.repeated >= 3;                            // one item for many
    if (!damaged)
        return std::nullopt;
    return QStringLiteral("%1 of %2 words lost, %3 changed, %4 added").arg(c.lost).arg(n).arg(c.changed).arg(c.added);
}

CorrectionReview reviewCorrection(const QString &text, const QString &reply)
{
    CorrectionReview review;
    // Far more words than the text and whatever preambles and quotes add: no correction of
    // it, and not worth an alignment.
    const qsizetype textWords = wordsOf(text).size(), replyWords = wordsOf(reply).size();
    if (replyWords > longestReply(textWords)) {
        review.text = reply.trimmed();
        review.discarded = QStringLiteral("a reply of %1 words to a text of %2").arg(replyWords).arg(textWords);
        return review;
    }
    review.text = cleaned(text, reply);
    review.discarded = damage(compareWords(text, review.text));
    return review;
}

} // namespace quillmere
