/*
 * Checks how API keys are saved, replaced, read and removed, and how the speech and correction
 * provider configurations use them. Most tests work on the session keyring through KeyringTest;
 * those about failures put a MemorySecretStore or RefusingStore behind KeychainStore instead.
 * Where the stored bytes or the number of items matter, the tests look beneath KeychainStore, at
 * LibsecretStore, itemCount or libsecret itself. The removal tests at the end run once for each of
 * the two configuration types.
 */
#include "configuration/ASRProviderConfig.h"
#include "configuration/KeychainStore.h"
#include "platform/x11/LibsecretStore.h"
#include "configuration/LLMProviderConfig.h"
#include "configuration/KeyringSession.h"
#include "support/MemorySecretStore.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace quillmere;
using quillmere::test::KeyringTest;
using quillmere::test::MemorySecretStore;

namespace {

// Writes an item the way another tool would: its own schema name and label, matched on
// all of its attributes.
void storeForeignItem(const QString &account, const QByteArray &value, const char *schemaName)
{
    const SecretSchema schema = {
        schemaName, SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError *error = nullptr;
    // The UTF-8 copies are named locals because libsecret gets bare pointers into them, which must
    // stay valid until the call returns.
    const QByteArray s = KeychainStore::service.toUtf8();
    const QByteArray a = account.toUtf8();
    const gboolean ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "foreign item",
                                                   value.constData(), nullptr, &error,
                                                   "service", s.constData(), "account", a.constData(), nullptr);
    // A failed ASSERT leaves this helper but not the test that called it, so the caller has to
    // check for itself that the items exist.
    ASSERT_TRUE(ok) << (error ? error->message : "");
}

// Passes every call to the store beneath, except that adding `refused` fails with `code`:
// a keyring that takes the old key back but not the new one.
class RefusingStore final : public SecretStore {
public:
    RefusingStore(std::shared_ptr<SecretStore> inner, QByteArray refused, int code)
        : m_inner(std::move(inner)), m_refused(std::move(refused)), m_code(code) {}

    SecretLookup lookup(const QString &service, const QString &account) override
    {
        return m_inner->lookup(service, account);
    }
    void clear(const QString &service, const QString &account) override { m_inner->clear(service, account); }
    int store(const QString &service, const QString &account, const QByteArray &value) override
    {
        // The choice is made on the value and not on the call count: with "new-key" refused, a
        // store of "working-key" still reaches the inner store before and after the refusal.
        return value == m_refused ? m_code : m_inner->store(service, account, value);
    }

private:
    std::shared_ptr<SecretStore> m_inner;
    QByteArray m_refused;
    int m_code;
};

// The application's attributes, searched whatever the schema name.
const SecretSchema kLabelSchema = {
    "app.marrowfell.quillmere.apikeys", SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

using KeychainStoreTest = KeyringTest;

// Runs the same steps on the real keyring and in memory: save a key, have the next one refused,
// and find the first still there as the single item. The code 42 from RefusingStore must turn up
// in the error's message.
TEST_F(KeychainStoreTest, FailedSavePutsTheWorkingKeyBack)
{
    const auto memory = std::make_shared<MemorySecretStore>();
    const struct {
        const char *name;
        std::shared_ptr<SecretStore> keyring;
        // The memory counter ignores the account and counts the whole store, so it gives 1 only
        // while this test keeps a single account in it.
        std::function<int(const QString &)> items;
    } keyrings[] = {
        {"session keyring", std::make_shared<LibsecretStore>(), [this](const QString &a) { return itemCount(a); }},
        {"memory", memory, [&](const QString &) { return memory->itemCount(); }},
    };
    for (const auto &k : keyrings) {
        SCOPED_TRACE(k.name);
        const QString acc = account("failed-save");
        ScopedKeychainBackend backend(std::make_shared<RefusingStore>(k.keyring, "new-key", 42));
        KeychainStore::save("working-key", acc);
        try {
            KeychainStore::save("new-key", acc);
            // FAIL covers a save that throws nothing; without it the test would pass over the
            // catch block unnoticed.
            FAIL() << "the refused save succeeded";
        } catch (const KeychainError &e) {
            EXPECT_EQ(e.kind(), KeychainError::Kind::saveFailed);
            EXPECT_EQ(e.message(), QStringLiteral("Keychain save failed: 42"));
        }
        EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("working-key"));
        EXPECT_EQ(k.items(acc), 1);

        // Saving a key that is accepted still replaces it.
        KeychainStore::save("next-key", acc);
        EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("next-key"));
        EXPECT_EQ(k.items(acc), 1);
    }
}

// A keyring that takes neither the new key nor the old one back: the save says the old one is
// gone too, instead of failing as if it had been kept.
TEST(KeychainSave, AnEarlierKeyThatCannotGoBackIsSaid)
{
    // The pointer is kept beside the backend so that the test can make the store fail partway
    // through.
    const auto memory = std::make_shared<MemorySecretStore>();
    ScopedKeychainBackend backend(memory);
    KeychainStore::save("working-key", "test.lost");
    // Has to follow the first save, which needs a working store. From here on the new key and the
    // return of the old one are both refused with 42.
    memory->failStoresWith(42);
    try {
        KeychainStore::save("new-key", "test.lost");
        FAIL() << "the refused save succeeded";
    } catch (const KeychainError &e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::previousKeyLost);
        EXPECT_EQ(e.message(), "Keychain save failed: 42; the earlier key could not be put back, so none is stored");
    }
    // Asked through lookup, since load gives nothing both for an absent key and for a keyring that
    // failed.
    EXPECT_EQ(KeychainStore::lookup("test.lost").outcome, KeychainLookup::Outcome::absent);
}

// Until the composition root installs the desktop's store, the keychain reaches no keyring:
// a save says so, a lookup fails, and nothing is written anywhere.
TEST(KeychainSave, WithNoStoreInstalledNoKeyringIsReached)
{
    ScopedKeychainBackend none(nullptr);
    try {
        KeychainStore::save("key", "test.none");
        FAIL() << "a save without a store succeeded";
    } catch (const KeychainError &e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::serviceUnavailable);
    }
    const KeychainLookup found = KeychainStore::lookup("test.none");
    EXPECT_EQ(found.outcome, KeychainLookup::Outcome::failed);
    // ASSERT and not EXPECT: the next check dereferences the error, so the test must stop here if
    // there is none.
    ASSERT_TRUE(found.error);
    EXPECT_EQ(found.error->kind(), KeychainError::Kind::serviceUnavailable);
    EXPECT_FALSE(KeychainStore::load("test.none"));
    // Asks the session keyring directly, past KeychainStore, to show that the refused save did not
    // end up there after all.
    EXPECT_EQ(LibsecretStore().lookup(KeychainStore::service, "test.none").outcome, SecretLookup::Outcome::absent);
}

// A keyring that cannot say whether there is a key: nothing is changed, and the lookup says why.
TEST(KeychainSave, AKeyringThatCannotBeReadIsLeftAlone)
{
    const auto memory = std::make_shared<MemorySecretStore>();
    ScopedKeychainBackend backend(memory);
    KeychainStore::save("working-key", "test.unread");
    // Only lookups fail from here on. A save must then stop with the lookup's error, because it
    // cannot tell whether there is an earlier key to keep.
    memory->failLookupsWith(SecretLookup::failed(keyringLocked, "Cannot get secret of a locked object"));
    const KeychainLookup found = KeychainStore::lookup("test.unread");
    EXPECT_EQ(found.outcome, KeychainLookup::Outcome::failed);
    ASSERT_TRUE(found.error);
    // For the locked code the user sees fixed wording, not the keyring's own text; code 7 further
    // down shows that other failures pass the text on after a prefix.
    EXPECT_EQ(found.error->message(), "The keyring is locked; unlock it and try again");
    EXPECT_EQ(KeychainStore::load("test.unread"), std::nullopt);
    try {
        KeychainStore::save("new-key", "test.unread");
        FAIL() << "the save went ahead";
    } catch (const KeychainError &e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::locked);
    }
    // Lookups work again, so this load shows what the refused save left behind: the earlier key.
    memory->failLookupsWith(std::nullopt);
    EXPECT_EQ(KeychainStore::load("test.unread"), QStringLiteral("working-key"));

    memory->failLookupsWith(SecretLookup::failed(7, "No such interface"));
    EXPECT_EQ(KeychainStore::lookup("test.unread").error->message(), "The keyring failed: No such interface");
}

TEST_F(KeychainStoreTest, LoadOfAnAccountNeverSavedGivesNothing)
{
    EXPECT_EQ(KeychainStore::load(account("never")), std::nullopt);
}

TEST_F(KeychainStoreTest, SavedValuesLoadBackAsTheirUtf8Bytes)
{
    // Each value can be damaged by careless conversion: characters outside ASCII, one of them
    // outside the 16-bit range, spaces and a newline at the ends that trimming would drop, and a
    // leading U+FEFF that a decoder may swallow as a byte order mark.
    const std::vector<QString> values = {
        QStringLiteral("sk-proj-abc123"),
        QString::fromUtf8("ключ-é-日本-🔑"),
        QStringLiteral(" spaced key \n"),
        QString(QChar(0xFEFF)) + QStringLiteral("starts-with-bom"),
    };
    for (const auto &value : values) {
        const QString acc = account(QStringLiteral("value"));
        KeychainStore::save(value, acc);
        EXPECT_EQ(KeychainStore::load(acc), value);
        // Reading the raw bytes as well catches an encoding that is wrong in the same way on
        // saving and on loading, which a round trip would hide.
        EXPECT_EQ(LibsecretStore().lookup(KeychainStore::service, acc).value, value.toUtf8());
        EXPECT_EQ(itemCount(acc), 1);
    }
}

TEST_F(KeychainStoreTest, SavingTheSameValueAgainLeavesOneItem)
{
    const QString acc = account("same");
    KeychainStore::save("key-1", acc);
    KeychainStore::save("key-1", acc);
    EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("key-1"));
    EXPECT_EQ(itemCount(acc), 1);
}

TEST_F(KeychainStoreTest, SavingANewValueReplacesTheOldOne)
{
    const QString acc = account("replace");
    KeychainStore::save("old-key", acc);
    KeychainStore::save("new-key", acc);
    EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("new-key"));
    EXPECT_EQ(itemCount(acc), 1);
}

TEST_F(KeychainStoreTest, SavingReplacesItemsOtherToolsWroteForTheAccount)
{
    const QString acc = account("foreign");
    // Two schema names give two separate items with the same service and account, a state that
    // saves through KeychainStore alone do not produce here.
    storeForeignItem(acc, "from-tool-a", "org.freedesktop.Secret.Generic");
    storeForeignItem(acc, "from-tool-b", "org.example.OtherTool");
    // Without this check the final count of 1 could be reached with no foreign item ever having
    // been there.
    ASSERT_EQ(itemCount(acc), 2);

    KeychainStore::save("ours", acc);
    EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("ours"));
    EXPECT_EQ(itemCount(acc), 1);
}

TEST_F(KeychainStoreTest, DeleteRemovesTheItemAndIsSilentWithoutOne)
{
    const QString acc = account("delete");
    // Nothing is stored yet, so this removal must pass without an exception.
    KeychainStore::remove(acc);
    EXPECT_EQ(KeychainStore::load(acc), std::nullopt);

    KeychainStore::save("key", acc);
    KeychainStore::remove(acc);
    EXPECT_EQ(KeychainStore::load(acc), std::nullopt);
    EXPECT_EQ(itemCount(acc), 0);
}

TEST_F(KeychainStoreTest, BytesThatAreNotUtf8LoadAsNothing)
{
    const QString acc = account("binary");
    // Stored directly because KeychainStore::save takes a QString and could not produce these
    // bytes. 0xff occurs nowhere in valid UTF-8, so the load must give nothing rather than a key
    // with replacement characters.
    ASSERT_EQ(LibsecretStore().store(KeychainStore::service, acc, QByteArray("\xff\xfe\x80", 3)), 0);
    EXPECT_EQ(KeychainStore::load(acc), std::nullopt);
}

TEST_F(KeychainStoreTest, UnpairedSurrogateIsNotConvertedAndLeavesTheOldKey)
{
    const QString acc = account("surrogate");
    KeychainStore::save("kept", acc);
    QString bad = QStringLiteral("ab");
    // U+D800 is the first half of a surrogate pair. With no second half after it, the string has
    // no UTF-8 form, and the save must fail before it touches the stored key.
    bad.append(QChar(0xD800));
    try {
        KeychainStore::save(bad, acc);
        FAIL() << "expected dataConversionFailed";
    } catch (const KeychainError &e) {
        EXPECT_EQ(e.kind(), KeychainError::Kind::dataConversionFailed);
        EXPECT_EQ(e.message(), QStringLiteral("Failed to convert data"));
    }
    EXPECT_EQ(KeychainStore::load(acc), QStringLiteral("kept"));
}

// Provider keys

TEST_F(KeychainStoreTest, SpeechAndCorrectionProvidersOfOneIdHaveSeparateItems)
{
    // Both providers get the same id on purpose: their accounts must differ by kind, or the second
    // key would overwrite the first.
    const QString id = uniqueId("shared");
    RemoteASRProvider asr(id, "Speech", RemoteASRProviderType::openai);
    RemoteLLMProvider llm{id, "Chat", RemoteLLMProviderType::openai, "https://example.test/v1", "gpt"};
    track(asr.keychainAccount());
    track(llm.keychainAccount());

    asr.storeAPIKey("speech-key");
    llm.storeAPIKey("chat-key");
    EXPECT_EQ(KeychainStore::load(asr.keychainAccount()), QStringLiteral("speech-key"));
    EXPECT_EQ(KeychainStore::load(llm.keychainAccount()), QStringLiteral("chat-key"));

    // Storing an empty key through the provider removes its item, unlike KeychainStore::save,
    // which stores the empty text. The other provider's key must survive this.
    asr.storeAPIKey("");
    EXPECT_EQ(KeychainStore::load(asr.keychainAccount()), std::nullopt);
    EXPECT_FALSE(asr.isConfigured());
    EXPECT_EQ(KeychainStore::load(llm.keychainAccount()), QStringLiteral("chat-key"));
}

// The labels of the items with these attributes, as the desktop's password manager lists them.
QStringList itemLabels(const QString &account)
{
    const QByteArray s = KeychainStore::service.toUtf8();
    const QByteArray a = account.toUtf8();
    GError *error = nullptr;
    // SECRET_SEARCH_ALL returns every match instead of just the first, so a stray second item
    // would show up as an extra label. Secrets are not requested, as only the labels are read.
    GList *items = secret_password_search_sync(&kLabelSchema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               s.constData(), "account", a.constData(), nullptr);
    QStringList labels;
    for (GList *item = items; item; item = item->next) {
        // The label is a copy that belongs to the caller, hence the g_free once it has been turned
        // into a QString.
        gchar *label = secret_retrievable_get_label(static_cast<SecretRetrievable *>(item->data));
        labels.append(QString::fromUtf8(label));
        g_free(label);
    }
    // Frees the list and drops the reference held on each item. After a failed search the list is
    // null, which this accepts, and the function returns no labels.
    g_list_free_full(items, g_object_unref);
    if (error)
        g_error_free(error);
    return labels;
}

// Items are labelled in words; their attributes stay as lookups know them.
TEST_F(KeychainStoreTest, ItemsAreLabelledInWordsWithTheirAttributesKept)
{
    const QString id = uniqueId("labelled");
    const RemoteASRProvider speech(id, "Work", RemoteASRProviderType::openai);
    const RemoteLLMProvider chat{id, "Home", RemoteLLMProviderType::anthropic, "https://example.test/v1", "claude"};
    track(speech.keychainAccount());
    track(chat.keychainAccount());
    speech.storeAPIKey("speech-key");
    chat.storeAPIKey("chat-key");
    // The label is made of the provider's type and its display name, not its id, so the expected
    // texts need no unique part.
    EXPECT_EQ(itemLabels(speech.keychainAccount()), QStringList{"Quillmere: API key of OpenAI provider Work"});
    EXPECT_EQ(itemLabels(chat.keychainAccount()), QStringList{"Quillmere: API key of Anthropic provider Home"});
    EXPECT_EQ(KeychainStore::load(speech.keychainAccount()), QStringLiteral("speech-key")) << "found as before";
    EXPECT_EQ(KeychainStore::load(chat.keychainAccount()), QStringLiteral("chat-key"));
    EXPECT_EQ(LibsecretStore().lookup(KeychainStore::service, speech.keychainAccount()).value, "speech-key");
}

TEST_F(KeychainStoreTest, SpeechProviderIsConfigured)
{
    struct Case {
        const char *name;
        RemoteASRProviderType type;
        std::optional<QString> key; // none: no item
        QString region;
        bool expected;
    };
    // Only emptiness counts, not blankness: a key of two spaces or a region of one space is
    // enough, while an empty stored key is the same as none. A region is required for azure alone.
    const std::vector<Case> cases = {
        {"openai with key, no model", RemoteASRProviderType::openai, "k", "", true},
        {"openai blank key", RemoteASRProviderType::openai, "  ", "", true},
        {"openai without key", RemoteASRProviderType::openai, std::nullopt, "", false},
        {"openai empty stored key", RemoteASRProviderType::openai, "", "", false},
        {"azure with key, no region", RemoteASRProviderType::azure, "k", "", false},
        {"azure with key and region", RemoteASRProviderType::azure, "k", "westeurope", true},
        {"azure blank region", RemoteASRProviderType::azure, "k", " ", true},
        {"azure region, no key", RemoteASRProviderType::azure, std::nullopt, "westeurope", false},
    };
    for (const auto &c : cases) {
        // An account of its own for each case keeps a key saved by one from making a later one
        // look configured.
        RemoteASRProvider p(uniqueId(c.name), c.name, c.type);
        p.region = c.region;
        track(p.keychainAccount());
        if (c.key)
            KeychainStore::save(*c.key, p.keychainAccount()); // also stores an empty key
        EXPECT_EQ(p.isConfigured(), c.expected) << c.name;
    }
}

TEST_F(KeychainStoreTest, CorrectionProviderIsConfigured)
{
    struct Case {
        const char *name;
        RemoteLLMProviderType type;
        std::optional<QString> key;
        QString model;
        bool expected;
    };
    // Here a key and a model are both needed, whichever the type. As with speech providers, a
    // single space passes and an empty text does not.
    const std::vector<Case> cases = {
        {"key and model", RemoteLLMProviderType::openai, "k", "gpt-4o-mini", true},
        {"key, empty model", RemoteLLMProviderType::anthropic, "k", "", false},
        {"model, no key", RemoteLLMProviderType::openai, std::nullopt, "gpt-4o-mini", false},
        {"model, empty stored key", RemoteLLMProviderType::anthropic, "", "claude", false},
        {"blank model", RemoteLLMProviderType::openai, "k", " ", true},
    };
    for (const auto &c : cases) {
        RemoteLLMProvider p{uniqueId(c.name), c.name, c.type, "", c.model};
        track(p.keychainAccount());
        // Saved through KeychainStore and not storeAPIKey, so that the case with an empty key
        // really has an item holding an empty text.
        if (c.key)
            KeychainStore::save(*c.key, p.keychainAccount());
        EXPECT_EQ(p.isConfigured(), c.expected) << c.name;
    }
}

// Removal rules, on both configurations.

template <typename Config>
struct Kinds;

// Maps a configuration to its provider types, so that one test body serves both. The general
// template has no definition, so a configuration without a specialisation does not compile.
template <>
struct Kinds<ASRProviderConfig> {
    using Provider = RemoteASRProvider;
    using Active = ActiveASRProvider;
    static Provider make(const QString &id, int variant)
    {
        // The variant selects the provider type. Two providers with one id but different variants
        // have different accounts, which the test of duplicate ids relies on.
        return Provider(id, "p", variant == 0 ? RemoteASRProviderType::openai : RemoteASRProviderType::azure);
    }
};

template <>
struct Kinds<LLMProviderConfig> {
    using Provider = RemoteLLMProvider;
    using Active = ActiveLLMProvider;
    static Provider make(const QString &id, int variant)
    {
        return Provider{id, "p", variant == 0 ? RemoteLLMProviderType::openai : RemoteLLMProviderType::anthropic,
                        "", "m"};
    }
};

template <typename Config>
class ProviderRemovalTest : public KeyringTest {
protected:
    using K = Kinds<Config>;

    // Returns a copy of the provider, so a test can still ask for its account after the
    // configuration has dropped the entry.
    typename K::Provider addWithKey(Config &config, const QString &id, int variant = 0)
    {
        auto p = K::make(id, variant);
        track(p.keychainAccount());
        // The id is part of the key, so a check on the value also shows whose key it is.
        p.storeAPIKey(QStringLiteral("key-") + id);
        config.remoteProviders.append(p);
        return p;
    }

    static QStringList ids(const Config &config)
    {
        QStringList out;
        for (const auto &p : config.remoteProviders)
            out << p.id;
        return out;
    }
};

using ConfigTypes = ::testing::Types<ASRProviderConfig, LLMProviderConfig>;
TYPED_TEST_SUITE(ProviderRemovalTest, ConfigTypes);

TYPED_TEST(ProviderRemovalTest, RemovingTheActiveProviderDeletesItsKeyAndDeactivatesIt)
{
    using K = typename TestFixture::K;
    // The fixture depends on the type parameter, so its members are reached through this-> in
    // these tests; unqualified names would not be found.
    TypeParam config;
    const auto a = this->addWithKey(config, this->uniqueId("a"));
    const auto b = this->addWithKey(config, this->uniqueId("b"));
    // The active provider is held as a reference by id, apart from the list, so a removal has to
    // update both.
    config.activeProvider = K::Active::remote(a.id);

    config.removeRemoteProvider(a.id);
    EXPECT_EQ(this->ids(config), QStringList{b.id});
    EXPECT_TRUE(config.activeProvider.isNone());
    EXPECT_EQ(KeychainStore::load(a.keychainAccount()), std::nullopt);
    EXPECT_EQ(KeychainStore::load(b.keychainAccount()), QStringLiteral("key-") + b.id);
}

// A removal discards the key on the keychain's threads and returns at once: the key is gone
// once that has run.
static bool goesAway(const QString &account)
{
    // Polls every 5 ms and returns as soon as the key is gone; the 60 seconds are spent only when
    // it stays, and then the result is false. The steady clock keeps the limit unaffected by
    // changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (KeychainStore::load(account).has_value()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TYPED_TEST(ProviderRemovalTest, RemovingAnotherProviderKeepsTheActiveOne)
{
    using K = typename TestFixture::K;
    TypeParam config;
    const auto a = this->addWithKey(config, this->uniqueId("a"));
    const auto b = this->addWithKey(config, this->uniqueId("b"));
    config.activeProvider = K::Active::remote(a.id);

    config.removeRemoteProvider(b.id);
    EXPECT_EQ(this->ids(config), QStringList{a.id});
    EXPECT_EQ(config.activeProvider, K::Active::remote(a.id));
    // Waits, since the key is discarded in the background after the entry has left the list.
    EXPECT_TRUE(goesAway(b.keychainAccount()));
}

TYPED_TEST(ProviderRemovalTest, RemovingAnUnknownActiveIdResetsItAndDeletesNoKey)
{
    using K = typename TestFixture::K;
    TypeParam config;
    const auto a = this->addWithKey(config, this->uniqueId("a"));
    const QString ghost = this->uniqueId("ghost");
    // The active reference names an id that no entry in the list has. Removing it must still reset
    // the reference, while the one real provider keeps its place and its key.
    config.activeProvider = K::Active::remote(ghost);

    config.removeRemoteProvider(ghost);
    EXPECT_TRUE(config.activeProvider.isNone());
    EXPECT_EQ(this->ids(config), QStringList{a.id});
    EXPECT_EQ(KeychainStore::load(a.keychainAccount()), QStringLiteral("key-") + a.id);
}

TYPED_TEST(ProviderRemovalTest, DuplicateIdsAreAllRemovedButOnlyTheFirstKeyIsDeleted)
{
    TypeParam config;
    const QString id = this->uniqueId("dup");
    const auto first = this->addWithKey(config, id, 0);
    const auto other = this->addWithKey(config, this->uniqueId("other"));
    // Same id as the first but variant 1, so its key lies under another account. The unrelated
    // provider between the two shows that the removal is not limited to neighbours.
    const auto second = this->addWithKey(config, id, 1);
    // If the accounts were equal, the second save would have replaced the first key and the checks
    // below would contradict each other.
    ASSERT_NE(first.keychainAccount(), second.keychainAccount());

    config.removeRemoteProvider(id);
    EXPECT_EQ(this->ids(config), QStringList{other.id});
    EXPECT_TRUE(goesAway(first.keychainAccount()));
    // Checked after the wait above, when the first key's removal has already run. The second key
    // stays in the keyring although its entry is gone from the list.
    EXPECT_EQ(KeychainStore::load(second.keychainAccount()), QStringLiteral("key-") + id);
}
