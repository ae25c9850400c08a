#pragma once
// Who may use the studio's server: every request passes this gate before any
// routing. The server listens on one address and holds one access token; a
// request is refused when its Host is not that address (a page of another
// site that rebinds its name to 127.0.0.1), when it changes state and comes
// from another origin, when it carries no token, and when it declares a body
// over the limit (before the body is read).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cb::studio {

// 32 bytes from the kernel's random source, as 64 hexadecimal digits.
std::string new_token();

// Whether two tokens are the same, in a time that depends on their lengths
// alone.
bool same_token(std::string_view a, std::string_view b);

// What the gate looks at in a request.
struct RequestHead {
  std::string method;
  std::string path;
  std::optional<std::string> host;    // the Host header
  std::optional<std::string> origin;  // the Origin header
  std::string cookies;                // the Cookie header
  std::string query_token;            // ?token=
  std::string header_token;           // X-Studio-Token
  std::optional<std::size_t> content_length;
};

struct Verdict {
  int status = 0;  // 0: let it through
  std::string message;
  bool set_cookie = false;  // the token came in the query: give the cookie
};

class Gate {
 public:
  // `hosts`: the Host values the server answers to ("127.0.0.1:8080").
  Gate(std::string token, std::vector<std::string> hosts, int port, std::size_t body_limit);

  Verdict check(const RequestHead& request) const;

  const std::string& token() const { return token_; }
  // The cookie's name: one per port, so that two studios on one machine
  // keep their own.
  const std::string& cookie_name() const { return cookie_name_; }
  std::string set_cookie_header() const;
  std::size_t body_limit() const { return body_limit_; }

 private:
  bool has_token(const RequestHead& request, bool& from_query) const;

  std::string token_;
  std::vector<std::string> hosts_;
  std::string cookie_name_;
  std::size_t body_limit_;
};

// The Host values of a server listening on `host` (an address, or a name
// given with --host) at `port`: the address itself and, on loopback,
// localhost as well.
std::vector<std::string> served_hosts(const std::string& host, int port);

// The value of cookie `name` in a Cookie header, if it is there.
std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name);

}  // namespace cb::studio
