#pragma once

#include <string_view>

namespace nkp::monitoring {

// The operators' live page served at "/": plain HTML, CSS and a little JavaScript, nothing
// fetched from elsewhere (it works on a site without internet). It polls /status and the
// first pages of /status/deliveries every two seconds and shows the zones (over their limit
// first, with a filter), the alarms out with their delivery state, the peers and the role.
std::string_view page_html();

} // namespace nkp::monitoring
