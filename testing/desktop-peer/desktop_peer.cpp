// The desktop program's side of pairing, as a small stand-in the tests run from a signed desktop
// release (its own SHA-256 is the release's shell digest). It pairs over the daemon's abstract
// socket with a Hello made of the release files, asks for a permit that describes its own TCP
// connection to the daemon, and sends one permitted request, printing what happens:
//
//   zelk_desktop_peer --socket <generation> --release <dir> --gui <path> (--daemon <host:port> | --home <home>)
//                     [--body <json>] [--path <path>] [--schema <text>] [--hello-delay <ms>]
//                     [--no-hello] [--oversized] [--unmirrored] [--second-admit] [--hold]
//                     [--exit-mid-permit] [--connections <n>] [--as-copy <dir>] [--rounds <n>] [--timing] [--no-send]
//
// --daemon speaks plain HTTP on a TCP connection it opens itself; --home discovers the home's
// daemon and sends through the verified runtime client (bearer token, reply rules). Output lines:
// "ack <HelloAck>", "permit <text>", "tuple <local> <remote>", "status <code>", "body <text>",
// "closed <why>" (the daemon ended the pairing), "held <n> closed <m>" (--connections), and with
// --timing one "round_us <microseconds> permit_us <microseconds> status <code>" per round (permit
// request sent to reply received, and to permit received) in place of the permit and body lines. --rounds asks for that many permits in turn.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/client/runtime_client.hpp"
#include "core/control/channel.hpp"
#include "core/records/pairing.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace {

namespace control = zelk::bridge::control;
namespace pairing = zelk::bridge::pairing;
namespace client = zelk::bridge::client;
namespace proc = zelk::bridge::proc;
using namespace std::chrono_literals;

struct Options {
  std::string socket;
  std::string release_dir;
  std::string gui;
  std::string daemon;
  std::string home;
  std::string body = R"({"session":"from the desktop stand-in"})";
  std::string path = "/v1/licence/session";
  std::string schema = std::string(pairing::kHelloSchema);
  int hello_delay_ms = 0;
  bool no_hello = false;
  bool oversized = false;
  bool unmirrored = false;
  bool second_admit = false;
  bool hold = false;
  bool exit_mid_permit = false;
  int rounds = 1;
  bool no_send = false;
  bool timing = false;
  int connections = 0;
  std::string as_copy;
};

const std::atomic<bool> kNoCancel{false};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

[[noreturn]] void closed(const zelk::bridge::IoError& error) {
  say("closed " + std::string(zelk::bridge::kind_name(error.kind())));
  std::exit(3);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

zelk::bridge::Endpoint endpoint_of(const proc::SocketAddress& address) {
  zelk::bridge::Endpoint out;
  if (address.family == proc::Family::V4) {
    out.host = "127.0.0.1";
  } else {
    out.host = "::1";
  }
  out.port = address.port;
  return out;
}

std::optional<proc::SocketAddress> name_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return std::nullopt;
  return proc::SocketAddress::from_native(reinterpret_cast<sockaddr*>(&storage), length);
}

// Frames on the pairing stream, with generous waits: the daemon decides when to give up.
std::vector<std::uint8_t> read_reply(const control::Stream& stream) {
  auto frame = control::read_frame(stream.fd(), 65536, control::Deadline::after(30s), kNoCancel);
  if (!frame) closed(frame.error());
  return std::move(*frame);
}

void write_or_close(const control::Stream& stream, std::string_view payload) {
  if (auto sent = control::write_frame(stream.fd(), payload, control::Deadline::after(10s), kNoCancel); !sent) {
    closed(sent.error());
  }
}

int hold_connections(const Options& o) {
  std::vector<control::Stream> streams;
  for (int i = 0; i < o.connections; ++i) {
    auto s = control::Stream::connect(o.socket);
    if (!s) closed(s.error());
    streams.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(300ms);
  int gone = 0;
  for (auto& s : streams) gone += s.assert_connected() ? 0 : 1;
  say("held " + std::to_string(o.connections - gone) + " closed " + std::to_string(gone));
  std::string line;
  std::getline(std::cin, line);  // the test says when to let go
  return 0;
}

// A plain HTTP/1.1 exchange on the connection; gives the status (0 when the daemon closed it).
int plain_exchange(int fd, const Options& o, const std::string& permit) {
  std::string request = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.daemon +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) +
                        "\r\nConnection: keep-alive\r\nx-zelk-native-permit: " + permit + "\r\n\r\n" + o.body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string reply;
  char buffer[4096];
  std::size_t want = std::string::npos;
  while (reply.size() < want) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      auto at = reply.find("Content-Length: ");
      want = end + 4 + (at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16)));
    }
  }
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
  auto end = reply.find("\r\n\r\n");
  say("body " + (end == std::string::npos ? std::string() : reply.substr(end + 4)));
  return std::stoi(reply.substr(9, 3));
}

int run(const Options& o) {
  if (o.connections > 0) return hold_connections(o);

  auto stream = control::Stream::connect(o.socket);
  if (!stream) closed(stream.error());
  if (o.no_hello) {
    auto frame = control::read_frame(stream->fd(), 65536, control::Deadline::after(30s), kNoCancel);
    closed(frame ? zelk::bridge::IoError::bare(zelk::bridge::ErrorKind::InvalidData) : frame.error());
  }
  if (o.hello_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.hello_delay_ms));
  if (o.oversized) {
    // A header announcing one byte more than the daemon reads for a Hello, then a little data.
    const std::uint32_t length = pairing::kHelloFrameLimit + 1;
    const std::uint8_t header[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                    std::uint8_t(length)};
    ::send(stream->fd(), header, 4, MSG_NOSIGNAL);
    ::send(stream->fd(), "{}", 2, MSG_NOSIGNAL);
  } else {
    const std::filesystem::path dir = o.release_dir;
    pairing::Hello hello{o.schema, o.gui, read_text(dir / "release.json"), read_text(dir / "SHA256SUMS.txt"),
                         read_text(dir / "SHA256SUMS.txt.minisig")};
    write_or_close(*stream, pairing::write_hello(hello));
  }
  auto ack = read_reply(*stream);
  say("ack " + std::string(ack.begin(), ack.end()));

  // The TCP connection the permit will describe.
  std::optional<client::HttpConnection> verified;
  zelk::common::UniqueFd plain;
  proc::TcpTuple tuple;
  if (!o.home.empty()) {
    auto peer = client::RuntimePeer::discover(o.home);
    if (!peer) closed(peer.error());
    auto connection = client::HttpConnection::connect(std::move(*peer), control::Deadline::after(3s));
    if (!connection) closed(connection.error());
    verified.emplace(std::move(*connection));
    tuple = verified->tuple();
  } else {
    auto colon = o.daemon.rfind(':');
    proc::SocketAddress address = proc::SocketAddress::loopback_v4(
        static_cast<std::uint16_t>(std::stoi(o.daemon.substr(colon + 1))));
    sockaddr_storage native{};
    socklen_t length = address.to_native(native);
    plain.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(plain.get(), reinterpret_cast<sockaddr*>(&native), length) != 0) {
      closed(zelk::bridge::IoError::last_os());
    }
    tuple = proc::TcpTuple{*name_of(plain.get(), false), *name_of(plain.get(), true)};
  }
  say("tuple " + tuple.local.text() + " " + tuple.remote.text());

  pairing::PermitRequest request;
  request.method = "POST";
  request.path = o.path;
  request.body_length = o.body.size();
  request.body_sha256 = zelk::common::sha256_hex(zelk::common::byte_view(o.body));
  request.socket.local = endpoint_of(tuple.local);
  request.socket.remote = endpoint_of(tuple.remote);
  if (o.unmirrored) std::swap(request.socket.local, request.socket.remote);
  const std::string permit_frame = pairing::write_permit_request(request);
  for (int round = 0; round < o.rounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    write_or_close(*stream, permit_frame);
    if (o.exit_mid_permit) std::_Exit(0);
    auto ack_frame = read_reply(*stream);
    auto permit =
        pairing::read_permit_ack(std::string_view(reinterpret_cast<const char*>(ack_frame.data()), ack_frame.size()));
    if (!permit || !pairing::permit_ack_rules_hold(*permit)) {
      say("closed bad-permit");
      return 3;
    }
    const auto permitted = std::chrono::steady_clock::now();
    if (!o.timing) say("permit " + permit->permit);
    if (o.hold) {
      std::string line;
      std::getline(std::cin, line);
      if (line != "send") return 0;
    }
    if (o.no_send) continue;
    const int sends = o.second_admit ? 2 : 1;
    for (int i = 0; i < sends; ++i) {
      int status = 0;
      std::string answer;
      if (verified) {
        auto reply = verified->request("POST", o.path, zelk::common::byte_view(o.body), permit->permit, kNoCancel);
        if (reply) {
          status = 200;
          answer.assign(reply->begin(), reply->end());
        } else if (reply.error().http) {
          status = reply.error().http->status;
          answer.assign(reply.error().http->body.begin(), reply.error().http->body.end());
        } else {
          say("status 0 " + reply.error().error.text());
          return 3;
        }
        if (!o.timing) say("body " + answer);
      } else {
        status = plain_exchange(plain.get(), o, permit->permit);
      }
      if (o.timing) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        auto to_permit = std::chrono::duration_cast<std::chrono::microseconds>(permitted - started);
        say("round_us " + std::to_string(us.count()) + " permit_us " + std::to_string(to_permit.count()) +
            " status " + std::to_string(status));
      } else {
        say("status " + std::to_string(status));
      }
      if (status == 0) return 3;
    }
  }
  if (o.no_send) {
    std::string line;
    std::getline(std::cin, line);
  }
  return 0;
}

int relaunch_as_copy(int argc, char** argv, const std::string& dir) {
  const std::filesystem::path copy = std::filesystem::path(dir) / "Zelk";
  std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  std::vector<char*> args{const_cast<char*>(copy.c_str())};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--as-copy") == 0) {
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv(copy.c_str(), args.data());
  std::perror("execv");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") o.socket = next();
    else if (a == "--release") o.release_dir = next();
    else if (a == "--gui") o.gui = next();
    else if (a == "--daemon") o.daemon = next();
    else if (a == "--home") o.home = next();
    else if (a == "--body") o.body = next();
    else if (a == "--path") o.path = next();
    else if (a == "--schema") o.schema = next();
    else if (a == "--hello-delay") o.hello_delay_ms = std::stoi(next());
    else if (a == "--no-hello") o.no_hello = true;
    else if (a == "--oversized") o.oversized = true;
    else if (a == "--unmirrored") o.unmirrored = true;
    else if (a == "--second-admit") o.second_admit = true;
    else if (a == "--hold") o.hold = true;
    else if (a == "--exit-mid-permit") o.exit_mid_permit = true;
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--timing") o.timing = true;
    else if (a == "--no-send") o.no_send = true;
    else if (a == "--connections") o.connections = std::stoi(next());
    else if (a == "--as-copy") o.as_copy = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.as_copy.empty()) return relaunch_as_copy(argc, argv, o.as_copy);
  if (o.socket.empty()) {
    std::fprintf(stderr, "--socket is required\n");
    return 2;
  }
  return run(o);
}
