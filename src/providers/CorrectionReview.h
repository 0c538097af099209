#pragma once
// Whether a correction service's reply is a correction of the text it was given: small
// models prefix "The corrected text is:", drop a sentence, answer a question or repeat one
// item of a list. The dictation pipeline and the Diagnostics pane both go by this.
#include <QString>

#include <optional>

namespace quillmere {

// How two texts differ word by word (case, punctuation and apostrophes ignored), by an
// alignment of their words. A word replaced by a like-spelt one ("their" for "there",
// "jumps" for "dumps") counts as kept; by an unlike one, as changed. A word of the text
// with no counterpart in the reply is lost, a word of the reply with none in the text added.
struct WordChanges {
    int textWords = 0;
    int replyWords = 0;
    int lost = 0;
    int added = 0;
    int changed = 0;
    // The most words in a row of the text that the reply lost or changed, and of the
    // reply that it added or changed: a dropped sentence, an added one.
    int longestTextRun = 0;
    int longestReplyRun = 0;
    // The most times one word of the reply is added or put in place of an unlike word:
    // "milk, milk, milk" for "milk, eggs, bread".
    int repeated = 0;
};

WordChanges compareWords(const QString &text, const QString &reply);

struct CorrectionReview {
    QString text;                      // the reply without a preamble or wrapping quotes
    std::optional<QString> discarded;  // why it is no correction of the text, when it is not
};

// The reply, unwrapped, when it keeps and adds words only within a small share of the
// text's; otherwise the reason to keep the text as it is. A reply of more than
// longestReply() words is refused before its words are aligned. Main thread: the alignments
// take time in proportion to the text's words times the few the reply moves them (at most
// the share a kept reply may lose and add).
CorrectionReview reviewCorrection(const QString &text, const QString &reply);

// The most words a reply to a text of textWords words may have to be reviewed at all.
qsizetype longestReply(qsizetype textWords);

// Why a reply with these changes is no correction of its text, or nothing when it is one.
std::optional<QString> damage(const WordChanges &changes);

} // namespace quillmere
