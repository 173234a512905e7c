#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <unordered_map>

#include "internal/config/config.h"
#include "platform/base/syserror.h"

namespace config {
namespace {

struct ReadResult {
  std::string content;
  base::Error err;
};

ReadResult ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, base::PathError("open", path, errno)};
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int errnum = errno;
      ::close(fd);
      return {{}, base::PathError("read", path, errnum)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), base::Error()};
}

// yaml-cpp marks count lines from 0.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "empty";
    default:
      return "a text";
  }
}

base::Error Decode(const std::string& content, CamerasYAML& cameras) {
  YAML::Node root = YAML::Load(content);
  // A file that is empty or holds only comments, or the document "~".
  if (!root || root.IsNull()) return base::Error();
  if (!root.IsMap()) {
    return base::Error::Format("yaml: line {}: the camera list is {}, not a mapping of camera names to URLs",
                               LineOf(root), KindName(root));
  }
  // yaml-cpp keeps every pair of a mapping, repeated keys included, in
  // document order: the first line of each name finds the repetition.
  std::unordered_map<std::string, int> first_line;
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar()) {
      return base::Error::Format("yaml: line {}: a camera name must be a text, not {}", LineOf(key), KindName(key));
    }
    const std::string& name = key.Scalar();
    if (auto [it, inserted] = first_line.emplace(name, LineOf(key)); !inserted) {
      return base::Error::Format("yaml: line {}: mapping key \"{}\" already defined at line {}", LineOf(key), name,
                                 it->second);
    }
    if (value.IsNull()) return base::Error::Format("yaml: line {}: camera \"{}\" has no URL", LineOf(key), name);
    if (!value.IsScalar()) {
      return base::Error::Format("yaml: line {}: the URL of camera \"{}\" must be a text, not {}", LineOf(value), name,
                                 KindName(value));
    }
    cameras.emplace(name, value.Scalar());
  }
  return base::Error();
}

}  // namespace

std::string CamerasYAMLPath(std::string_view dir) {
  return std::string(dir) + "/kestrelvault/writer/internal/config/source.yaml";
}

CamerasResult ParseCamerasYAML(std::string_view dir) {
  const std::string path = CamerasYAMLPath(dir);
  auto [content, err] = ReadWholeFile(path);
  if (err) return {{}, err};
  CamerasYAML cameras;
  try {
    if (auto decode_err = Decode(content, cameras)) return {{}, decode_err};
  } catch (const YAML::Exception& e) {
    // e.msg is the reason without yaml-cpp's own prefix; the mark is
    // unknown (-1) for errors outside the text.
    if (e.mark.line >= 0) return {{}, base::Error::Format("yaml: line {}: {}", e.mark.line + 1, e.msg)};
    return {{}, base::Error::Format("yaml: {}", e.msg)};
  } catch (const std::exception& e) {
    return {{}, base::Error::Format("yaml: {}", e.what())};
  }
  return {std::move(cameras), base::Error()};
}

const std::vector<std::string>& resolutions() {
  static const std::vector<std::string> kResolutions = {"1280x720"};
  return kResolutions;
}

}  // namespace config
