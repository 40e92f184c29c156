/*
 * Checks how a time scale is read from text and how a bad value in the environment is reported; an
 * unset variable is no error.
 */
#include "common/pacing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fleetdesk {
namespace {

TEST(TimeScale, OnlyPositiveFiniteNumbersAreAccepted) {
    // The whole text must be a number: "1x" and " 1" fail, and "1e999" is too large for a double.
    const struct {
        const char* text;
        std::optional<double> scale;
    } rows[] = {
        {"1", 1.0}, {"0.02", 0.02}, {"50", 50.0},  {"1e-3", 0.001}, {"abc", {}},
        {"", {}},   {"0", {}},      {"-1", {}},    {"inf", {}},     {"nan", {}},
        {"1x", {}}, {" 1", {}},     {"1e999", {}}, {"0.0", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ParseTimeScale(row.text), row.scale) << "'" << row.text << "'";
    }
}

TEST(TimeScale, EnvironmentErrorNamesTheVariableAndTheValue) {
    setenv(kTimeScaleVariable, "abc", 1);
    const auto error = TimeScaleEnvironmentError();
    setenv(kTimeScaleVariable, "0.5", 1);
    const auto fine = TimeScaleEnvironmentError();
    // Removes the variable so that later tests in this process do not see it.
    unsetenv(kTimeScaleVariable);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("FLEETDESK_TIME_SCALE='abc'"), std::string::npos) << *error;
    EXPECT_FALSE(fine.has_value());
    EXPECT_FALSE(TimeScaleEnvironmentError().has_value());
}

}  // namespace
}  // namespace fleetdesk
