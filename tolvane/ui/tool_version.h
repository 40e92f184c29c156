// The tool's version as its title bar, About box and --version give it.
#pragma once

namespace tolvane::ui {

inline constexpr const char* kToolVersion = "5.6.4.0";
inline constexpr const char* kToolDate = "Jan 15, 2008";

}  // namespace tolvane::ui
