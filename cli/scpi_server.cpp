#include "scpi_server.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <set>
#include <thread>

#include "scpi_session.h"

namespace pelcor::cli {

namespace {

using asio::ip::tcp;

constexpr std::size_t kReadChunk = 4096;
// A failed accept (no file descriptor left) is tried again after this pause, not at once in a loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// An answer of this size or more gives its memory back once it went out.
constexpr std::size_t kKeptResponseBytes = std::size_t{1} << 16;

std::string EndpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') != host.ends_with(']')) return std::nullopt;
  const bool bracketed = host.starts_with('[');
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, parse_error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || parse_error != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), error);
  if (error || address.is_v6() != bracketed) return std::nullopt;
  return ListenAddress{address.to_string(), static_cast<uint16_t>(port)};
}

class ScpiServer::Impl {
 public:
  Impl(ServeInstrument& instrument, const ScpiServerOptions& options)
      : instrument_(instrument),
        options_(options),
        acceptor_(io_),
        accept_retry_(io_),
        commands_work_(asio::make_work_guard(commands_)) {}

  ~Impl() { Stop(); }

  bool Listen(std::string* error) {
    asio::error_code code;
    const tcp::endpoint endpoint(asio::ip::make_address(options_.listen.address, code), options_.listen.port);
    if (!code) (void)acceptor_.open(endpoint.protocol(), code);
#if !defined(_WIN32)
    // A port that a server just left (its connections in TIME_WAIT) is free to take again. Not on
    // Windows, where the same option lets a second program take a port in use.
    if (!code) (void)acceptor_.set_option(tcp::acceptor::reuse_address(true), code);
#endif
    if (!code) (void)acceptor_.bind(endpoint, code);
    if (!code) (void)acceptor_.listen(asio::socket_base::max_listen_connections, code);
    if (!code) local_ = acceptor_.local_endpoint(code);
    if (code) {
      *error = "cannot listen on " + options_.listen.address + ":" + std::to_string(options_.listen.port) +
               ": " + code.message();
      return false;
    }
    Accept();
    io_thread_ = std::thread([this] { io_.run(); });
    command_thread_ = std::thread([this] { commands_.run(); });
    return true;
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    asio::post(io_, [this] {
      asio::error_code ignored;  // closing: nothing is left to tell
      (void)acceptor_.close(ignored);
      accept_retry_.cancel();
      for (const auto& connection : std::set(connections_)) connection->Close();
      // After the handlers that the closes have just queued: what is still to come (an answer from
      // the second thread) is dropped with the context.
      asio::post(io_, [this] { io_.stop(); });
    });
    commands_.stop();  // after the line it runs; the lines queued behind it are dropped
    if (command_thread_.joinable()) command_thread_.join();
    if (io_thread_.joinable()) io_thread_.join();
  }

  const tcp::endpoint& local() const {
    return local_;
  }
  std::size_t connections() const {
    return count_.load();
  }

 private:
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(Impl& server, tcp::socket socket)
        : server_(server),
          socket_(std::move(socket)),
          session_(server.instrument_, server.options_.identity, server.options_.read_only),
          stall_(server.io_) {}

    void Start() { Process(); }

    void Close() {
      if (closed_) return;
      closed_ = true;
      asio::error_code ignored;  // the peer may be gone already
      // Cancelled first, so that a send still under way ends with an error: wine's closesocket can
      // leave it pending for ever after the peer reset the connection, and the context's end would
      // wait for it.
      (void)socket_.cancel(ignored);
      (void)socket_.shutdown(tcp::socket::shutdown_both, ignored);
      (void)socket_.close(ignored);
      stall_.cancel();
      server_.Remove(shared_from_this());
    }

   private:
    // Runs the whole lines that arrived, until one has an answer to send or none is left.
    void Process() {
      while (!closed_) {
        const std::size_t end = pending_.find('\n', scanned_);
        if (end == std::string::npos) {
          scanned_ = pending_.size();
          if (discarding_) {
            pending_.clear();
            scanned_ = 0;
          } else if (pending_.size() > server_.options_.max_line_bytes) {
            session_.AddError(kScpiTooMuchData);
            discarding_ = true;  // the rest of this line, up to its end, goes too
            pending_.clear();
            scanned_ = 0;
          }
          Read();
          return;
        }
        std::string_view line(pending_.data(), end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::optional<ScpiLine> parsed;
        if (discarding_) {
          discarding_ = false;  // the end of a line that was too long
        } else if (line.size() > server_.options_.max_line_bytes) {
          session_.AddError(kScpiTooMuchData);
        } else {
          parsed = ParseScpiLine(line);
        }
        pending_.erase(0, end + 1);
        scanned_ = 0;
        if (!parsed) continue;
        if (session_.MayWait(*parsed)) {
          // The unit's commands wait on the second thread; this connection waits with them.
          asio::post(server_.commands_, [self = shared_from_this(), line = std::move(*parsed)] {
            std::string response = self->session_.Execute(line);
            asio::post(self->server_.io_, [self, response = std::move(response)]() mutable {
              self->Answer(std::move(response));
            });
          });
          return;
        }
        std::string response = session_.Execute(*parsed);
        if (!response.empty()) {
          Answer(std::move(response));
          return;
        }
      }
    }

    void Read() {
      const std::size_t size = pending_.size();
      pending_.resize(size + kReadChunk);
      socket_.async_read_some(
          asio::buffer(pending_.data() + size, kReadChunk),
          [self = shared_from_this(), size](const asio::error_code& error, std::size_t n) {
            self->pending_.resize(size + n);
            if (error) {
              self->Close();  // the client left, or the server stops
              return;
            }
            self->Process();
          });
    }

    void Answer(std::string response) {
      if (closed_) return;
      if (response.empty()) {
        Process();
        return;
      }
      response_ = std::move(response);
      written_ = 0;
      Write();
    }

    void Write() {
      const uint64_t write = ++writes_;
      stall_.expires_after(server_.options_.write_stall);
      stall_.async_wait([self = shared_from_this(), write](const asio::error_code& error) {
        // The client took nothing for the whole stall: it costs only itself.
        if (!error && self->writes_ == write) self->Close();
      });
      socket_.async_write_some(asio::buffer(response_.data() + written_, response_.size() - written_),
                               [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                                 ++self->writes_;  // a stall that ran out meanwhile is past
                                 self->stall_.cancel();
                                 if (error) {
                                   self->Close();  // the client left in the middle of an answer
                                   return;
                                 }
                                 self->written_ += n;
                                 if (self->written_ < self->response_.size()) {
                                   self->Write();
                                   return;
                                 }
                                 if (self->response_.capacity() >= kKeptResponseBytes) {
                                   std::string().swap(self->response_);
                                 } else {
                                   self->response_.clear();
                                 }
                                 self->Process();
                               });
    }

    Impl& server_;
    tcp::socket socket_;
    ScpiSession session_;
    asio::steady_timer stall_;
    std::string pending_;      // bytes received and not yet run, whole lines first
    std::size_t scanned_ = 0;  // pending_ holds no LF before this
    bool discarding_ = false;  // within a line that was too long
    std::string response_;
    std::size_t written_ = 0;
    uint64_t writes_ = 0;  // the stall timer's handler closes only during the write it was set for
    bool closed_ = false;
  };

  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        accept_retry_.expires_after(kAcceptRetry);
        accept_retry_.async_wait([this](const asio::error_code& wait_error) {
          if (!wait_error) Accept();
        });
        return;
      }
      if (connections_.size() >= options_.max_connections) {
        Refuse(std::move(socket));
      } else {
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections_.insert(connection);
        count_.store(connections_.size());
        connection->Start();
      }
      Accept();
    });
  }

  // Tells a client beyond the limit why, and closes. The line fits into any socket's send buffer.
  void Refuse(tcp::socket socket) {
    auto refused = std::make_shared<tcp::socket>(std::move(socket));
    auto reason = std::make_shared<std::string>("pelcor serve: too many connections (" +
                                                std::to_string(options_.max_connections) + " at most)\n");
    asio::async_write(*refused, asio::buffer(*reason),
                      [refused, reason](const asio::error_code&, std::size_t) {
                        asio::error_code ignored;  // the client learns the reason, or has gone
                        (void)refused->shutdown(tcp::socket::shutdown_both, ignored);
                        (void)refused->close(ignored);
                      });
  }

  void Remove(const std::shared_ptr<Connection>& connection) {
    connections_.erase(connection);
    count_.store(connections_.size());
  }

  ServeInstrument& instrument_;
  const ScpiServerOptions options_;
  asio::io_context io_;        // the connections
  asio::io_context commands_;  // the lines that may wait for a unit
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  asio::executor_work_guard<asio::io_context::executor_type> commands_work_;
  tcp::endpoint local_;
  std::set<std::shared_ptr<Connection>> connections_;  // the network thread's
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stopped_{false};
  std::thread io_thread_;
  std::thread command_thread_;
};

std::unique_ptr<ScpiServer> ScpiServer::Listen(ServeInstrument& instrument, const ScpiServerOptions& options,
                                               std::string* error) {
  auto impl = std::make_unique<Impl>(instrument, options);
  if (!impl->Listen(error)) return nullptr;
  return std::unique_ptr<ScpiServer>(new ScpiServer(std::move(impl)));
}

ScpiServer::ScpiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScpiServer::~ScpiServer() = default;

std::string ScpiServer::endpoint() const {
  return EndpointText(impl_->local());
}

uint16_t ScpiServer::port() const {
  return impl_->local().port();
}

bool ScpiServer::loopback() const {
  return impl_->local().address().is_loopback();
}

std::size_t ScpiServer::connections() const {
  return impl_->connections();
}

void ScpiServer::Stop() {
  impl_->Stop();
}

}  // namespace pelcor::cli
