#pragma once

// Small text helpers shared by the header parsers of this folder.

#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtsp/message.h"

namespace rtsp {

inline bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

inline bool EqualFoldAscii(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// "key=value" -> {key, value}, both trimmed; "key" -> {key, ""}.
inline std::pair<std::string_view, std::string_view> SplitParameter(std::string_view part) {
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return {TrimBlanks(part), {}};
  return {TrimBlanks(part.substr(0, eq)), TrimBlanks(part.substr(eq + 1))};
}

// Splits at sep and trims each piece; empty pieces are kept.
inline std::vector<std::string_view> SplitTrim(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(TrimBlanks(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace rtsp
