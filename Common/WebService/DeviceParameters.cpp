#include "Common/WebService/DeviceParameters.h"

#include "Common/Records/JSONCoding.h"
#include "Common/WebService/APIParameterCoding.h"

namespace orvane {

void to_json(nlohmann::json& j, const VQMUserDevice& d) {
  j = nlohmann::json{{"id", d.identifier}, {"digest", d.digest}, {"description", d.description}, {"uuid", d.uuid}};
  json::put(j, "detail", d.detail);
  json::put(j, "os", d.os);
  json::put(j, "version", d.version);
  json::put(j, "state", d.state);
}

void from_json(const nlohmann::json& j, VQMUserDevice& d) {
  d.identifier = json::required<std::string>(j, "id");
  d.digest = json::required<std::string>(j, "digest");
  d.description = json::required<std::string>(j, "description");
  d.detail = json::optional<std::string>(j, "detail");
  d.os = json::optional<std::string>(j, "os");
  d.version = json::optional<std::string>(j, "version");
  d.uuid = json::required<std::string>(j, "uuid");
  d.state = json::optional<std::string>(j, "state");
}

void to_json(nlohmann::json& j, const DeviceAuthentication& a) { j = nlohmann::json{{"url", a.url}}; }
void from_json(const nlohmann::json& j, DeviceAuthentication& a) { a.url = json::required<std::string>(j, "url"); }

}  // namespace orvane

namespace orvane::WebService {

void to_json(nlohmann::json& j, const CreateDeviceBody& b) {
  j = nlohmann::json{
      {"description", b.description}, {"detail", b.detail}, {"os", b.os}, {"version", b.version}, {"uuid", b.uuid}};
}

void from_json(const nlohmann::json& j, CreateDeviceBody& b) {
  b.description = json::required<std::string>(j, "description");
  b.detail = json::required<std::string>(j, "detail");
  b.os = json::required<std::string>(j, "os");
  b.version = json::required<std::string>(j, "version");
  b.uuid = json::required<std::string>(j, "uuid");
}

Body CreateDeviceParameter::bodyData(const std::string& description, const std::string& detail, const std::string& os,
                                     const std::string& version, const std::string& uuid) {
  return encodeBody(CreateDeviceBody{description, detail, os, version, uuid});
}

}  // namespace orvane::WebService
