#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>

#include "internal/config/config.h"
#include "platform/base/quote.h"
#include "platform/base/read_file.h"
#include "platform/base/syserror.h"
#include "platform/url/url.h"

namespace config {
namespace {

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

bool HasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// A user name or password goes into the Authorization header: a CR or LF
// decoded from "%0D%0A" would end the header there and start one of its
// own. Neither is shown in the text.
base::Error CheckCredentials(const std::string& name, const std::string& uri) {
  auto [u, err] = url::Parse(uri);
  if (err) return base::Error();  // refused by the camera's session, with its reason
  if (HasControl(u.user)) {
    return base::Error::Format("camera {}: the user name of its URL holds a control character", base::Quote(name));
  }
  if (HasControl(u.password)) {
    return base::Error::Format("camera {}: the password of its URL holds a control character", base::Quote(name));
  }
  return base::Error();
}

// The id percent-decoded, as a player or web server reading the tree
// would take it; undecodable escapes are kept as written.
std::string Decoded(std::string_view id) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '%' && i + 2 < id.size() && hex(id[i + 1]) >= 0 && hex(id[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(id[i + 1]) << 4 | hex(id[i + 2])));
      i += 2;
    } else {
      out.push_back(id[i]);
    }
  }
  return out;
}

// Why an id cannot name a camera directory of its own, or nothing.
std::optional<std::string_view> BadID(std::string_view id) {
  const std::string decoded = Decoded(id);
  for (std::string_view form : {id, std::string_view(decoded)}) {
    if (form.empty()) return "is empty: the camera would record into the data directory itself";
    if (form == "." || form == "..") return "names the data directory or the one above it";
    if (form.find('/') != std::string_view::npos) return "holds \"/\" when decoded";
    if (HasControl(form)) return "holds a control character when decoded";
  }
  return std::nullopt;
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
    if (auto err = CheckCredentials(name, value.Scalar())) return err;
    cameras.emplace(name, value.Scalar());
  }
  return base::Error();
}

}  // namespace

std::string CamerasYAMLPath(std::string_view dir) {
  return std::string(dir) + "/kestrelvault/writer/internal/config/source.yaml";
}

CamerasResult ParseCamerasYAML(std::string_view dir) { return ParseCamerasYAMLFile(CamerasYAMLPath(dir)); }

CamerasResult ParseCamerasYAMLFile(const std::string& path) {
  auto [content, err] = base::ReadWholeFile(path);
  if (err) return {{}, err};
  if (!content) return {{}, base::PathError("open", path, ENOENT)};
  CamerasYAML cameras;
  try {
    if (auto decode_err = Decode(*content, cameras)) return {{}, decode_err};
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

base::Error CheckCameraIDs(std::string_view dir, const std::vector<CameraID>& ids) {
  // The directory as a key: its path, and where it exists already the file
  // it is, so that two names of one directory (a link, a file system that
  // ignores letter case) are found too.
  struct Key {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<std::pair<Key, const CameraID*>> seen;
  for (const CameraID& c : ids) {
    if (auto why = BadID(c.id)) {
      return base::Error::Format("camera {}: camera id {} {}", base::Quote(c.name), base::Quote(url::RedactText(c.id)),
                                 *why);
    }
    Key key{std::string(dir) + "/data/" + c.id};
    struct stat st;
    const bool exists = ::stat(key.path.c_str(), &st) == 0;
    if (exists) {
      key.dev = st.st_dev;
      key.ino = st.st_ino;
    }
    for (const auto& [other, camera] : seen) {
      if (other.path == key.path) {
        return base::Error::Format(
            "cameras \"{}\" and \"{}\" have the same camera id \"{}\": they would record into one directory",
            camera->name, c.name, url::RedactText(c.id));
      }
      if (exists && other.ino != 0 && other.dev == key.dev && other.ino == key.ino) {
        return base::Error::Format(
            "cameras \"{}\" and \"{}\" have camera ids {} and {} that name one directory: they would record into it "
            "both",
            camera->name, c.name, base::Quote(url::RedactText(camera->id)), base::Quote(url::RedactText(c.id)));
      }
    }
    seen.emplace_back(std::move(key), &c);
  }
  return base::Error();
}

std::string FormatCamerasYAML(const CamerasYAML& cameras) {
  std::string out;
  for (const auto& [name, uri] : cameras) {
    YAML::Emitter line;
    line << YAML::BeginMap << YAML::Key << YAML::DoubleQuoted << name << YAML::Value << YAML::DoubleQuoted << uri
         << YAML::EndMap;
    out.append(line.c_str(), line.size());
    out += '\n';
  }
  return out;
}

const std::vector<std::string>& resolutions() {
  static const std::vector<std::string> kResolutions = {"1280x720"};
  return kResolutions;
}

}  // namespace config
