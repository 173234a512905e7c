#pragma once

#include <string>
#include <string_view>

namespace diag {

// Masks anything in text that looks like the password of a URL's user
// information ("rtsp://user:secret@host" or a bare "user:secret@host"):
// the part between the first ':' and the last '@' of a word becomes "***";
// and the values of query parameters that carry credentials
// (url::RedactQuery).
// Callers of the diagnostics registries are expected to pass redacted
// texts already; this is the second line of defence on everything served.
std::string RedactPasswords(std::string_view text);

}  // namespace diag
