// Decoding the engine's device list, and how InputDevice::all() reads and releases it.
#include "app/input_device.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace calmora {
namespace {

const char kDesk[] = R"({"id":73,"uid":"DESKMIC","name":"Desk","isDefault":true,)"
                     R"("isBuiltIn":true,"sampleRate":48000,"channels":1})";

// The decoded form of kDesk. The two have to agree field by field, because the tests compare
// decoded devices with this value.
InputDevice desk() {
    InputDevice d;
    d.id = 73;
    d.uid = QStringLiteral("DESKMIC");
    d.name = QStringLiteral("Desk");
    d.isDefault = true;
    d.isBuiltIn = true;
    d.sampleRate = 48000;
    d.channels = 1;
    return d;
}

// The desk device's JSON with the member that starts with `replace` (e.g. "\"id\"") swapped for
// `member` (left out when empty), or with `member` added when `replace` is empty.
std::string deskWith(const std::string& replace, const std::string& member) {
    // The same seven members as in kDesk, kept apart so that one can be changed. The search
    // compares beginnings and stops at the first match. A `replace` that matches nothing gives the
    // unchanged device without any error, so a typing mistake would quietly test the normal case.
    std::vector<std::string> members{
        R"("id":73)",          R"("uid":"DESKMIC")",    R"("name":"Desk")", R"("isDefault":true)",
        R"("isBuiltIn":true)", R"("sampleRate":48000)", R"("channels":1)"};
    if (replace.empty()) members.push_back(member);
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!replace.empty() && it->starts_with(replace)) {
            if (member.empty())
                members.erase(it);
            else
                *it = member;
            // Needed for more than speed: erase() makes the iterator invalid, so the loop must not
            // advance it.
            break;
        }
    }
    std::string json = "{";
    // A size above 1 means that something already follows the opening brace, so the first member
    // gets no comma.
    for (const auto& m : members)
        json += (json.size() > 1 ? "," : "") + m;
    return json + "}";
}

// One bad element fails the whole list, even beside a good one, as the row without channels shows.
// Whole numbers may be written as 48000.0, but fractions, numbers in quotes and a 1 for true are
// refused. The largest id is 4294967295, which is 2^32 - 1, and one more fails. 1e300 has no
// fraction, so only a check of the range can refuse it.
TEST(InputDeviceDecode, TableOfListsAndFields) {
    struct Case {
        std::string name;
        std::string json;
        int expectedCount; // -1: the whole list fails
    };
    const std::string desk2 = R"({"id":74,"uid":"USB","name":"USB","isDefault":false,)"
                              R"("isBuiltIn":false,"sampleRate":44100,"channels":2})";
    const std::vector<Case> cases{
        {"empty array", "[]", 0},
        {"one device", "[" + std::string(kDesk) + "]", 1},
        {"two devices", "[" + std::string(kDesk) + "," + desk2 + "]", 2},
        {"extra key ignored", "[" + deskWith("", R"("transport":"usb")") + "]", 1},
        {"whole-number double",
         "[" + deskWith(R"("sampleRate":48000)", R"("sampleRate":48000.0)") + "]", 1},
        {"largest id", "[" + deskWith(R"("id":73)", R"("id":4294967295)") + "]", 1},
        {"no channels", "[" + deskWith(R"("channels":1)", "") + "," + desk2 + "]", -1},
        {"sampleRate as text",
         "[" + deskWith(R"("sampleRate":48000)", R"("sampleRate":"48000")") + "]", -1},
        {"id -1", "[" + deskWith(R"("id":73)", R"("id":-1)") + "]", -1},
        {"id 1.5", "[" + deskWith(R"("id":73)", R"("id":1.5)") + "]", -1},
        {"id 2^32", "[" + deskWith(R"("id":73)", R"("id":4294967296)") + "]", -1},
        {"channels 2.5", "[" + deskWith(R"("channels":1)", R"("channels":2.5)") + "]", -1},
        {"channels 1e300", "[" + deskWith(R"("channels":1)", R"("channels":1e300)") + "]", -1},
        {"isDefault as number", "[" + deskWith(R"("isDefault":true)", R"("isDefault":1)") + "]",
         -1},
        {"name null", "[" + deskWith(R"("name":"Desk")", R"("name":null)") + "]", -1},
        {"element not an object", "[" + std::string(kDesk) + ",7]", -1},
        {"object, not array", kDesk, -1},
        {"truncated", "[" + std::string(kDesk), -1},
        {"empty text", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.json);
        const auto devices =
            InputDevice::decodeList(QByteArrayView(c.json.data(), qsizetype(c.json.size())));
        // No value and an empty list are different results: "[]" decodes to a list of 0 devices,
        // while an empty text does not decode.
        if (c.expectedCount < 0) {
            EXPECT_FALSE(devices.has_value());
        } else {
            ASSERT_TRUE(devices.has_value());
            EXPECT_EQ(devices->size(), c.expectedCount);
        }
    }
}

TEST(InputDeviceDecode, FieldsAndNamesComeThroughExactly) {
    const std::string json =
        "[" + deskWith(R"("name":"Desk")", R"("name":"Say \"hi\"\\\n\t\u0001\u0000 \u00e9")") + "]";
    const auto devices =
        InputDevice::decodeList(QByteArrayView(json.data(), qsizetype(json.size())));
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1);
    InputDevice expected = desk();
    // The name goes on after the zero character with a space and U+00E9, so code that treats the
    // zero as the end of the text would fail here.
    expected.name = QStringLiteral("Say \"hi\"\\\n\t") + QChar(1) + QChar(0) + QStringLiteral(" ") +
                    QChar(0xE9);
    EXPECT_EQ(devices->front(), expected);

    // Encoding writes the seven keys in order and reads back equal.
    const QByteArray encoded = expected.toJson();
    EXPECT_TRUE(encoded.startsWith(R"({"id":73,"uid":"DESKMIC","name":"Say \"hi\"\\\u000a)"));
    EXPECT_TRUE(
        encoded.endsWith(R"(,"isDefault":true,"isBuiltIn":true,"sampleRate":48000,"channels":1})"));
    const auto back = InputDevice::decodeList("[" + encoded + "]");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, QList<InputDevice>{expected});
}

// 0xE9 followed by a space and 0xE2 0x82 without a third byte are not valid UTF-8. Unlike a wrong
// type, this must not cost the user the list: the bad bytes become U+FFFD, and the second device
// comes through untouched. "73" occurs only in the id, so the replacement changes nothing else.
TEST(InputDeviceDecode, AnIllFormedByteKeepsTheList) {
    // A name with a stray Latin-1 byte and one cut off in the middle of a sequence.
    const QByteArray json = "[" + QByteArray(kDesk).replace("\"Desk\"", "\"Caf\xE9 \xE2\x82\"") +
                            "," + QByteArray(kDesk).replace("73", "74") + "]";
    const auto devices = InputDevice::decodeList(json);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2);
    EXPECT_TRUE(devices->at(0).name.startsWith(QStringLiteral("Caf")));
    EXPECT_TRUE(devices->at(0).name.contains(QChar(0xFFFD)));
    EXPECT_EQ(devices->at(1).name, QStringLiteral("Desk"));
}

// Each entry changes exactly one field of the base device, so a field that the comparison forgot
// shows up under its own name. A new field in InputDevice needs an entry here and a higher count
// below.
TEST(InputDeviceValue, EqualityAndHashCoverEveryField) {
    const InputDevice base = desk();
    EXPECT_EQ(base, desk());
    EXPECT_EQ(qHash(base, 0), qHash(desk(), 0));
    const std::vector<std::pair<const char*, void (*)(InputDevice&)>> changes{
        {"id", [](InputDevice& d) { d.id = 74; }},
        {"uid", [](InputDevice& d) { d.uid = QStringLiteral("OTHER"); }},
        {"name", [](InputDevice& d) { d.name = QStringLiteral("desk"); }},
        {"isDefault", [](InputDevice& d) { d.isDefault = false; }},
        {"isBuiltIn", [](InputDevice& d) { d.isBuiltIn = false; }},
        {"sampleRate", [](InputDevice& d) { d.sampleRate = 44100; }},
        {"channels", [](InputDevice& d) { d.channels = 2; }},
    };
    QSet<InputDevice> all{base};
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        InputDevice other = base;
        change(other);
        EXPECT_NE(other, base);
        all.insert(other);
    }
    // The base and its seven variants. Colliding hashes would not lower this number; only values
    // that compare equal would.
    EXPECT_EQ(all.size(), 8);
}

// A stand-in for the engine's two functions that counts releases.
struct FakeEngineList {
    // The state is static because the table takes list and release as plain functions, which have
    // no object to keep it in.
    static inline const char* text = nullptr;
    static inline int lists = 0;
    static inline int releases = 0;
    static char* list() {
        ++lists;
        // The copy comes from malloc, so release() can free it, and the test's own text is never
        // handed out.
        return text ? ::strdup(text) : nullptr;
    }
    static void release(char* t) {
        ++releases;
        std::free(t);
    }
};

class InputDeviceAll : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are static and outlive a test, so they start again here.
        FakeEngineList::lists = FakeEngineList::releases = 0;
        setInputDeviceListApi(&m_api);
    }
    // Takes the table out before the fixture and its m_api are destroyed, so a pointer kept to it
    // cannot dangle.
    void TearDown() override { setInputDeviceListApi(nullptr); }
    InputDeviceListApi m_api{FakeEngineList::list, FakeEngineList::release};
};

// A null text gives an empty list and must not be released. Any other text is released exactly
// once, also when it does not decode, and the failure reaches the caller as an empty list.
TEST_F(InputDeviceAll, ReadsTheEngineListAndReleasesEveryText) {
    struct Case {
        const char* text;
        qsizetype count;
        int releases;
    };
    const std::string one = "[" + std::string(kDesk) + "]";
    for (const Case c : {Case{nullptr, 0, 0},
                         {"[]", 0, 1},
                         {one.c_str(), 1, 1},
                         {"[{}]", 0, 1},
                         {"not json", 0, 1}}) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        FakeEngineList::text = c.text;
        FakeEngineList::releases = 0;
        const QList<InputDevice> devices = InputDevice::all();
        EXPECT_EQ(devices.size(), c.count);
        EXPECT_EQ(FakeEngineList::releases, c.releases);
    }
    EXPECT_EQ(InputDevice::all().size(), 0); // asks every time
    // Five rows and the extra call make six. The loop resets only the releases, so a cached list
    // would show as a lower number here.
    EXPECT_EQ(FakeEngineList::lists, 6);
}

} // namespace
} // namespace calmora
