// A SCPI client for the tests of `pelcor serve`: a plain blocking TCP socket to 127.0.0.1, every
// read bounded by a timeout, so that a server that does not answer fails a test instead of hanging it.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor_cli_test {

class ScpiClient {
 public:
#if defined(_WIN32)
  using Socket = SOCKET;
  using Length = int;  // of send and recv
  static constexpr Socket kNoSocket = INVALID_SOCKET;
#else
  using Socket = int;
  using Length = std::size_t;
  static constexpr Socket kNoSocket = -1;
#endif

  ScpiClient() = default;
  explicit ScpiClient(uint16_t port, int timeout_ms = 10000) {
    Connect(port, timeout_ms);
  }
  ~ScpiClient() {
    Close();
  }
  ScpiClient(const ScpiClient&) = delete;
  ScpiClient& operator=(const ScpiClient&) = delete;

  // `receive_buffer`: the socket's receive buffer in bytes, 0 for the system's (which may grow).
  bool Connect(uint16_t port, int timeout_ms = 10000, int receive_buffer = 0) {
#if defined(_WIN32)
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == kNoSocket) return false;
#if defined(_WIN32)
    const DWORD timeout = static_cast<DWORD>(timeout_ms);
#else
    const timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
#endif
    (void)setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof timeout);
    (void)setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof timeout);
    if (receive_buffer > 0) {
      (void)setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                       sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    return true;
  }

  bool connected() const {
    return socket_ != kNoSocket;
  }

  // Closes at once; `reset`: with a reset (RST) instead of an orderly end, as a client that crashed.
  void Close(bool reset = false) {
    if (socket_ == kNoSocket) return;
    if (reset) {
      const linger abort{1, 0};
      (void)setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    }
#if defined(_WIN32)
    (void)closesocket(socket_);
#else
    (void)::close(socket_);
#endif
    socket_ = kNoSocket;
    buffer_.clear();
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(socket_, bytes.data(), static_cast<Length>(bytes.size()), kSendFlags);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its LF; nothing when the server closed or said nothing in time.
  std::optional<std::string> Line() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!Receive()) return std::nullopt;
    }
  }

  // The next `n` bytes.
  std::optional<std::string> Bytes(std::size_t n) {
    while (buffer_.size() < n) {
      if (!Receive()) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }

  // Sends the line and reads the one line that answers it.
  std::optional<std::string> Query(std::string_view line) {
    if (!Send(std::string(line) + "\n")) return std::nullopt;
    return Line();
  }

  // Reads a definite-length block and the LF after it, as little-endian 64-bit records.
  std::optional<std::vector<uint64_t>> Block() {
    const std::optional<std::string> head = Bytes(2);
    if (!head || (*head)[0] != '#' || (*head)[1] < '1' || (*head)[1] > '9') return std::nullopt;
    const std::optional<std::string> digits = Bytes(static_cast<std::size_t>((*head)[1] - '0'));
    if (!digits) return std::nullopt;
    const std::size_t length = std::stoull(*digits);
    const std::optional<std::string> bytes = Bytes(length + 1);
    if (!bytes || length % 8 != 0 || bytes->back() != '\n') return std::nullopt;
    std::vector<uint64_t> records(length / 8);
    for (std::size_t i = 0; i < records.size(); ++i) {
      uint64_t record = 0;
      for (int b = 7; b >= 0; --b) {
        record = record << 8 | static_cast<unsigned char>((*bytes)[i * 8 + static_cast<std::size_t>(b)]);
      }
      records[i] = record;
    }
    return records;
  }

  // UNITu:CHANc:FETCh? [max] and its records.
  std::optional<std::vector<uint64_t>> Fetch(int unit, int channel,
                                             std::optional<uint64_t> max = std::nullopt) {
    std::string line = "UNIT" + std::to_string(unit) + ":CHAN" + std::to_string(channel) + ":FETC?";
    if (max) line += " " + std::to_string(*max);
    if (!Send(line + "\n")) return std::nullopt;
    return Block();
  }

  // Whether the server closed the connection (a read finds its end) within the timeout.
  bool ClosedByServer() {
    while (Receive()) buffer_.clear();
    return eof_;
  }

 private:
#if defined(MSG_NOSIGNAL)
  static constexpr int kSendFlags = MSG_NOSIGNAL;
#else
  static constexpr int kSendFlags = 0;
#endif

  bool Receive() {
    char chunk[65536];
    const auto n = ::recv(socket_, chunk, static_cast<Length>(sizeof chunk), 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Socket socket_ = kNoSocket;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace pelcor_cli_test
