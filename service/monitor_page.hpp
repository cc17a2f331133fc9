// orvel-local's monitoring page and its JSON twin, both made from a MonitorSnapshot
// (monitor_state.hpp) and served on the service's own port (listener.cpp): GET / and
// GET /api/state.
//
// The page is plain server-rendered HTML that reloads itself every two seconds: no scripts and
// nothing fetched from elsewhere, the charts (loss and grad_norm per step) are inline SVG. Every
// text that came from a recipe or a session is escaped, and only http and https monitoring links
// become links. A panel is rendered only when it has something to show.
#pragma once

#include <string>
#include <string_view>

#include "service/monitor_state.hpp"

namespace orvel_local {

// `text` with & < > " ' written as character references; a NUL byte becomes U+FFFD.
std::string html_escape(std::string_view text);

std::string monitor_page_html(const MonitorSnapshot& snapshot, SystemClock::time_point now);

// {"sessions": [...], "jobs": [...]}: the same data as the page, with every kept error, loss and
// artifact. Stage results and artifacts are in their JSON form (quillet/json.hpp).
std::string monitor_state_json(const MonitorSnapshot& snapshot);

}  // namespace orvel_local
