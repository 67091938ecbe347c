/*
 * Answers HTTP requests for the metrics by rendering a MetricsView as exposition text, JSON or a
 * page. A Readings object builds that view: the totals are read anew for each request, while the
 * trends and key-file figures come from state that its own thread refreshes under a mutex.
 * serve_metrics registers the handlers, binds, announces the address and then blocks in the accept
 * loop until a second thread sees an interrupt and stops the server. When binding fails,
 * listen_failure repeats the attempt with plain sockets to learn the reason.
 */
#include "tools/metrics/metrics_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tools/metrics/metrics_server_guard.h"
#include "tools/metrics/metrics_trend.h"
#include "tools/metrics/process_figures.h"
#include "tools/support/tool_support.h"

namespace xoltool {

// Both parts are checked before either is stored, so a failed parse leaves the options as they
// were. "[::1]:9747" splits at index 5, loses its brackets and gives host "::1" and port 9747.
bool parse_listen(const std::string& text, ServeOptions* options) {
  // The last colon is the separator, because an IPv6 address has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int32_t port = 0;
  if (!parse_int32(text.substr(colon + 1), &port) || port < 1 || port > 65535) return false;
  options->host = host;
  options->port = port;
  return true;
}

namespace {

// The system's reason with a small first letter, as the tools' lines read.
std::string reason_text(const char* text) {
  std::string out = text;
  // The cast to unsigned char matters: tolower is undefined for negative char values other than
  // EOF.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// A listening socket takes the address alone: SO_REUSEADDR (a restart need
// not wait for the old connections' TIME_WAIT), never SO_REUSEPORT, which
// would let a second serve share the port and answer every other scrape.
void listening_options(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

// Tries a real bind and listen on each resolved address and closes the socket again. The first
// success clears any earlier reason; if none succeeds, the reason of the last failure is returned.
std::string listen_failure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) return reason_text(::gai_strerror(resolved));
  std::string why;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      why = reason_text(std::strerror(errno));
      continue;
    }
    // The same options as the server's own socket, so that lingering TIME_WAIT connections do not
    // fail this attempt when they would not fail the server.
    listening_options(sock);
    const bool bound = ::bind(sock, a->ai_addr, a->ai_addrlen) == 0 && ::listen(sock, 1) == 0;
    // errno is read before close, which may overwrite it.
    if (!bound) why = reason_text(std::strerror(errno));
    ::close(sock);
    if (bound) {
      why.clear();
      break;
    }
  }
  ::freeaddrinfo(found);
  return why;
}

namespace {

// The readings serve makes itself: the trends every --trend seconds and
// the key files every kKeyFileSeconds, on a thread of its own.
class Readings {
 public:
  Readings(const ServeOptions& options, const ServeSources& sources)
      : options_(options), sources_(sources) {
    // Started in the constructor's body, when every member that run() uses has been constructed.
    thread_ = std::thread([this] { run(); });
  }
  ~Readings() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Set under the mutex, so the change cannot fall between the thread's check of the flag and
      // its sleep and be missed.
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  Readings(const Readings&) = delete;
  Readings& operator=(const Readings&) = delete;

  // The totals with the trends and the endpoint's figures.
  MetricsView view() {
    MetricsView view;
    std::string why;
    // A failed reading does not end the view: the reason goes into it and the remaining figures
    // are still filled in.
    if (!totals(&view, &why)) view.problem = why;
    view.endpoint.have = true;
    view.endpoint.backups = sources_.backups();
    view.endpoint.process = process_figures();
    // Taken only after the slower calls above; it guards key_files_ and trend_ against the
    // readings thread.
    std::lock_guard<std::mutex> hold(mutex_);
    view.endpoint.key_files = key_files_;
    trend_.attach(&view);
    return view;
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    // Both times start as due, so the first readings are made at once.
    Clock::time_point next_trend = Clock::now();
    Clock::time_point next_keys = Clock::now();
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      if (now >= next_keys) {
        // Released during the walk, so that requests and the destructor need not wait for the
        // mutex meanwhile.
        hold.unlock();
        std::vector<KeyFileFigures> figures = sources_.key_files();
        hold.lock();
        key_files_ = std::move(figures);
        next_keys = now + std::chrono::seconds(kKeyFileSeconds);
      }
      if (now >= next_trend) {
        hold.unlock();
        MetricsView totals;
        std::string why;
        const bool have = this->totals(&totals, &why);
        hold.lock();
        // A failed reading adds no point to the trend, and the next try still waits the full
        // interval.
        if (have) trend_.add(totals);
        next_trend = now + std::chrono::seconds(options_.trend_seconds);
      }
      // Sleeps until the earlier time or a stop. With 10 seconds for trends and 60 for key files,
      // about five wakes in six read the totals alone.
      stop_.wait_until(hold, std::min(next_trend, next_keys), [&] { return stopping_; });
    }
  }

  // One reading of the totals at a time: the request threads share it.
  bool totals(MetricsView* view, std::string* why) {
    // Never held together with mutex_, so the two locks cannot deadlock.
    std::lock_guard<std::mutex> hold(read_mutex_);
    return sources_.totals(view, why);
  }

  // Held by reference: both must outlive this object and its thread.
  const ServeOptions& options_;
  const ServeSources& sources_;
  std::mutex read_mutex_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<KeyFileFigures> key_files_;
  MetricsTrend trend_{kTrendSeconds};
  std::thread thread_;
};

}  // namespace

bool serve_metrics(const ServeOptions& options, const ServeSources& sources, std::string* error) {
  GuardedServer server(GuardedServer::Limits{});
  // Between requests on one connection httplib waits this long itself; the
  // guard's deadline is the bound for everything else.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_idle_interval(0, 100000);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(4);
  server.set_payload_max_length(1024);
  server.set_socket_options(listening_options);

  // Declared after the server and so destroyed before it; the handlers refer to it, which is sound
  // because listening has ended by then.
  Readings readings(options, sources);
  auto no_store = [](httplib::Response& res) { res.set_header("Cache-Control", "no-store"); };
  server.Get("/metrics", [&](const httplib::Request& req, httplib::Response& res) {
    const Exposition format =
        req.get_header_value("Accept").find("application/openmetrics-text") != std::string::npos
            ? Exposition::kOpenMetrics
            : Exposition::kPrometheus;
    no_store(res);
    res.set_content(render_exposition(readings.view(), format), exposition_type(format));
  });
  server.Get("/api/metrics.json", [&](const httplib::Request&, httplib::Response& res) {
    no_store(res);
    res.set_content(render_json(readings.view()), "application/json");
  });
  // Atomic because handlers run on several threads; the first page gets 1.
  std::atomic<long> renders{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    no_store(res);
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(render_page(readings.view(), options.refresh_seconds, ++renders),
                    "text/html; charset=utf-8");
  });

  const bool v6 = options.host.find(':') != std::string::npos;
  const std::string where =
      (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
  if (!server.bind_to_port(options.host, options.port)) {
    // bind_to_port reports only success or failure. The second attempt may succeed if the address
    // has just become free, hence the fallback text.
    const std::string why = listen_failure(options.host, options.port);
    *error = "cannot listen on " + where + ": " +
             (why.empty() ? std::string("the address could not be bound") : why);
    return false;
  }
  std::printf("serving on http://%s/\n", where.c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting reader would not see the
  // line.
  std::fflush(stdout);
  if (sources.listening) sources.listening();
  std::atomic<bool> listening{true};
  std::thread stopper([&] {
    while (listening && !interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  // Cleared before the join; otherwise the stopper would loop until an interrupt and the join
  // would hang.
  listening = false;
  stopper.join();
  if (interrupted()) return true;
  *error = "stopped listening on " + where +
           (listened ? std::string() : ": " + reason_text(std::strerror(errno)));
  return false;
}

}  // namespace xoltool
