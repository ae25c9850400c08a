#pragma once
// What a handler of the studio answers: an HTTP status and a JSON body, or a
// file's text for a download.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace cb::studio {

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  // Files made with a job's result, downloaded on their own: name -> text.
  std::map<std::string, std::string> files;
};

// A refusal the page shows: `field` names the input it belongs to ("" for
// the panel as a whole), so that the message stands beside it.
struct InputError {
  std::string field;
  std::string message;
};

Reply error_reply(int status, const std::string& message, const std::string& field = "");
Reply input_error_reply(const InputError& error);

}  // namespace cb::studio
