// The tracker's version text, shown by the index page's footer, the info page and the feeds.
#pragma once

#include <string_view>

inline constexpr std::string_view TRACKER_VERSION = "KESP 8.0 December End-of-month build.";
