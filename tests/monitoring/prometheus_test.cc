// A real Prometheus server scrapes a recorder that records democam, with
// the alert rules of packaging/ loaded: the series it stores are the ones
// the recorder's counts should give (loss as democam leaves packets out,
// silence once it stops sending), every query of the Grafana dashboard
// runs, and promtool finds nothing to say about a live scrape.

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellQuote;

// democam leaves out every 20th video packet: 1 in 20 is lost.
constexpr int kDropEvery = 20;
// And stops sending this long after PLAY.
constexpr int kSilenceAfterMs = 9000;

// One packet lost for every kDropEvery - 1 received. Over UDP a gap counts
// once the reordering window (64 packets) has given up on it, so the gaps
// among the last 64 packets may not have counted yet.
testing::AssertionResult LossAsDropped(double lost, double received) {
  const double per = kDropEvery - 1;
  if (lost <= received / per + 1 && lost >= (received - 64) / per - 1) return testing::AssertionSuccess();
  return testing::AssertionFailure() << lost << " lost, " << received << " received";
}

fs::path Source(const std::string& rel) { return testsupport::SourceDir() / rel; }

class Prometheus {
 public:
  Prometheus(const fs::path& dir, int target_port) {
    port_ = ClosedPort();
    fs::path config = dir / "prometheus.yml";
    testsupport::WriteFile(
        config, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nrule_files:\n  - " +
                    Source("packaging/prometheus/kestrelvault-writer.rules.yml").string() +
                    "\nscrape_configs:\n  - job_name: kestrelvault-writer\n    static_configs:\n"
                    "      - targets: [\"127.0.0.1:" +
                    std::to_string(target_port) + "\"]\n");
    process_ = std::make_unique<testsupport::Process>(testsupport::Process::Options{
        {"/usr/bin/prometheus", "--config.file=" + config.string(), "--storage.tsdb.path=" + (dir / "tsdb").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        {},
        dir.string(),
        true});
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The API's answer to an instant query: "{labels} value" lines.
  std::string Query(const std::string& expr) const {
    auto r = testsupport::Run(ShellQuote(Source("tests/monitoring/prom_query.py").string()) + " " + ShellQuote(Base()) +
                              " " + ShellQuote(expr));
    return r.output;
  }
  // The value of the one series expr gives; nothing when there is none.
  std::optional<double> Value(const std::string& expr) const {
    std::string out = Query(expr);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\} ([-+0-9.eE]+|NaN)\n)"))) return std::nullopt;
    return std::stod(m[1]);
  }
  // Waits until pred holds for the value of expr.
  testing::AssertionResult WaitFor(const std::string& expr, const std::function<bool(double)>& pred,
                                   std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<double> v;
    while (std::chrono::steady_clock::now() < deadline) {
      v = Value(expr);
      if (v && pred(*v)) return testing::AssertionSuccess();
      std::this_thread::sleep_for(250ms);
    }
    return testing::AssertionFailure() << expr << " is " << (v ? std::to_string(*v) : "absent") << ": " << Query(expr);
  }
  bool Ready(std::chrono::milliseconds timeout) {
    return testsupport::Run("curl -sf --retry 40 --retry-delay 0 --retry-all-errors --retry-max-time " +
                            std::to_string(timeout.count() / 1000) + " -o /dev/null " + Base() + "/-/ready")
               .status == 0;
  }
  std::string Output() const { return process_->Stdout(); }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::Process> process_;
};

TEST(MonitoringPrometheus, ScrapesTheCountsOfARecordingCamera) {
  if (testsupport::Run("command -v curl promtool && test -x /usr/bin/prometheus").status != 0) {
    GTEST_SKIP() << "Prometheus (package prometheus) and curl are needed";
  }
  testsupport::TempDir tmp;
  const int diag_port = ClosedPort();
  Prometheus prom(tmp.path(), diag_port);
  ASSERT_TRUE(prom.Ready(20s)) << prom.Output();

  auto camera = Camera::Democam({"--audio=none", "--drop-every=" + std::to_string(kDropEvery),
                                 "--silence-after=" + std::to_string(kSilenceAfterMs)});
  WriteCameraList(tmp.path(), CameraListYAML({{"yard", camera->Url("viewer:Qv7Zk3rTw9")}}));
  setenv("KESTRELVAULT_DIAGNOSTICS_PORT", std::to_string(diag_port).c_str(), 1);
  Recorder recorder(tmp.path());
  unsetenv("KESTRELVAULT_DIAGNOSTICS_PORT");
  ASSERT_TRUE(recorder.WaitForLines({"Start recording"}, 20s)) << recorder.Stderr();
  const auto started = std::chrono::steady_clock::now();
  const std::string cam = "camera=\"stream\"";

  // Playing: the state, the transport and the requests that got there.
  ASSERT_TRUE(prom.WaitFor(
      "kestrelvault_camera_state{" + cam + ",state=\"recording\"}", [](double v) { return v == 1; }, 10s))
      << recorder.Stderr();
  EXPECT_TRUE(prom.WaitFor(
      "kestrelvault_camera_transport{" + cam + ",transport=\"udp\"}", [](double v) { return v == 1; }, 3s));
  for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}) {
    EXPECT_TRUE(prom.WaitFor(
        "kestrelvault_camera_rtsp_requests_total{" + cam + ",method=\"" + method + "\",status=\"200\"}",
        [](double v) { return v == 1; }, 3s));
  }
  EXPECT_EQ(prom.Value("count(kestrelvault_camera_rtsp_requests_total{status!=\"200\"})"), std::nullopt)
      << prom.Query("kestrelvault_camera_rtsp_requests_total");

  // Some seconds of stream with a packet in twenty left out. The figures
  // are taken from one scrape, so they agree with each other.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(kSilenceAfterMs - 4000));
  // Still sending: asked first, well before democam falls silent.
  EXPECT_LT(prom.Value("kestrelvault_camera_seconds_since_last_packet{" + cam + "}").value_or(99), 2);
  // A lost packet costs the access unit it falls into, so writes come less
  // evenly than packets.
  EXPECT_LT(prom.Value("kestrelvault_camera_seconds_since_last_write{" + cam + "}").value_or(99), 4);
  auto received = prom.Value("kestrelvault_camera_rtp_packets_received_total{" + cam + "}");
  auto lost = prom.Value("kestrelvault_camera_rtp_packets_lost_total{" + cam + "}");
  ASSERT_TRUE(received && lost) << prom.Query("{" + cam + "}");
  EXPECT_GT(*received, 100);
  EXPECT_TRUE(LossAsDropped(*lost, *received));
  // 25 pictures a second go into the first segment.
  auto units = prom.Value("kestrelvault_camera_access_units_written_total{" + cam + "}");
  ASSERT_TRUE(units);
  EXPECT_GT(*units, 25);
  auto bytes = prom.Value("kestrelvault_camera_written_bytes_total{" + cam + "}");
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, *units * 188);
  EXPECT_EQ(std::fmod(*bytes, 188), 0);  // whole TS packets
  EXPECT_EQ(prom.Value("kestrelvault_camera_segments_written_total{" + cam + "}"), 1);
  EXPECT_EQ(prom.Value("kestrelvault_cameras_configured"), 1);
  EXPECT_EQ(prom.Value("count(kestrelvault_build_info == 1)"), 1);
  auto start_time = prom.Value("process_start_time_seconds");
  ASSERT_TRUE(start_time);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(*start_time, now - 60);
  EXPECT_LE(*start_time, now);

  // The dashboard's loss panel agrees with the counts.
  auto panel_loss = prom.Value(
      "rate(kestrelvault_camera_rtp_packets_lost_total[10s]) / "
      "(rate(kestrelvault_camera_rtp_packets_received_total[10s]) + "
      "rate(kestrelvault_camera_rtp_packets_lost_total[10s]))");
  ASSERT_TRUE(panel_loss);
  EXPECT_NEAR(*panel_loss, 1.0 / kDropEvery, 0.03);  // the window's lag included
  // What the server stored holds no password, and a live scrape passes
  // promtool's checks.
  EXPECT_EQ(prom.Query("{job=\"kestrelvault-writer\"}").find("Qv7Zk3rTw9"), std::string::npos);
  auto lint =
      testsupport::Run("curl -sf http://127.0.0.1:" + std::to_string(diag_port) + "/metrics | promtool check metrics");
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");

  // The rules loaded and evaluate; every query of the dashboard runs.
  auto rules = testsupport::Run(ShellQuote(Source("tests/monitoring/prom_query.py").string()) + " " +
                                ShellQuote(prom.Base()) + " --rules");
  EXPECT_EQ(rules.output, "kestrelvault-writer 8 ok\n");
  auto dashboard =
      testsupport::Run(ShellQuote(Source("tests/monitoring/prom_query.py").string()) + " " + ShellQuote(prom.Base()) +
                       " --dashboard " + ShellQuote(Source("packaging/grafana/kestrelvault-writer.json").string()));
  EXPECT_EQ(dashboard.status, 0) << dashboard.output;
  EXPECT_THAT(dashboard.output, testing::MatchesRegex("queries: [0-9]+\n")) << dashboard.output;

  // democam stops sending: the silence grows, at the rate of the clock,
  // and no packet counts as lost for it.
  EXPECT_TRUE(prom.WaitFor(
      "kestrelvault_camera_seconds_since_last_packet{" + cam + "}", [](double v) { return v > 3; }, 12s));
  EXPECT_TRUE(prom.WaitFor(
      "kestrelvault_camera_seconds_since_last_write{" + cam + "}", [](double v) { return v > 3; }, 2s));
  auto lost_after = prom.Value("kestrelvault_camera_rtp_packets_lost_total{" + cam + "}");
  auto received_after = prom.Value("kestrelvault_camera_rtp_packets_received_total{" + cam + "}");
  ASSERT_TRUE(lost_after && received_after);
  EXPECT_TRUE(LossAsDropped(*lost_after, *received_after));
  EXPECT_EQ(prom.Value("kestrelvault_camera_state{" + cam + ",state=\"recording\"}"), 1);
}

}  // namespace
}  // namespace e2e
