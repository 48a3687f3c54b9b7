// The web console's cost to the sending: outbound with a console open and
// reading every line, beside the same run without one.
#pragma once

namespace bench {

struct Options;
class Summary;

bool runConsoleBeside(const Options &opt, Summary &summary);

} // namespace bench
