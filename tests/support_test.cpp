// SPDX-License-Identifier: MIT
// The test support that every other test rests on: a skip that stays inside
// its own statement, and quoting that survives a real shell.
#include "support.h"

#include <gtest/gtest.h>

namespace plb_test {
namespace {

// An `else` after the macro belongs to the caller's `if`; a bare `if` inside
// the macro would take it, and this test would then never reach its else.
TEST(skip_if, leaves_the_callers_else_alone) {
    bool took_else = false;
    const bool condition = false;
    if (condition)
        PLB_SKIP_IF("never evaluated");
    else
        took_else = true;
    EXPECT_TRUE(took_else);
}

TEST(skip_if, goes_on_when_there_is_no_reason) {
    bool went_on = false;
    PLB_SKIP_IF("");
    went_on = true;
    EXPECT_TRUE(went_on);
}

// Each text reaches the command as one word, byte for byte.
TEST(shell_quote, survives_a_real_shell) {
    PLB_SKIP_IF(posix_only_reason());
    for (const std::string text : {"plain", "", "two words", "it's", "'", "''", "$HOME `id` $(id)",
                                   "back\\slash", "semi;colon&&amp", "new\nline", "*?[a]", "-n"}) {
        SCOPED_TRACE(text);

        EXPECT_EQ(shell_output("printf '%s|' " + shell_quote(text)), text + "|");
    }
}

} // namespace
} // namespace plb_test
