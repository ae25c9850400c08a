/*
 * Decides whether a request may go on to the studio, and makes the token it decides by.
 * Gate::check tests the host, then the origin, then the token, then the declared size, and the
 * first failure gives the status. has_token looks for the token in the cookie, the header and the
 * query, and tells when it was the query, so that the caller can hand out the cookie.
 */
#include "studio/gate.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace cb::studio {

std::string new_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the access token");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over all the characters, without stopping at the first, so the time
  // does not tell how many leading ones agree.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// In "a=1; b=2" the second pair loses its leading space and gives 2 for b. The first pair with the
// name wins, and the value runs to the end of its pair, further equals signs included.
std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name) {
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string_view::npos) end = cookies.size();
    std::string_view pair = cookies.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return std::string(pair.substr(equals + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> served_hosts(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // An IPv6 address needs brackets to set its colons apart from the port's: ::1 at port 8080 gives
  // [::1]:8080 and localhost:8080.
  const bool ipv6 = host.find(':') != std::string::npos;
  std::vector<std::string> hosts = {(ipv6 ? "[" + host + "]" : host) + suffix};
  if (host == "127.0.0.1" || host == "::1") hosts.push_back("localhost" + suffix);
  return hosts;
}

Gate::Gate(std::string token, std::vector<std::string> hosts, int port, std::size_t body_limit)
    : token_(std::move(token)),
      hosts_(std::move(hosts)),
      cookie_name_("cellbalance_studio_" + std::to_string(port)),
      body_limit_(body_limit) {}

std::string Gate::set_cookie_header() const {
  return cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool Gate::has_token(const RequestHead& request, bool& from_query) const {
  from_query = false;
  // A wrong cookie does not end the search, so a browser that holds an old one can still get in by
  // the header or the query.
  if (const auto cookie = cookie_value(request.cookies, cookie_name_))
    if (same_token(*cookie, token_)) return true;
  if (same_token(request.header_token, token_)) return true;
  if (same_token(request.query_token, token_)) {
    from_query = true;
    return true;
  }
  return false;
}

namespace {

bool changes_state(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

Verdict Gate::check(const RequestHead& request) const {
  bool known_host = false;
  if (request.host)
    for (const std::string& host : hosts_)
      known_host = known_host || *request.host == host;
  // The message uses the first host, so the gate must be built with at least one; served_hosts
  // gives one or two.
  if (!known_host) return {403, "this server answers only to " + hosts_.front(), false};

  // A request without an Origin header passes this step and must still show the token.
  if (changes_state(request.method) && request.origin) {
    bool same_origin = false;
    for (const std::string& host : hosts_)
      same_origin = same_origin || *request.origin == "http://" + host;
    if (!same_origin) return {403, "requests from another site's page are refused", false};
  }

  bool from_query = false;
  if (!has_token(request, from_query))
    return {401, "the access token is missing or wrong: open the address the studio printed",
            false};

  if (request.content_length && *request.content_length > body_limit_)
    return {413, "the request is over the limit of " + std::to_string(body_limit_ >> 20) + " MB",
            false};
  return {0, "", from_query};
}

}  // namespace cb::studio
