// A stand-in HTTP server on loopback for the clients of the account portal
// and the update server. Each request is answered by the test's handler,
// which can also make the server fall silent, drip its answer slowly or
// send a huge body. Requests are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandro::testing {

// Filled by answer from the raw bytes read off one connection.
struct StandInRequest {
  std::string method;
  std::string path;
  // Holds every line after the request line.
  std::string headers;  // the header lines as received, lower case
  std::string body;
};

// way picks how the reply is sent. status and body are used only for normal and drip.
struct StandInReply {
  enum class Way { normal, silent, drip } way = Way::normal;
  int status = 200;
  std::string body;
};

class StandInHttp {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  // The port is left at 0 so the kernel picks a free one, read back with getsockname. The thread
  // starts last, after fd_ and port_ are set.
  explicit StandInHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends the serving thread within one 50 ms poll or one drip byte, so join returns before
  // the socket is closed.
  ~StandInHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Returns a copy taken under the lock, because the serving thread appends concurrently.
  std::vector<StandInRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls in 50 ms steps so that stop_ is checked. There is no other timeout, and any event, an
  // error included, counts as readable.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Connections are served one at a time, one request each, and each is closed after its answer.
  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_)) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    // Reads until the blank line that ends the header.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    StandInRequest r;
    const std::string head = in.substr(0, head_end);
    // For "POST /x HTTP/1.1", method is "POST" and path is "/x".
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.headers = head.substr(head.find("\r\n") + 2);
    // Lower-casing makes the Content-Length search ignore case. For "Content-Length: 12", stoul
    // skips the space and reads 12.
    for (char& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    if (auto at = r.headers.find("content-length:"); at != std::string::npos) {
      length = std::stoul(r.headers.substr(at + 15));
    }
    // Without a Content-Length header, the body is only what arrived together with the header.
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      if (!wait_readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      r.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, so even silent replies show up in
      // requests().
      requests_.push_back(r);
    }
    const StandInReply reply = handler_(r);
    if (reply.way == StandInReply::Way::silent) {
      // Hold the connection open without a word until the client gives up.
      char sink;
      while (wait_readable(c) && ::read(c, &sink, 1) > 0) {
      }
      return;
    }
    // The connection is closed after each answer, which matches the Connection: close header.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    if (reply.way == StandInReply::Way::drip) {
      // One byte every 200 ms, until the client hangs up.
      for (char ch : out) {
        // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE. Checking stop_ lets
        // the destructor end a drip early.
        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return;
    }
    size_t done = 0;
    // send may write only part of the buffer, so the loop continues from where it stopped.
    while (done < out.size()) {
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<StandInRequest> requests_;
};

}  // namespace tandro::testing
