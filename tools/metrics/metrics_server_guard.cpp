#include "tools/metrics/metrics_server_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace xoltool {
namespace {

// The connection the current thread serves.
thread_local GuardedServer::Connection* t_connection = nullptr;

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
    "Connection: close\r\n\r\n";

// A thread for each connection up to the bound: the bound is also the
// number of threads, so an accepted connection never waits for one.  A
// connection beyond the bound is run on the accepting thread, refused.
class ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool(int threads, GuardedServer* server) : bound_(threads), server_(server) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> fn) override {
    GuardedServer::Connection* connection = server_->adopt();
    // Room is made by shutting a waiting connection; its thread is free in
    // a moment and then takes this one.  A connection that could not be
    // found cannot be refused without a read on this thread: it waits for
    // a thread instead.
    if (active_.fetch_add(1) >= bound_ && !server_->make_room(connection) &&
        connection != nullptr) {
      active_.fetch_sub(1);
      // Answered and shut here; httplib's step then finds the end of the
      // stream at once and closes the socket.
      (void)::send(connection->guard, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(connection->guard, SHUT_RDWR);
      fn();
      server_->release(connection);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back([this, connection, fn = std::move(fn)] {
        t_connection = connection;
        fn();
        t_connection = nullptr;
        if (connection != nullptr) server_->release(connection);
        active_.fetch_sub(1);
      });
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const int bound_;
  GuardedServer* server_;
  std::atomic<int> active_{0};  // connections given a thread, not yet closed
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The local port of a socket, or -1.
int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

bool connected(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
}

}  // namespace

GuardedServer::GuardedServer(Limits limits) : limits_(limits) {
  new_task_queue = [this] { return new ConnectionPool(limits_.connections, this); };
  // The route handlers run once the request line and headers are in; the
  // response then has its own deadline.  The logger runs once the response
  // is written: the next request on the connection has its own deadline.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    restart_deadline(true);
    if (req.method == "GET" || req.method == "HEAD") return HandlerResponse::Unhandled;
    // Nothing is written through this server: every other method is
    // refused before any body is read, and a body that was sent ends the
    // connection rather than being read as the next request.
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      res.set_header("Connection", "close");
    return HandlerResponse::Handled;
  });
  set_logger(
      [this](const httplib::Request&, const httplib::Response&) { restart_deadline(false); });
  watcher_ = std::thread([this] { watch(); });
}

GuardedServer::~GuardedServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  stop_watch_.notify_all();
  watcher_.join();
}

void GuardedServer::restart_deadline(bool answering) {
  if (t_connection == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(mutex_);
  t_connection->deadline = now + limits_.request;
  t_connection->answering = answering;
  if (!answering) t_connection->waiting_since = now;
}

bool GuardedServer::make_room(const Connection* newcomer) {
  std::lock_guard<std::mutex> hold(mutex_);
  Connection* longest = nullptr;
  for (Connection* c : open_) {
    if (c == newcomer || c->shut || c->answering) continue;
    if (longest == nullptr || c->waiting_since < longest->waiting_since) longest = c;
  }
  if (longest == nullptr) return false;
  ::shutdown(longest->guard, SHUT_RDWR);
  longest->shut = true;
  return true;
}

GuardedServer::Connection* GuardedServer::adopt() {
  const int port = local_port(svr_sock_);
  DIR* folder = ::opendir("/proc/self/fd");
  if (port < 0 || folder == nullptr) {
    if (folder != nullptr) ::closedir(folder);
    return nullptr;
  }
  std::set<ino_t> known;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Connection* c : open_) known.insert(c->inode);
  }
  int found = -1;
  ino_t inode = 0;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder) || fd == svr_sock_) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (known.count(st.st_ino) != 0 || local_port(static_cast<int>(fd)) != port ||
        !connected(static_cast<int>(fd)))
      continue;
    found = static_cast<int>(fd);
    inode = st.st_ino;
    break;
  }
  ::closedir(folder);
  if (found < 0) return nullptr;
  auto* connection = new Connection;
  connection->guard = ::fcntl(found, F_DUPFD_CLOEXEC, 0);
  if (connection->guard < 0) {
    delete connection;
    return nullptr;
  }
  connection->inode = inode;
  connection->waiting_since = std::chrono::steady_clock::now();
  connection->deadline = connection->waiting_since + limits_.request;
  std::lock_guard<std::mutex> hold(mutex_);
  open_.insert(connection);
  return connection;
}

void GuardedServer::release(Connection* connection) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    open_.erase(connection);
  }
  // The last descriptor of the socket: the connection closes here.
  ::close(connection->guard);
  delete connection;
}

void GuardedServer::watch() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    stop_watch_.wait_for(hold, std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    for (Connection* connection : open_) {
      if (connection->shut || now < connection->deadline) continue;
      // The blocked read or write of the connection's thread returns, and
      // the thread closes the connection.
      ::shutdown(connection->guard, SHUT_RDWR);
      connection->shut = true;
    }
  }
}

}  // namespace xoltool
