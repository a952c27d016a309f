#pragma once
// The service's record times: ISO-8601 UTC texts ending in "Z", with microseconds only when
// they are not zero ("2024-05-01T10:20:30Z", "2024-05-01T10:20:30.250000Z").

#include <cstdint>
#include <string>

namespace corvane {

// The time `seconds` after the epoch (fraction kept, rounded half to even to microseconds).
// Throws ValueError for a value that is not finite or lies outside the years 1 to 9999.
std::string iso_z(double seconds);

// The same text for a time given as whole seconds and nanoseconds (a file system time stamp);
// the nanoseconds are rounded half to even to microseconds. Throws as above.
std::string iso_z(std::int64_t seconds, std::int64_t nanoseconds);

// The same time in the local time zone, without offset ("2024-05-01T12:20:30.123456").
std::string iso_local(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace corvane
