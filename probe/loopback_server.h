// SPDX-License-Identifier: Apache-2.0
// A Modbus TCP server on 127.0.0.1, on a port the system picks, serving one
// client at a time on a thread of its own (a new connection replaces the
// old, as on a serial line). Each whole request goes to the handler, which
// answers, stays silent or hangs up. stop() wakes the thread wherever it
// waits, a handler's pause included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct _modbus;

class LoopbackServer {
 public:
  // What a handler can do with the request it was given.
  class Client {
   public:
    // Sends the frame whole; false when the client is gone.
    bool send(const std::uint8_t* frame, std::size_t length);
    void hang_up();
    // Waits `ms`; false when the server is being stopped meanwhile.
    bool pause(double ms);
    // The server's libmodbus context, on the client's socket: for
    // modbus_reply and modbus_reply_exception.
    _modbus* modbus() const;

   private:
    friend class LoopbackServer;
    explicit Client(LoopbackServer& server) : server_(server) {}
    LoopbackServer& server_;
  };
  // A whole Modbus TCP request: MBAP header, then the PDU.
  using Handler = std::function<void(const std::uint8_t* request, int length, Client& client)>;

  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens and starts serving. False, with `error` set (beginning with
  // `name`, "simulated meter" say), when that fails.
  bool start(const std::string& name, Handler handler, std::string& error);
  void stop();
  int port() const { return port_; }

 private:
  void serve();
  void hang_up();

  Handler handler_;
  _modbus* ctx_ = nullptr;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};
