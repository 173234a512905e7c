// The viewer page of the package in Debian's headless Chromium: served by
// the nginx site over a recorder recording three cameras, it finds them in
// nginx's JSON listing and shows one playing tile per camera, with the
// camera id and the age of its newest segment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/packaging/nginx_site.h"
#include "tests/support/support.h"

namespace packaging_test {
namespace {

using namespace std::chrono_literals;

// The npm packages of scripts/setup-players (hls.js, puppeteer-core).
fs::path NodeModules() { return testsupport::SourceDir() / ".players" / "node_modules"; }

TEST(Viewer, ShowsAPlayingTileForEachCamera) {
  if (!NginxAvailable()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it): skipped";
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "/usr/bin/chromium is not installed: skipped";
  fs::path hlsjs = NodeModules() / "hls.js" / "dist" / "hls.min.js";
  if (!fs::exists(hlsjs) || !fs::exists(NodeModules() / "puppeteer-core")) {
    GTEST_SKIP() << "hls.js and puppeteer-core are not installed (scripts/setup-players): skipped";
  }

  testsupport::TempDir base;
  fs::path dir = base.path() / "rec";
  std::vector<std::unique_ptr<e2e::Camera>> cameras;
  std::vector<std::pair<std::string, std::string>> list;
  for (const char* path : {"gate", "yard", "door"}) {
    cameras.push_back(e2e::Camera::Democam({std::string("--path=/") + path}));
    list.emplace_back(path, cameras.back()->Url());
  }
  e2e::WriteCameraList(dir, e2e::CameraListYAML(list));
  e2e::Recorder recorder(dir);
  // Every camera's playlist lists a segment (at once, or once the first
  // minute is complete where only complete segments are listed).
  for (const auto& camera : cameras) {
    fs::path media = e2e::SegmentDir(dir, camera->Id()) / "Media.m3u8";
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until &&
           (!fs::exists(media) || e2e::PlaylistEntries(media).empty() ||
            !fs::exists(e2e::CameraDir(dir, camera->Id()) / "Master.m3u8"))) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(e2e::PlaylistEntries(media).empty()) << camera->Id() << "\n" << recorder.Stderr();
  }

  // The viewer as the package installs it: the page and the pinned hls.js.
  testsupport::TempDir viewer;
  fs::copy_file(testsupport::SourceDir() / "packaging/viewer/index.html", viewer.path() / "index.html");
  fs::copy_file(hlsjs, viewer.path() / "hls.min.js");
  NginxSite site(dir / "data", viewer.path());

  testsupport::CommandResult r = testsupport::Run(
      "NODE_PATH=" + testsupport::ShellQuote(NodeModules().string()) + " node " +
      testsupport::ShellQuote((testsupport::SourceDir() / "tests/packaging/viewer_check.js").string()) + " " +
      testsupport::ShellQuote(site.Url("/")) + " 3 60 2>&1");
  EXPECT_EQ(r.status, 0) << r.output << "\n" << site.ErrorLog();
  for (const char* id : {"\"camera\":\"door\"", "\"camera\":\"gate\"", "\"camera\":\"yard\""}) {
    EXPECT_NE(r.output.find(id), std::string::npos) << r.output;
  }
  EXPECT_NE(r.output.find("\"errors\":[]"), std::string::npos) << r.output;

  // What a player on another machine is given: the right types, playlists
  // never cached, segments cached.
  HttpResponse master = HttpGet(site.Url("/data/gate/Master.m3u8"));
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(master.Header("Cache-Control").find("no-cache"), std::string::npos);
  HttpResponse media = HttpGet(site.Url("/data/gate/1280x720/Media.m3u8"));
  EXPECT_EQ(media.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(media.Header("Cache-Control").find("no-cache"), std::string::npos);
  std::string segment = e2e::Segments(dir, "gate").front().filename().string();
  HttpResponse ts = HttpGet(site.Url("/data/gate/1280x720/" + segment));
  EXPECT_EQ(ts.status, 200);
  EXPECT_EQ(ts.Header("Content-Type"), "video/mp2t");
  EXPECT_NE(ts.Header("Cache-Control").find("max-age="), std::string::npos);
  EXPECT_FALSE(ts.Header("Last-Modified").empty());
  HttpResponse index = HttpGet(site.Url("/data/"));
  EXPECT_EQ(index.Header("Content-Type"), "application/json");
  EXPECT_NE(index.body.find("{ \"name\":\"door\", \"type\":\"directory\""), std::string::npos) << index.body;
  HttpResponse page = HttpGet(site.Url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
}

}  // namespace
}  // namespace packaging_test
