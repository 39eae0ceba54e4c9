// SPDX-License-Identifier: Apache-2.0
#include "probe/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <modbus/modbus.h>

#include "modbus/protocol.h"

namespace {

// How long the rest of a request may take to come once it has begun, as
// libmodbus's own wait between bytes.
constexpr int rest_ms = 500;

// libmodbus cuts a request by what its function implies, and knows nothing
// of function 43: a longer request's rest, as its MBAP header counts it, is
// read here. False when it does not come whole, or the server is being
// stopped (`wake` readable) meanwhile.
bool read_rest(int fd, int wake, std::uint8_t* request, int& length) {
  // Too short to hold the length field, so there is nothing to count by; the request passes as it
  // is.
  if (length < modbus::mbap_size) return true;
  const int framed = modbus::tcp_frame_size(modbus::be16(request + modbus::mbap_length_at));
  if (framed <= length) return true;
  // serve()'s buffer holds MODBUS_TCP_MAX_ADU_LENGTH bytes, so a longer frame would be written
  // past its end.
  if (framed > MODBUS_TCP_MAX_ADU_LENGTH) return false;
  while (length < framed) {
    pollfd wait[] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // The wait starts anew for each piece, so rest_ms bounds the gap between pieces and not the
    // whole request.
    if (poll(wait, 2, rest_ms) <= 0 || wait[1].revents != 0) return false;
    const ssize_t n = recv(fd, request + length, static_cast<std::size_t>(framed - length), 0);
    if (n <= 0) return false;
    length += static_cast<int>(n);
  }
  return true;
}

}  // namespace

LoopbackServer::~LoopbackServer() { stop(); }

// Port 0 lets the system choose, and getsockname() reads the choice back for port(). The thread
// starts last because serve() uses ctx_, listen_fd_ and wake_ without a lock. After a failure,
// what was already opened stays in the members until stop() or the destructor releases it.
bool LoopbackServer::start(const std::string& name, Handler handler, std::string& error) {
  handler_ = std::move(handler);
  ctx_ = modbus_new_tcp("127.0.0.1", 0);
  if (ctx_ == nullptr) {
    error = name + ": " + modbus_strerror(errno);
    return false;
  }
  listen_fd_ = modbus_tcp_listen(ctx_, 1);
  if (listen_fd_ < 0) {
    error = name + " cannot listen on 127.0.0.1: " + modbus_strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || pipe(wake_) != 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The thread is joined before anything is closed, since it uses the same descriptors and context.
// Each member goes back to -1 or null, so a second call, as from the destructor, finds nothing
// left to release.
void LoopbackServer::stop() {
  if (thread_.joinable()) {
    // The byte is never read, so the pipe stays readable: a handler's pause() ends, and select()
    // in serve() then sees it too.
    const char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
      // The thread only waits on this pipe; a full pipe already wakes it.
    }
    thread_.join();
  }
  hang_up();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (ctx_ != nullptr) modbus_free(ctx_);
  ctx_ = nullptr;
}

void LoopbackServer::hang_up() {
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

void LoopbackServer::serve() {
  std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
  Client client(*this);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(wake_[0], &readable);
    FD_SET(listen_fd_, &readable);
    int top = wake_[0] > listen_fd_ ? wake_[0] : listen_fd_;
    if (client_fd_ >= 0) {
      FD_SET(client_fd_, &readable);
      if (client_fd_ > top) top = client_fd_;
    }
    if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested first, so that a stop goes before a waiting connection or request.
    if (FD_ISSET(wake_[0], &readable)) return;
    if (FD_ISSET(listen_fd_, &readable)) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        hang_up();
        client_fd_ = fd;
      }
      // `readable` was filled for the client before this one; the new socket needs a select() of
      // its own.
      continue;
    }
    if (client_fd_ >= 0 && FD_ISSET(client_fd_, &readable)) {
      // The context works on one socket at a time: modbus_receive() here and a handler's
      // modbus_reply() both use the one set.
      modbus_set_socket(ctx_, client_fd_);
      int length = modbus_receive(ctx_, request);
      if (length > 0 && !read_rest(client_fd_, wake_[0], request, length)) length = -1;
      // A length of 0 is neither handled nor a reason to hang up; the client stays for the next
      // request.
      if (length < 0) {
        hang_up();
      } else if (length > 0) {
        handler_(request, length, client);
      }
    }
  }
}

// send() may take only part of the frame, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// closed connection into an error return, where SIGPIPE would by default end the process. After a
// hang-up client_fd_ is -1, and a further call returns false at once.
bool LoopbackServer::Client::send(const std::uint8_t* frame, std::size_t length) {
  const int fd = server_.client_fd_;
  std::size_t done = 0;
  while (fd >= 0 && done < length) {
    const ssize_t n = ::send(fd, frame + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      server_.hang_up();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd >= 0;
}

void LoopbackServer::Client::hang_up() { server_.hang_up(); }

_modbus* LoopbackServer::Client::modbus() const { return server_.ctx_; }

// Only a wait that runs its full time returns true; the stop's byte ends it early with false.
// Milliseconds are rounded to whole ones, 12.5 to 13 and 0.4 to 0.
bool LoopbackServer::Client::pause(double ms) {
  pollfd wake{server_.wake_[0], POLLIN, 0};
  const int rc = poll(&wake, 1, static_cast<int>(std::lround(ms)));
  return rc == 0;
}
