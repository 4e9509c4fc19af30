// Test support: an HTTP/1.1 origin on loopback that keeps every connection open whatever the
// request says (as some servers do), and answers each request on it in turn:
// - "/chunked": a chunked body (with extensions and a trailer) of `chunked_body()`;
// - "/big": `big_body()` by its Content-Length;
// - "/echo": the request's body back (read by its Content-Length or its chunks), after a
//   "100 Continue" when the request expects one;
// - anything else: "{name} {method} {path}\n".
// Every request head it read is kept.
#pragma once

#include "sockets.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanternquill::testing {

inline std::string chunked_body() { return pattern(100000, 11); }
inline std::string big_body() { return pattern(1 << 20, 12); }

class HttpOrigin {
 public:
  /// Listens on `address` (of 127.0.0.0/8) and `port` (0: any).
  HttpOrigin(std::string name, const char* address, std::uint16_t port = 0)
      : name_(std::move(name)), listener_(64, address, port), thread_([this] { accept_all(); }) {}
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;
  ~HttpOrigin() {
    stop_ = true;
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
      connections.swap(connections_);
    }
    for (auto& connection : connections) {
      connection.join();
    }
  }

  [[nodiscard]] std::uint16_t port() const { return listener_.port; }

  /// Every request head read so far, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Reads into `buffer` until it holds `n` bytes; false at the end of the stream.
  static bool fill(int fd, std::string& buffer, std::size_t n) {
    char chunk[16384];
    while (buffer.size() < n) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The bytes up to and including the next CR LF (or `end`), taken from the front of `buffer`.
  static bool take_until(int fd, std::string& buffer, std::string_view end, std::string& taken) {
    for (;;) {
      const std::size_t at = buffer.find(end);
      if (at != std::string::npos) {
        taken = buffer.substr(0, at + end.size());
        buffer.erase(0, at + end.size());
        return true;
      }
      if (!fill(fd, buffer, buffer.size() + 1)) {
        return false;
      }
    }
  }

  static std::string header(const std::string& head, std::string name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) {
      return {};
    }
    const std::size_t from = at + name.size() + 3;
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }

  // The request's body, decoded.
  static bool read_body(int fd, std::string& buffer, const std::string& head, std::string& body) {
    if (header(head, "transfer-encoding") == "chunked") {
      for (;;) {
        std::string line;
        if (!take_until(fd, buffer, "\r\n", line)) {
          return false;
        }
        const std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          return take_until(fd, buffer, "\r\n", line);  // no trailer fields from the tests' clients
        }
        if (!fill(fd, buffer, size + 2)) {
          return false;
        }
        body += buffer.substr(0, size);
        buffer.erase(0, size + 2);
      }
    }
    const std::string length = header(head, "content-length");
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    if (!fill(fd, buffer, size)) {
      return false;
    }
    body = buffer.substr(0, size);
    buffer.erase(0, size);
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      std::string head;
      if (!take_until(fd, buffer, "\r\n\r\n", head)) {
        break;
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string method = head.substr(0, head.find(' '));
      const std::size_t path_at = head.find(' ') + 1;
      const std::string path = head.substr(path_at, head.find(' ', path_at) - path_at);
      if (header(head, "expect") == "100-continue") {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      std::string body;
      if (!read_body(fd, buffer, head, body)) {
        break;
      }
      std::string response;
      if (path == "/chunked") {
        const std::string content = chunked_body();
        response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n";
        for (std::size_t at = 0, size = 1; at < content.size(); at += size, size = size * 3 + 7) {
          const std::string part = content.substr(at, size);
          char line[32];
          std::snprintf(line, sizeof line, "%zx;n=%zu\r\n", part.size(), at);
          response += line + part + "\r\n";
        }
        response += "0\r\nX-Sum: 1\r\n\r\n";
      } else {
        const std::string content = path == "/big" ? big_body() : path == "/echo" ? body : name_ + " " + method + " " + path + "\n";
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                   "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n" + (method == "HEAD" ? "" : content);
      }
      if (!send_all(fd, response)) {
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    ::close(fd);
  }

  void accept_all() {
    while (!stop_) {
      pollfd ready{listener_.fd, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) {
        continue;
      }
      const int fd = listener_.accept();
      if (fd < 0) {
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::string name_;
  TestListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lanternquill::testing
