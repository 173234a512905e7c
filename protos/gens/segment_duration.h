#pragma once

#include <optional>
#include <string>

namespace gens {

// The seconds of video a segment file holds: from the decode timestamp of
// its first access unit to that of its last, plus the last one's own
// length (the step from the access unit before it). Only the head and the
// tail of the file are read, so a minute of video costs two reads however
// large it is. Nothing when the file cannot be read; 0 for a file without
// video (a minute in which no picture came).
//
// A file cut off inside a packet (a recorder that was killed) is read up
// to its last whole packet.
std::optional<double> ReadSegmentDuration(const std::string& path);

// What the playlist states for a segment of the nominal length that holds
// measured seconds: the nominal length when it is within half a second of
// it, so that the full minutes of a recording keep one text; the measure
// to the millisecond when the segment is shorter (the last one of a run, a
// camera that stalled). A segment cannot hold more than the minute it was
// recorded in: a longer measure comes from a camera's clock that jumped,
// and stating it would raise the target duration of a live playlist, which
// players take as fixed; it is stated as the nominal length too. A segment
// that cannot be read is stated at the nominal length.
double StatedDuration(std::optional<double> measured, double nominal);

}  // namespace gens
