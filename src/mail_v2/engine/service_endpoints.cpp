#include "mail_v2/engine/service_endpoints.hpp"

#include <mutex>

#include "util/json_record.hpp"

namespace mail_v2::commands {

namespace {

std::mutex endpoints_mu;
std::shared_ptr<const ServiceEndpoints>& endpoints_slot() {
  static std::shared_ptr<const ServiceEndpoints> slot = std::make_shared<const ServiceEndpoints>();
  return slot;
}

}  // namespace

std::shared_ptr<const ServiceEndpoints> service_endpoints() {
  std::lock_guard<std::mutex> g(endpoints_mu);
  return endpoints_slot();
}

void set_service_endpoints(ServiceEndpoints endpoints) {
  auto next = std::make_shared<const ServiceEndpoints>(std::move(endpoints));
  std::lock_guard<std::mutex> g(endpoints_mu);
  endpoints_slot() = std::move(next);
}

util::Result<ServiceEndpoints, std::string> parse_service_endpoints(std::string_view json_text) {
  auto json = util::parse_json_strict(json_text);
  if (!json) return util::err(std::move(json).error());
  if (!json->is_object()) return util::err(std::string("an object is expected"));
  ServiceEndpoints out;
  auto& d = out.discovery;
  auto& o = out.oauth;
  for (const auto& [key, value] : json->items()) {
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    std::chrono::milliseconds* ms = nullptr;
    if (key == "doh_first") text = &d.doh_first;
    else if (key == "doh_second") text = &d.doh_second;
    else if (key == "ispdb_base") text = &d.ispdb_base;
    else if (key == "discovery_connect_to") list = &d.connect_to;
    else if (key == "discovery_connect_timeout_ms") ms = &d.connect_timeout;
    else if (key == "discovery_request_timeout_ms") ms = &d.request_timeout;
    else if (key == "google_authorization") text = &o.google_authorization;
    else if (key == "google_token") text = &o.google_token;
    else if (key == "microsoft_authorization") text = &o.microsoft_authorization;
    else if (key == "microsoft_token") text = &o.microsoft_token;
    else if (key == "oauth_connect_to") list = &o.connect_to;
    else if (key == "oauth_token_timeout_ms") ms = &o.token_timeout;
    else return util::err("unknown key " + key);
    if (text && value.is_string()) {
      *text = value.get<std::string>();
    } else if (ms && value.is_number_unsigned()) {
      *ms = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else if (list && value.is_array() && std::all_of(value.begin(), value.end(), [](const util::Json& v) {
                 return v.is_string();
               })) {
      list->clear();
      for (const auto& v : value) list->push_back(v.get<std::string>());
    } else {
      return util::err("invalid value for " + key);
    }
  }
  return out;
}

}  // namespace mail_v2::commands
