#include "tools/metrics/metrics_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <httplib.h>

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

bool serve_metrics(const ServeOptions& options, const std::string& instance,
                   const SnapshotReader& read, std::string* error) {
  httplib::Server server;
  // Few connections are expected (a scraper, a browser): a small pool, and
  // short limits on what a request may send and how long it may take.
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_idle_interval(0, 100000);
  server.set_keep_alive_max_count(20);
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(1024);
  // One reader at a time: the snapshot buffers and the library's queries are
  // this process's, whichever thread answers.
  std::mutex reading;
  auto snapshot_for = [&](MetricsSnapshot* snapshot, int32_t* mode) {
    std::lock_guard<std::mutex> hold(reading);
    return read(snapshot, mode);
  };
  auto no_store = [](httplib::Response& res) { res.set_header("Cache-Control", "no-store"); };
  server.Get("/metrics", [&](const httplib::Request& req, httplib::Response& res) {
    const Exposition format = req.get_header_value("Accept").find("application/openmetrics-text") !=
                                      std::string::npos
                                  ? Exposition::kOpenMetrics
                                  : Exposition::kPrometheus;
    MetricsSnapshot snapshot;
    int32_t mode = 0;
    const bool have = snapshot_for(&snapshot, &mode);
    no_store(res);
    res.set_content(render_exposition(instance, have ? &snapshot : nullptr, mode,
                                      options.per_process, format),
                    exposition_type(format));
  });
  server.Get("/api/metrics.json", [&](const httplib::Request&, httplib::Response& res) {
    MetricsSnapshot snapshot;
    int32_t mode = 0;
    const bool have = snapshot_for(&snapshot, &mode);
    no_store(res);
    res.set_content(render_json(instance, have ? &snapshot : nullptr, mode, options.per_process),
                    "application/json");
  });
  std::atomic<long> renders{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    MetricsSnapshot snapshot;
    int32_t mode = 0;
    const bool have = snapshot_for(&snapshot, &mode);
    no_store(res);
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(render_page(instance, have ? &snapshot : nullptr, mode, options.refresh_seconds,
                                ++renders),
                    "text/html; charset=utf-8");
  });
  // Nothing is written through this server.
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
  };
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
  server.Options(".*", refuse);

  if (!server.bind_to_port(options.host, options.port)) {
    *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return false;
  }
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
