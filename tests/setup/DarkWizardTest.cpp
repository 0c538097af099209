// The wizard under a dark palette and a larger font, as a dark desktop theme sets them:
// every step rendered, the quill and the model marks plainly visible on the dark ground, and
// a disabled Continue that looks disabled.
#include "setup/LocalModelSection.h"
#include "setup/WizardFixture.h"

#include <QLabel>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Pixels of the picture near white (a prominent button's title).
int whitePixels(const QImage &picture)
{
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            count += c.red() > 225 && c.green() > 225 && c.blue() > 225;
        }
    return count;
}


} // namespace

TEST(DarkWizard, EveryStepReadsOnADarkPaletteWithALargerFont)
{
    DarkLook dark;
    WizardFixture w;
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    w.files.markWhisperDownloaded(QStringLiteral("base"));
    w.files.build();
    w.rebuildCoordinator();
    w.open();
    ASSERT_EQ(w.state().stepsToShow().size(), 7);
    const QColor ground = w.window()->palette().color(QPalette::Window);

    EXPECT_GE(drawnContrast(drawnInWindow(w.find<QLabel>(QStringLiteral("appIcon"))), ground), 4.5)
        << "the quill shows on the dark window";
    QPushButton *onward = w.button("continue");
    EXPECT_GT(whitePixels(drawnInWindow(onward)), 20) << "enabled: a white title";

    for (const SetupStep step : allSetupSteps()) {
        SCOPED_TRACE(stepName(step));
        w.goTo(step);
        w.shot(QStringLiteral("wizard-dark-") + QLatin1String(stepName(step)));
        if (step == SetupStep::accessibility) {
            ASSERT_FALSE(onward->isEnabled()) << "input access is not granted yet";
            EXPECT_EQ(whitePixels(drawnInWindow(onward)), 0) << "disabled: no bright title on a filled button";
            QColor fill = drawnInWindow(onward).pixelColor(3, onward->height() / 2);
            EXPECT_LT(style::contrastRatio(fill, ground), 1.3) << "disabled: no fill that looks pressable";
        }
        if (step == SetupStep::speechRecognition) {
            const QList<ModelRow *> rows = w.step()->findChild<LocalModelSection *>()->rows();
            ASSERT_GE(rows.size(), 2);
            ASSERT_TRUE(rows[0]->state().isActive && rows[1]->state().isDownloaded && !rows[1]->state().isActive);
            const QColor box = drawnInWindow(rows[0]).pixelColor(rows[0]->width() / 2, 1);
            EXPECT_GE(drawnContrast(drawnInWindow(rows[0]->statusMark()), box), 3.0) << "the accent tick";
            EXPECT_GE(drawnContrast(drawnInWindow(rows[1]->statusMark()), box), 3.0) << "the open circle";
        }
    }
}
