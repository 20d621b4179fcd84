// The network side of `pelcor serve`: SCPI over raw TCP on standalone Asio. One thread carries every
// connection (reads, answers, writes, all asynchronous); lines that may wait for a unit (a start, a
// stop, *RST) run on a second thread, while that connection waits and the others go on. A
// connection reads its next line only after its answer went out, so what waits for a client is one
// answer at the most, and a client that stops taking its answer is closed after `write_stall`.
//
// Limits: `max_connections` at once (one more is told why in one line and closed); a line longer
// than `max_line_bytes` is discarded up to its end and files -223. Lines end with LF; a CR before it
// belongs to the line end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve_instrument.h"

namespace pelcor::cli {

struct ListenAddress {
  std::string address;  // numeric: "127.0.0.1", "::1", "0.0.0.0"
  uint16_t port = 0;    // 0: any free port
};
// "127.0.0.1:5025", "[::1]:5025", "0.0.0.0:0"; nothing for anything else.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

struct ScpiServerOptions {
  ListenAddress listen{"127.0.0.1", 5025};
  bool read_only = false;
  std::string identity;  // what *IDN? answers
  std::size_t max_connections = 16;
  std::size_t max_line_bytes = 4096;
  std::chrono::milliseconds write_stall{30000};
};

class ScpiServer {
 public:
  // Listens and serves from then on. Null with *error set when it cannot listen there.
  static std::unique_ptr<ScpiServer> Listen(ServeInstrument& instrument, const ScpiServerOptions& options,
                                            std::string* error);
  // Stop, if not done yet.
  ~ScpiServer();
  ScpiServer(const ScpiServer&) = delete;
  ScpiServer& operator=(const ScpiServer&) = delete;

  // Where it listens: "127.0.0.1:5025", "[::1]:5025".
  std::string endpoint() const;
  uint16_t port() const;
  // Whether only this machine can reach it.
  bool loopback() const;
  // Connections open now.
  std::size_t connections() const;

  // Stops listening, closes every connection and ends both threads; a line that runs on the second
  // thread ends first.
  void Stop();

 private:
  class Impl;
  explicit ScpiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelcor::cli
