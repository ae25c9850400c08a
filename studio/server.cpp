/*
 * Serves the page's files from memory and passes API requests on, using cpp-httplib. bind() has to
 * succeed first: it takes the port, builds the gate for that port and registers the handlers, and
 * address() and run() depend on it. A request meets the gate before any route; it is refused
 * there, redirected once to store the cookie, or let through to the API or the file lookup.
 * Handlers run on several threads and share files_, which is not changed after construction and so
 * needs no lock.
 */
#include "studio/server.hpp"

#include <httplib.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "studio/limits.hpp"

namespace cb::studio {

namespace fs = std::filesystem;

namespace {

// The type has to be right, because the nosniff header sent with the answers forbids the browser
// to guess: a script sent as plain text would not run. Extensions are compared by case, so ".HTML"
// gets the plain text of the last line.
std::string content_type(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "text/plain; charset=utf-8";
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Invalid UTF-8 from a file's text is replaced, never a reason to fail.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

}  // namespace

// All or nothing: one file that cannot be opened fails the whole reading, with the reason in
// `error`.
std::optional<WebFiles> read_web_files(const fs::path& folder, std::string& error) {
  WebFiles files;
  std::error_code code;
  if (!fs::is_regular_file(folder / "index.html", code)) {
    error = folder.string() + ": no index.html, so not the studio's page";
    return std::nullopt;
  }
  // A failure to open the folder or to step on leaves the iterator at its end and the reason in
  // `code`, so the loop just stops and the check after it reports.
  for (auto it = fs::recursive_directory_iterator(folder, code);
       !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file sets the fail bit of `content` and not of `in`, so it is kept with empty text.
    if (!in) {
      error = it->path().string() + ": cannot be read";
      return std::nullopt;
    }
    // generic_string uses forward slashes on all platforms, so js/main.js below the folder matches
    // the request path "/js/main.js".
    const std::string below = fs::relative(it->path(), folder).generic_string();
    files["/" + below] = {content.str(), content_type(it->path())};
  }
  if (code) {
    error = folder.string() + ": " + code.message();
    return std::nullopt;
  }
  return files;
}

// The Api is held by reference and must outlive the server.
Server::Server(Api& api, WebFiles files)
    : api_(api), files_(std::move(files)), http_(std::make_unique<httplib::Server>()) {}

// Defined here, where httplib::Server is a complete type; the header only declares it, and
// unique_ptr could not delete it there.
Server::~Server() = default;

std::optional<std::string> Server::bind(const std::string& host, int port) {
  host_ = host;
  // The library's default also sets SO_REUSEPORT, with which a second
  // server could take the same port and half of the connections.
  http_->set_socket_options([](socket_t socket) {
    // SO_REUSEADDR alone still lets a restarted server take its port while old connections are in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The two calls report failure differently, one with a negative port and one with false; both
  // end up as a port that is not above 0.
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    return "cannot listen on " + host + (port == 0 ? "" : ":" + std::to_string(port)) +
           (port == 0 ? "" : " (is the port taken?)");
  }
  // Made only now, because the hosts it accepts contain the port, which with port 0 is known only
  // after binding.
  gate_ = std::make_unique<Gate>(new_token(), served_hosts(host, port_), port_, kMaxBody);
  route();
  return std::nullopt;
}

std::string Server::address() const {
  const bool ipv6 = host_.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
         "/?token=" + gate_->token();
}

// The library tries handlers in the order they were added and takes the first match, so the /api/
// patterns have to come before the catch-all ones.
void Server::route() {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http_->set_payload_max_length(kMaxBody);
  // One request a connection: a refused request's body is never read, and an
  // idle connection holds no thread.
  http_->set_keep_alive_max_count(1);
  // Answers leave at once, not after the client's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  // The first address carries the token in its query; no-referrer keeps that address out of the
  // Referer header of later requests.
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"}});

  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestHead head;
    head.method = req.method;
    head.path = req.path;
    if (req.has_header("Host")) head.host = req.get_header_value("Host");
    if (req.has_header("Origin")) head.origin = req.get_header_value("Origin");
    head.cookies = req.get_header_value("Cookie");
    head.query_token = req.get_param_value("token");
    head.header_token = req.get_header_value("X-Studio-Token");
    // The whole header has to be a number that fits. "10x" or a number too large for size_t counts
    // as the largest length, which the gate then finds over its limit.
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      std::size_t length = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      head.content_length = error == std::errc() && end == text.data() + text.size()
                                ? length
                                : std::numeric_limits<std::size_t>::max();
    }
    const Verdict verdict = gate_->check(head);
    if (verdict.status != 0) {
      // The body, if any, stays unread: the connection ends with the answer.
      send_json(res, verdict.status, {{"error", verdict.message}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only page requests are redirected; an API call or a POST with the token in its query goes
    // straight on. req.path has no query, so /?token=... leads to /.
    if (verdict.set_cookie && req.method == "GET" && req.path.rfind("/api/", 0) != 0) {
      // The token leaves the address bar: from here on the cookie carries it.
      res.set_header("Set-Cookie", gate_->set_cookie_header());
      res.set_redirect(req.path, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Compressing an answer on this machine costs far more than sending it
    // (brotli takes most of a second for a course), so none is offered.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Gives an exception from a handler the same JSON form as other errors. bad_alloc must be caught
  // before std::exception, its base, and anything else keeps the general message.
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "the request failed";
        try {
          std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
          what = "out of memory";
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        send_json(res, 500, {{"error", what}});
      });

  // Only the presence of "wait" counts, so ?wait=0 waits as well.
  auto api = [this](const httplib::Request& req, httplib::Response& res) {
    const Reply reply =
        api_.handle(req.method, req.path, req.body, req.get_header_value("X-Studio-Client"),
                    req.has_param("wait") ? "wait" : "");
    send_json(res, reply.status, reply.body);
  };
  http_->Get("/api/.*", api);
  http_->Post("/api/.*", api);
  http_->Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    send_json(res, 404, {{"error", "no such request: POST " + req.path}});
  });
  // A request path is only a key into files_, so one that matches no key gets a 404 without
  // touching the disk.
  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const auto file = files_.find(req.path == "/" ? "/index.html" : req.path);
    if (file == files_.end()) {
      send_json(res, 404, {{"error", "no such page: " + req.path}});
      return;
    }
    res.set_content(file->second.content, file->second.type.c_str());
  });
}

// Blocks the calling thread until stop() is called from another one.
void Server::run() {
  http_->listen_after_bind();
}

void Server::stop() {
  http_->stop();
}

}  // namespace cb::studio
