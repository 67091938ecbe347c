#include "tools/metrics/metrics_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/metrics/metrics_history.h"
#include "tools/metrics/metrics_server_collector.h"
#include "tools/metrics/metrics_server_guard.h"
#include "tools/support/tool_support.h"

namespace xoltool {

bool parse_listen(const std::string& text, ServeOptions* options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int32_t port = 0;
  if (!parse_int32(text.substr(colon + 1), &port) || port < 1 || port > 65535) return false;
  options->host = host;
  options->port = port;
  return true;
}

namespace {

// The sampler: reads the segment every kSampleInterval into the history,
// which the requests only read, then frees the entries of ended processes
// whose counts the history now holds.  The library's queries run on this
// thread alone.
class Sampler {
 public:
  Sampler(const SnapshotReader& read, MetricsHistory* history, std::mutex* guard,
          CollectorClaim* claim)
      : read_(read),
        history_(history),
        guard_(guard),
        claim_(claim),
        start_(std::chrono::steady_clock::now()) {
    sample();  // the first answers already have figures
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() {
    {
      std::lock_guard<std::mutex> hold(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

 private:
  void sample() {
    MetricsSnapshot snapshot;
    int32_t mode = 0;
    const bool have = read_(&snapshot, &mode);
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    {
      std::lock_guard<std::mutex> hold(*guard_);
      if (have) {
        history_->add(snapshot, at);
      } else {
        history_->add_mode(mode, at);
      }
    }
    if (have && claim_ != nullptr) claim_->free_taken(snapshot);
  }
  void run() {
    std::unique_lock<std::mutex> hold(stop_mutex_);
    while (!stop_.wait_for(hold, kSampleInterval, [&] { return stopping_; })) {
      hold.unlock();
      sample();
      hold.lock();
    }
  }

  const SnapshotReader& read_;
  MetricsHistory* history_;
  std::mutex* guard_;
  CollectorClaim* claim_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

bool serve_metrics(const ServeOptions& options, const std::string& instance,
                   const SnapshotReader& read, std::string* error) {
  GuardedServer server(GuardedServer::Limits{});
  // Between requests on one connection httplib waits this long itself; the
  // guard's deadline is the bound for everything else.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_idle_interval(0, 100000);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(4);
  server.set_payload_max_length(1024);

  MetricsHistory history(options.trend_seconds, kRecentWindow, options.per_process);
  std::mutex guard;
  auto view = [&] {
    std::lock_guard<std::mutex> hold(guard);
    return history.view(instance);
  };
  // Only the sampler adds to the history; a view points into it, and the
  // history never drops a lock object, so rendering needs no lock.
  auto no_store = [](httplib::Response& res) { res.set_header("Cache-Control", "no-store"); };
  server.Get("/metrics", [&](const httplib::Request& req, httplib::Response& res) {
    const Exposition format = req.get_header_value("Accept").find("application/openmetrics-text") !=
                                      std::string::npos
                                  ? Exposition::kOpenMetrics
                                  : Exposition::kPrometheus;
    no_store(res);
    res.set_content(render_exposition(view(), format), exposition_type(format));
  });
  server.Get("/api/metrics.json", [&](const httplib::Request&, httplib::Response& res) {
    no_store(res);
    res.set_content(render_json(view()), "application/json");
  });
  std::atomic<long> renders{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    no_store(res);
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(render_page(view(), options.refresh_seconds, ++renders),
                    "text/html; charset=utf-8");
  });

  if (!server.bind_to_port(options.host, options.port)) {
    *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return false;
  }
  // Declared before the sampler starts and withdrawn after it has stopped
  // (also on SIGINT and SIGTERM, which end the listening).
  std::unique_ptr<CollectorClaim> claim;
  if (options.collect) claim = std::make_unique<CollectorClaim>();
  Sampler sampler(read, &history, &guard, claim.get());
  const bool v6 = options.host.find(':') != std::string::npos;
  std::printf("serving on http://%s%s%s:%d/\n", v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "",
              options.port);
  std::fflush(stdout);
  std::atomic<bool> listening{true};
  std::thread stopper([&] {
    while (listening && !interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  server.listen_after_bind();
  listening = false;
  stopper.join();
  if (interrupted()) return true;
  *error = "the server stopped listening";
  return false;
}

}  // namespace xoltool
