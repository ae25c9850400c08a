#pragma once
// The studio's requests, by method and path, answered with JSON. Every
// answer comes from the libraries the programs are made of: the simulator's
// run in memory, the steady state, the course of a protocol, the sweep's
// rows and the fit, so that the page shows what the programs would print.
//
// The server (studio/server.hpp) passes every request through the gate
// first; this layer knows nothing of tokens or sockets.

#include <nlohmann/json.hpp>
#include <string>

#include "studio/calls.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

class Api {
 public:
  // `initial`: what the files named on the command line hold, in the page's
  // forms ({"cell": ..., "protocol": ..., "messages": [...]}).
  explicit Api(nlohmann::json initial = nlohmann::json::object());

  // `client` tells one page from another: a newer call of a panel stops
  // only the same page's older one.
  // `query`: "wait" on a job's status waits for its end.
  Reply handle(const std::string& method, const std::string& path, const std::string& body,
               const std::string& client, const std::string& query = "");

  // Stops every call and job (the server is ending).
  void stop_all();
  std::size_t running_calls() const { return calls_.running(); }
  std::size_t running_jobs() const { return jobs_.running(); }

 private:
  Reply post(const std::string& path, const nlohmann::json& request, const std::string& client);
  Reply job_request(const std::string& method, const std::string& rest, const std::string& query);

  nlohmann::json initial_;
  Calls calls_;
  Jobs jobs_;
};

// The names, units and meanings of what the page shows, and the limits.
nlohmann::json names_json();

}  // namespace cb::studio
