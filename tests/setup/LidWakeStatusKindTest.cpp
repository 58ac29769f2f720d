/*
 * Pins the user-visible texts for lid-closed wakefulness, each in two wordings: one speaks of the
 * closed lid, the other of system sleep. A boolean argument picks the wording, with false for the
 * lid and true for system sleep. The functions under test are called with plain values and share
 * no state, so the tests can run in any order.
 */
#include "app/setup/LidWakeStatusKind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace zavrino {
namespace {

// A macro and not a constant, because only adjacent literals are joined by the compiler. The bytes
// are the UTF-8 form of the single ellipsis character, so three dots would not compare equal.
// Keeping them in a literal of their own also stops a following letter or digit from being read as
// part of the last hex escape.
#define ELLIPSIS "\xE2\x80\xA6"

TEST(LidWakeStatusKindTest, StatusLinesInBothWordings) {
    // Checked at compile time: a wider underlying type breaks the build of this test.
    static_assert(sizeof(LidWakeStatusKind) == 1);
    struct Case {
        // The number and not the enumerator, so that reordering or renumbering the kinds makes the
        // texts mismatch instead of going unnoticed.
        int value;
        std::string lidClosed;
        std::string systemSleep;
    };
    // The rows run from 0 to 14 without a gap. Long texts are split into adjacent literals, so the
    // space at the end of a piece is part of the sentence.
    const Case cases[] = {
        {0, "Lid-closed protection active", "System sleep prevention active"},
        {1, "Enabling lid-closed protection" ELLIPSIS, "Enabling system sleep prevention" ELLIPSIS},
        {2, "Lid-closed protection needs attention", "System sleep prevention needs attention"},
        {3, "Lid-closed protection paused", "System sleep prevention paused"},
        {4, "Lid-closed protection could not be turned off. Please try again.",
         "System sleep prevention could not be turned off. Please try again."},
        {5, "Lid-closed protection is temporarily unavailable. Please try again.",
         "System sleep prevention is temporarily unavailable. Please try again."},
        {6, "Lid-closed protection keeps being interrupted. Close other keep-awake apps, then try again.",
         "System sleep prevention keeps being interrupted. Close other keep-awake apps, then try again."},
        {7, "Lid-closed protection stopped. Check the background service before trying again.",
         "System sleep prevention stopped. Check the background service before trying again."},
        {8, "Lid-closed protection could not start. Normal keep-awake remains active.",
         "System sleep prevention could not start. Normal keep-awake remains active."},
        {9,
         "Unable to read the system sleep setting. Lid-closed protection is paused. Normal keep-awake "
         "remains "
         "active.",
         "Unable to read the system sleep setting. System sleep prevention is paused. Normal keep-awake "
         "remains "
         "active."},
        {10, "Unable to confirm lid-closed protection. Normal keep-awake remains available.",
         "Unable to confirm system sleep prevention. Normal keep-awake remains available."},
        {11, "Re-enabling lid-closed protection" ELLIPSIS, "Re-enabling system sleep prevention" ELLIPSIS},
        {12,
         "Lid-closed protection was paused after repeated system sleep setting changes. Stop the conflicting "
         "tool, then try again.",
         "System sleep prevention was paused after repeated system sleep setting changes. Stop the "
         "conflicting "
         "tool, then try again."},
        {13,
         "The system sleep setting was changed by another app or system process. Lid-closed protection is "
         "paused. Normal keep-awake remains active.",
         "The system sleep setting was changed by another app or system process. System sleep prevention is "
         "paused. Normal keep-awake remains active."},
        {14,
         "Another Zavrino instance owns lid-closed protection. Stop it there before removing or reinstalling "
         "the "
         "background service.",
         "Another Zavrino instance owns system sleep prevention. Stop it there before removing or "
         "reinstalling "
         "the background service."},
    };
    // Each row is checked in both wordings, and the number printed on failure tells which row it
    // was.
    for (const auto& c : cases) {
        const auto kind = static_cast<LidWakeStatusKind>(c.value);
        EXPECT_EQ(lidWakeStatusText(kind, false), c.lidClosed) << c.value;
        EXPECT_EQ(lidWakeStatusText(kind, true), c.systemSleep) << c.value;
    }
    // Ties the last name to its number; a kind inserted before it without explicit values would
    // shift it to 15.
    EXPECT_EQ(static_cast<int>(LidWakeStatusKind::ownedByAnotherInstance), 14);
}

// In the system sleep wording the title and the toggle label are the same text, while the lid
// wording has a separate one for each.
TEST(LidWakeStatusKindTest, TitleLabelAndDescriptionInBothWordings) {
    EXPECT_EQ(lidWakeFeatureTitle(false), "Lid-Closed Wakefulness");
    EXPECT_EQ(lidWakeFeatureTitle(true), "Prevent System Sleep");
    EXPECT_EQ(lidWakeToggleLabel(false), "Keep awake with lid closed");
    EXPECT_EQ(lidWakeToggleLabel(true), "Prevent System Sleep");
    EXPECT_EQ(
        lidWakeFeatureDescription(false),
        "While a keep-awake session is active, your Mac can keep running with the lid closed. Requires an "
        "authorized background service.");
    EXPECT_EQ(
        lidWakeFeatureDescription(true),
        "While a keep-awake session is active, system sleep is disabled, including manual sleep. Requires "
        "an authorized background service.");
}

}  // namespace
}  // namespace zavrino
