// The HTTP server of `xolmetrics serve`, guarded against clients that send
// slowly or not at all.  cpp-httplib gives each connection a thread that
// blocks in its reads, with a timeout per read only; on its own, a few
// clients sending a byte every few seconds hold every thread.  Here:
//   - every open connection has a thread of its own, up to a bound; at the
//     bound a new connection makes room by shutting the connection that has
//     waited longest for its request (a scrape is answered in milliseconds,
//     so slow clients cannot keep it out), and is answered 503 only when
//     every connection is busy answering;
//   - every request has a deadline for the whole of it: the request must be
//     complete within `request` of the connection's start or of the previous
//     response, and its response written within `request` again; at the
//     deadline the connection is shut down, whatever the client still sends;
//   - only GET and HEAD are answered; every other method gets 405.
//
// httplib hands its task queue a closure, not the socket.  The task queue
// runs on the accepting thread right after accept(), so the one connected
// socket on the listening address that is not yet known is the new one: it
// is found by its inode among the process's descriptors, and duplicated, so
// that the deadline can shut it down and its number is not reused while the
// guard holds it.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace xoltool {

class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    int connections = 32;
    std::chrono::milliseconds request{5000};
  };

  explicit GuardedServer(Limits limits);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  struct Connection {
    int guard = -1;  // a duplicate of the connection's socket
    ino_t inode = 0;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point waiting_since;  // for its request
    bool answering = false;
    bool shut = false;
  };

  // The connection accepted last, registered with its first deadline; null
  // when it cannot be found.  Only on the accepting thread.
  Connection* adopt();
  // Forgets a connection whose thread has closed its socket.
  void release(Connection* connection);
  // Shuts the connection other than `newcomer` that has waited longest for
  // its request; false when every other open connection is answering.
  bool make_room(const Connection* newcomer);

 private:
  // The current thread's connection gets `request` from now, to answer
  // (answering) or to receive its next request.
  void restart_deadline(bool answering);
  void watch();

  Limits limits_;
  std::mutex mutex_;
  std::condition_variable stop_watch_;
  bool stopping_ = false;
  std::set<Connection*> open_;
  std::thread watcher_;
};

}  // namespace xoltool
