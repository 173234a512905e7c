#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace config {

// The camera list: camera name -> RTSP URL. The names serve the reader of
// the file only; nothing depends on the order of the entries.
using CamerasYAML = std::map<std::string, std::string>;

struct CamerasResult {
  CamerasYAML cameras;
  base::Error err;
};

// Where the camera list lies under the base directory: dir +
// "/kestrelvault/writer/internal/config/source.yaml", joined as plain text
// (an empty dir gives an absolute path; a trailing "/" of dir is kept).
std::string CamerasYAMLPath(std::string_view dir);

// Reads the camera list under dir: one YAML document, a mapping of camera
// names to URLs. An empty document is an empty list. A read failure is
// "open <path>: <reason>" or "read <path>: <reason>"; a document that is
// not a mapping of texts to texts, a camera without URL and a name given
// twice are refused with "yaml: line <n>: ...". A URL whose user name or
// password holds a control character once decoded ("%0D%0A") is refused
// with "camera <name>: the user name (password) of its URL holds a control
// character".
CamerasResult ParseCamerasYAML(std::string_view dir);
// The same for the camera list at path.
CamerasResult ParseCamerasYAMLFile(const std::string& path);

// The camera list as a document that ParseCamerasYAML reads back as the
// same names and URLs: one "name": "URL" line per camera, in name order,
// every text double-quoted.
std::string FormatCamerasYAML(const CamerasYAML& cameras);

// A camera of the list with the id cut from its URL.
struct CameraID {
  std::string name;
  std::string id;
};

// Refuses, naming the camera, an id that cannot name a camera directory of
// its own under <dir>/data: "", "." and "..", and ids holding "/" or a
// control character, as written or percent-decoded; and two cameras whose
// ids give the same directory (the same id, or two names of one existing
// directory). Ids in the text are masked as URLs are.
base::Error CheckCameraIDs(std::string_view dir, const std::vector<CameraID>& ids);

// The resolution names: the segment directory and the playlist variant.
const std::vector<std::string>& resolutions();

// The time from now to the next boundary of period minutes, counted from
// 0001-01-01 00:00:00 UTC: greater than 0 and at most one period, a whole
// period when now is on a boundary. Periods that divide a day give
// boundaries aligned to midnight UTC. A period of 0 or less gives
// period x 60 s, as if no alignment were asked for.
std::chrono::nanoseconds StartWait(base::WallTime now, int64_t period);

}  // namespace config
