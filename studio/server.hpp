#pragma once
// The studio's web server: the page's files and the requests of studio/api,
// behind the gate (studio/gate.hpp), on one address of this machine.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "studio/api.hpp"
#include "studio/gate.hpp"

namespace httplib {
class Server;
}

namespace cb::studio {

// The page's files, read once when the server starts: the server never
// opens a path that a request names.
struct WebFile {
  std::string content;
  std::string type;
};
using WebFiles = std::map<std::string, WebFile>;  // by request path ("/js/main.js")

// Every file under `folder`, by its path below it; nothing, with the reason,
// when the folder has no index.html.
std::optional<WebFiles> read_web_files(const std::filesystem::path& folder, std::string& error);

class Server {
 public:
  Server(Api& api, WebFiles files);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds to `host` at `port` (0: a free port); the error when it cannot.
  std::optional<std::string> bind(const std::string& host, int port);
  // The address to open, with the token: http://127.0.0.1:PORT/?token=...
  std::string address() const;
  const Gate& gate() const { return *gate_; }

  // Serves until stop() (from any thread).
  void run();
  void stop();

 private:
  void route();

  Api& api_;
  WebFiles files_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<Gate> gate_;
  std::string host_;
  int port_ = 0;
};

}  // namespace cb::studio
