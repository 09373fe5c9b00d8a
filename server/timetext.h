// UR8 times as the server's messages write them.
#pragma once

#include <string>

namespace brova::server {

// A UR8 (days since 1982-01-01T00:00:00 UTC) as an ISO 8601 UTC time to the
// nearest millisecond, "2024-03-01T12:00:00.000Z". A value that is no time
// of years 0001 to 9999 (NaN and the infinities among them) is written as
// the number itself, "UR8 nan".
std::string iso_time(double ur8);

}  // namespace brova::server
