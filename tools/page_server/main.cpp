// Test-only server of the embedded pages: answers each JSON line
// {"id":..,"url":"pellmora-app://localhost/…"} with the resolver's response
// {"id":..,"status":..,"type":..,"headers":[[name,value],…],"body":"<Base64>"}.
// With --api-script it prints the page API script the windows inject and exits.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/assets.hpp"
#include "lib/pont_pages.hpp"
#include "util/base64.hpp"

// Runs a lockstep loop over stdin until end of input, one reply line per request line, so replies
// keep the request order and a malformed line still gets an answer.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--api-script") {
    std::fwrite(app::script_api_page().data(), 1, app::script_api_page().size(), stdout);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellmora-page-server [--api-script]\n");
    return 2;
  }
  std::string ligne;
  while (std::getline(std::cin, ligne)) {
    // With exceptions off, bad JSON yields a discarded value that is not an object, so an empty
    // line gets status 400 with a null id.
    nlohmann::json req = nlohmann::json::parse(ligne, nullptr, false);
    nlohmann::json rep;
    if (!req.is_object() || !req.contains("url") || !req["url"].is_string()) {
      rep = {{"id", req.is_object() && req.contains("id") ? req["id"] : nullptr}, {"status", 400}};
    } else {
      auto r = app::assets::resolve_request(req["url"].get<std::string>());
      // Starting from an array keeps a response without headers at [] rather than null.
      nlohmann::json entetes = nlohmann::json::array();
      for (const auto& h : r.headers) entetes.push_back({h.name, h.value});
      rep = {{"id", req.contains("id") ? req["id"] : nullptr},
             {"status", r.status},
             {"type", r.content_type},
             {"headers", entetes},
             {"body", util::base64_encode(r.body.data(), r.body.size())}};
    }
    // Indent -1 keeps the reply on one line, the replace handler turns invalid UTF-8 into U+FFFD
    // instead of throwing, and the flush lets a client waiting on a pipe read it before sending
    // more.
    std::cout << rep.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  }
  return 0;
}
