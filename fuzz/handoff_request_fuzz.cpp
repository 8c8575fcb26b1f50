// A request to the hand-off server, which every local account can reach:
// read from a connection as the server reads it, then answered. Names and
// addresses never resolve here, so no download starts and nothing leaves
// the machine.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/core/downloader/handoff_http.h"
#include "desktop/core/downloader/handoff_routes.h"
#include "fuzz/fuzz_support.h"

using namespace brolt;

namespace {

std::shared_ptr<DownloaderState> offline_state() {
  DownloaderSettings settings;
  settings.policy.refuse_address = [](const std::string&) { return true; };
  settings.policy.resolve = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return fail("no name resolves while fuzzing");
  };
  return std::make_shared<DownloaderState>(std::move(settings));
}

HandoffConfig offline_config() {
  HandoffConfig c;
  c.extension_id = "oaehkbmflcgpjjdimnpifldhcgkeaoil";
  c.page_origins = {"brolt-app://localhost"};
  // A scheme curl does not know: the quota forward fails before any I/O.
  c.backend_base_url = "brolt-fuzz:";
  c.trust_token = [] { return std::optional<std::string>("token"); };
  c.port_file = fuzz::scratch() / "home" / "handoff_port.json";
  return c;
}

// The answer's head has only lines we wrote, its body the length it
// announces, and a JSON answer's body is JSON.
void check_answer(const std::string& bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) fuzz::finding("an answer without the end of its head", bytes);
  const std::string_view head(bytes.data(), end);
  for (size_t at = 0; at < head.size(); ++at) {
    if ((head[at] == '\n' && (at == 0 || head[at - 1] != '\r')) || (head[at] == '\r' && head[at + 1] != '\n'))
      fuzz::finding("a line break of the request in the answer's head", bytes);
  }
  const std::string body = bytes.substr(end + 4);
  const bool sized = head.find("Content-Length: ") != std::string_view::npos;
  if (sized ? head.find("Content-Length: " + std::to_string(body.size()) + "\r\n") == std::string_view::npos
            : !body.empty())
    fuzz::finding("an answer whose length is not its body's", bytes);
  if (head.find("Content-Type: application/json") != std::string_view::npos) fuzz::expect_json(body, "an answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto state = offline_state();
  static const HandoffConfig config = offline_config();
  // More than the reader takes in (16 KiB of head, 64 KiB of body), and
  // within what a socket buffers before its reader starts.
  if (size > 120 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fuzz::finding("no socket pair", "");
  int buffer = 256 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 0 && ::send(fds[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    fuzz::finding("the request did not fit the socket", "");
  ::shutdown(fds[0], SHUT_WR);
  HandoffReadLimits limits;
  limits.total = std::chrono::milliseconds(1000);
  limits.idle = std::chrono::milliseconds(1000);
  const std::string raw = read_handoff_request(fds[1], limits);
  ::close(fds[0]);
  ::close(fds[1]);

  HandoffReply reply = handle_handoff_request(state, config, raw, 52140);
  if (!reply.bytes.empty()) check_answer(reply.bytes);
  return 0;
}
