// Both models panes over a stored provider configuration that could not be read: the note
// under the providers until the configuration is next saved (its bytes kept aside), and no
// note over a readable one.
#include "PaneFixture.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/SpeechModelsSettingsView.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <functional>

using namespace quillmere;
using namespace quillmere::test;

namespace {

struct PaneCase {
    const char *pane;
    const char *key;      // where the settings keep the configuration
    QByteArray unreadable; // bytes stored there that do not decode
    const char *screenshot;
    std::function<std::unique_ptr<QWidget>(PaneFixture &)> open;
    std::function<void(SettingsFeature &)> save; // one change of that configuration
};

std::unique_ptr<QWidget> shown(std::unique_ptr<QWidget> pane)
{
    pane->resize(440, 420);
    pane->show();
    settle();
    return pane;
}

QList<PaneCase> paneCases()
{
    return {
        {"Speech Models", "asrProviderConfig", QByteArray("{\"activeProvider\": "),
         "speech-models-unreadable-configuration",
         [](PaneFixture &f) { return shown(std::make_unique<SpeechModelsSettingsView>(*f.settings, *f.models, f.platform)); },
         [](SettingsFeature &settings) { settings.setActiveASRProvider(ActiveASRProvider::local()); }},
        {"LLM Models", "llmProviderConfig", QByteArray("not json"), "llm-models-unreadable-configuration",
         [](PaneFixture &f) {
             f.settings->setCorrectionEnabled(true); // the providers show
             return shown(std::make_unique<LLMModelsSettingsView>(*f.settings, *f.models, f.platform));
         },
         [](SettingsFeature &settings) {
             settings.mutateLLMConfig([](LLMProviderConfig &c) { c.activeProvider = ActiveLLMProvider::local(); });
         }},
    };
}

} // namespace

TEST(ModelsPanes, AnUnreadableStoredConfigurationIsSaidUntilItIsSaved)
{
    for (const PaneCase &c : paneCases()) {
        SCOPED_TRACE(c.pane);
        {
            PaneFixture f;
            f.defaults.setData(QString::fromLatin1(c.key), c.unreadable);
            f.build();
            const std::unique_ptr<QWidget> pane = c.open(f);
            QLabel *note = child<QLabel>(pane.get(), QStringLiteral("unreadableNote"));
            ASSERT_NE(note, nullptr);
            EXPECT_TRUE(note->isVisible());
            EXPECT_EQ(note->text(), QStringLiteral("The stored provider configuration could not be read.\n"
                                                   "It is kept aside when the configuration is next saved."));
            EXPECT_TRUE(child<QLabel>(pane.get(), QStringLiteral("emptyHint"))->isVisible());
            screenshot(pane.get(), QString::fromLatin1(c.screenshot));

            c.save(*f.settings);
            EXPECT_FALSE(note->isVisible()) << "saved: the bytes are kept aside";
        }
        PaneFixture readable;
        readable.build();
        const std::unique_ptr<QWidget> pane = c.open(readable);
        EXPECT_FALSE(child<QLabel>(pane.get(), QStringLiteral("unreadableNote"))->isVisible());
    }
}
