// The wizard at a 14 pt font, as users with low vision set it, at the scale the test runs at
// (QT_SCALE_FACTOR; 1 and 2): every step's texts show whole, wrapped at word boundaries, and
// the window grows past its size at the default font, which stays 500x600.
#include "setup/SetupWindowController.h"
#include "setup/WizardFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {


// The application font at a point size, back to the old one at the end.
class FontSize {
public:
    explicit FontSize(qreal points) : m_old(QApplication::font())
    {
        QFont font = m_old;
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }
    ~FontSize() { QApplication::setFont(m_old); }
    FontSize(const FontSize &) = delete;
    FontSize &operator=(const FontSize &) = delete;

private:
    QFont m_old;
};

// What of the texts shown in the window is cut: a label or button narrower than its text, a
// word wider than its wrapped label (broken inside), lines beyond the label's height, or a
// text past the window's edge.
QStringList cutTexts(QWidget *window)
{
    QStringList cut;
    const QRect inside = window->rect();
    const auto outside = [&](QWidget *w) {
        const QRect place(w->mapTo(window, QPoint()), w->size());
        return place.left() < inside.left() || place.right() > inside.right();
    };
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->inherits("quillmere::ErrorCaption"))
            continue;
        const QString name = label->text().left(40);
        if (outside(label))
            cut << QStringLiteral("past the window's edge: ") + name;
        const QRect room = label->contentsRect();
        if (!label->wordWrap()) {
            if (label->sizeHint().width() > label->width())
                cut << QStringLiteral("cut: %1 (%2 of %3)").arg(name).arg(label->width()).arg(label->sizeHint().width());
            continue;
        }
        const QFontMetrics metrics(label->font());
        for (const QString &word : label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            if (metrics.horizontalAdvance(word) > room.width())
                cut << QStringLiteral("word broken: ") + word;
        if (label->heightForWidth(label->width()) > label->height())
            cut << QStringLiteral("lines cut: ") + name;
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty())
            continue;
        if (outside(button))
            cut << QStringLiteral("button past the window's edge: ") + button->text();
        if (button->sizeHint().width() > button->width())
            cut << QStringLiteral("button cut: ") + button->text();
    }
    return cut;
}


} // namespace

TEST(LargeFontWizard, EveryStepAt14PointsShowsItsTextsWholeWithNoWordBroken)
{
    FontSize large(14);
    WizardFixture w;
    w.openOverADownloadedModel();
    ASSERT_EQ(w.state().stepsToShow().size(), 7);
    QWidget *window = w.window();
    EXPECT_GT(window->width(), SetupWindowController::kWidth) << "the window grows with the font";
    EXPECT_GT(window->maximumWidth(), window->minimumWidth()) << "and can be widened";
    for (const SetupStep step : allSetupSteps()) {
        SCOPED_TRACE(stepName(step));
        w.goTo(step);
        if (step == SetupStep::llmCorrection) {
            click(w.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
            settle();
        }
        settle();
        const QStringList cut = cutTexts(window);
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral("\n")).toStdString();
        w.shot(QStringLiteral("wizard-14pt-%1-%2").arg(QLatin1String(stepName(step)), atScale()));
    }
}

TEST(LargeFontWizard, AtTheDefaultFontTheWindowKeepsItsSize)
{
    WizardFixture w;
    w.open();
    const QSize drawn(SetupWindowController::kWidth, SetupWindowController::kHeight);
    EXPECT_EQ(w.window()->size(), drawn.boundedTo(w.window()->screen()->availableSize()));
    EXPECT_EQ(w.window()->minimumSize(), w.window()->maximumSize());
}
