#pragma once
// A wizard opened at one of its provider steps (speech, correction) against loopback servers:
// the vendors' endpoints and the model hub, with helpers to pick a provider and type a key.
#include "setup/WizardFixture.h"
#include "setup/WizardServers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

namespace quillmere::test {

template <typename StepView, SetupStep which>
struct ProviderStepFixture : WizardFixture {
    WizardServers servers;
    EndpointOverride hub{servers.base()};

    VendorEndpoints endpoints() const
    {
        return {servers.base() + QStringLiteral("/v1/audio/transcriptions"), servers.base() + QStringLiteral("/v1"),
                servers.base() + QStringLiteral("/v1")};
    }
    StepView *open()
    {
        WizardFixture::open(endpoints());
        goTo(which);
        return qobject_cast<StepView *>(step());
    }
    void pickProvider(int index)
    {
        auto *picker = find<QComboBox>(QStringLiteral("providerPicker"));
        picker->setCurrentIndex(index);
        picker->activated(index);
        settle();
    }
    QLineEdit *keyField() { return find<QLineEdit>(QStringLiteral("apiKey")); }
    void typeKey(const QString &key)
    {
        keyField()->setFocus();
        keyField()->selectAll();
        QTest::keyClicks(keyField(), key);
    }
};

} // namespace quillmere::test
