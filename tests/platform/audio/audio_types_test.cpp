/*
 * Checks the helpers for status codes and device ids with tables of cases, each traced so that a
 * failure shows its input. One test covers the two text forms of a status, the other the way from
 * a server index to an id and back.
 */
#include "platform/audio/audio_types.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace calmora::audio;

TEST(Status, PrintsAsFourCharactersOnlyWhenAllArePrintable) {
    struct Case {
        Status status;
        const char* fourChars; // null: not printable
        const char* described;
    };
    for (const Case c :
         {Case{560227702, "!dev", "'!dev'"}, Case{fourCharCode("csNo"), "csNo", "'csNo'"},
          Case{-10851, nullptr, "-10851"}, Case{0x00646576, nullptr, "6579574"}, // leading NUL byte
          Case{0x7F646576, nullptr, "2137286006"},                               // DEL
          Case{0x20202020, "    ", "'    '"}, Case{1, nullptr, "1"}}) {
        SCOPED_TRACE(c.described);
        // Filled beforehand, so that a refused conversion can be seen to leave the buffer
        // untouched.
        char text[5] = "xxxx";
        EXPECT_EQ(statusAsFourChars(c.status, text), c.fourChars != nullptr);
        EXPECT_STREQ(text, c.fourChars != nullptr ? c.fourChars : "xxxx");
        EXPECT_EQ(describeStatus(c.status), c.described);
    }
}

TEST(DeviceIds, InputsAndOutputsLiveInSeparateRanges) {
    struct Case {
        std::uint32_t index;
    };
    // 0x7FFFFFFD is the highest index tried here and gives input id 0x7FFFFFFE; the next index up
    // is the one refused for outputs at the end.
    for (const Case c : {Case{0}, Case{1}, Case{73}, Case{0x7FFFFFFD}}) {
        SCOPED_TRACE(c.index);
        const DeviceId in = inputDeviceId(c.index);
        const DeviceId out = outputDeviceId(c.index);
        EXPECT_EQ(in, c.index + 1);
        EXPECT_NE(in, out);
        EXPECT_TRUE(isInputDeviceId(in) && !isOutputDeviceId(in));
        EXPECT_TRUE(isOutputDeviceId(out) && !isInputDeviceId(out));
        EXPECT_EQ(serverIndexOf(in), c.index);
        EXPECT_EQ(serverIndexOf(out), c.index);
    }
    // None of these is a device, so a false from one predicate does not imply a true from the
    // other.
    for (const DeviceId special : {kNoDevice, kSystemObject, kOutputIdBit}) {
        SCOPED_TRACE(special);
        EXPECT_FALSE(isInputDeviceId(special));
        EXPECT_FALSE(isOutputDeviceId(special));
    }
    EXPECT_EQ(outputDeviceId(0x7FFFFFFE), kNoDevice) << "would collide with the system object";
}
