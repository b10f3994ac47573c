/*
 * Sends each service request through every base and client until one answers. The answer then
 * becomes decoded JSON or an Error carrying an APIError. The endpoint methods build a JSON body,
 * call doRequest and take one member of the answer with member; CreateSession instead decodes the
 * whole answer. Endpoints supplies the base order and is told which base answered. The token
 * source is asked again on every attempt.
 */
#include "service/api.h"

#include "base/format.h"

namespace vx::service {

std::string APIError::text() const {
  if (!message.empty()) return message;
  return vx::sprintf("Сервер ответил %d", status);
}

Error apiError(int status, std::string code, std::string message) {
  auto d = std::make_shared<APIError>();
  d->status = status;
  d->code = std::move(code);
  d->message = std::move(message);
  // The text is taken before d is moved into the Error, so the result does not depend on argument
  // evaluation order.
  std::string text = d->text();
  return Error(std::move(text), std::move(d));
}

const Error& errNoServer() {
  // One static instance, so every call returns the same object.
  static const Error err("Нет связи с сервером VELARIX. Проверьте интернет");
  return err;
}

API::API(Endpoints& endpoints, TokenSource token, DirectRouteSource direct, APIOptions options)
    : endpoints_(endpoints),
      token_(std::move(token)),
      userAgent_("VELARIX-Windows/" + options.version),
      log_(std::move(options.log)),
      client_(std::make_unique<HttpClient>(options.normal)) {
  // Without a direct-route source there is no direct client, and doRequest uses only the normal
  // one.
  if (direct) {
    direct_ = std::make_unique<HttpClient>(
        options.direct, std::make_shared<PinnedDialer>(endpoints_, std::move(direct)));
  }
}

Error API::doRequest(std::string_view method, std::string_view path, const Body* body,
                     Json* result) {
  std::optional<std::string> payload;
  if (body) {
    // Serialized once, before the loop; a dump failure, such as invalid UTF-8 in a string, ends
    // the request before anything is sent.
    try {
      payload = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
  }
  for (const auto& base : endpoints_.apiBases()) {
    // Per base, the normal client goes first and the direct one second: with bases A and B the
    // order is A normal, A direct, B normal, B direct. A null direct client is skipped.
    for (HttpClient* client : {client_.get(), direct_.get()}) {
      if (!client) continue;
      HttpRequest req;
      req.method = std::string(method);
      req.url = base + std::string(path);
      if (Error err = checkURL(req.url))
        return err;  // no base can fix a request that cannot be made
      req.body = payload;
      req.headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent_}};
      if (std::string token = token_ ? token_() : std::string(); !token.empty()) {
        req.headers.emplace_back("Authorization", "Bearer " + token);
      }
      auto resp = client->send(req);
      // Only transport failures move on to the next client or base, and each one is logged first.
      if (!resp.ok()) {
        emitLog(log_, vx::sprintf("api %s %s (direct %v): %v", base, path, client == direct_.get(),
                                  resp.error()));
        continue;
      }
      // An answer of any status settles the request: the service is there.
      endpoints_.markGoodBase(base);
      return readResponse(*resp, result);
    }
  }
  return errNoServer();
}

Error API::readResponse(const HttpResponse& resp, Json* result) {
  // Every non-2xx answer becomes an APIError. The body is parsed without exceptions, so a non-JSON
  // body leaves code and message empty and text() falls back to the status.
  if (resp.status < 200 || resp.status > 299) {
    std::string code, message;
    Json j = Json::parse(resp.body, nullptr, false);
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        (void)readField(*e, "code", code);
        (void)readField(*e, "message", message);
      }
    }
    return apiError(static_cast<int>(resp.status), std::move(code), std::move(message));
  }
  // A null result skips parsing. A successful empty body is therefore fine here, but it fails to
  // parse when a result is wanted.
  if (!result) return {};
  try {
    *result = Json::parse(resp.body);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return {};
}

namespace {

// Decodes one member of a successful answer's object.
template <class T>
Error member(const Json& answer, const char* key, T& out) {
  // Reached only after a 2xx answer; a non-object answer, such as an array, gives a decoder-style
  // type error.
  if (!answer.is_object()) {
    return Error(
        vx::sprintf("json: cannot unmarshal %s into answer of type object", answer.type_name()));
  }
  return readField(answer, key, out);
}

}  // namespace

Result<std::string> API::RequestCode(const std::string& email) {
  Body body = {{"email", email}};
  Json answer;
  if (Error err = doRequest("POST", "/api/v1/auth/email/request", &body, &answer)) return err;
  std::string id;
  if (Error err = member(answer, "challengeId", id)) return err;
  return id;
}

Result<std::string> API::VerifyCode(const std::string& challengeId, const std::string& code) {
  Body body = {{"challengeId", challengeId}, {"code", code}};
  Json answer;
  if (Error err = doRequest("POST", "/api/v1/auth/email/verify", &body, &answer)) return err;
  std::string token;
  if (Error err = member(answer, "sessionToken", token)) return err;
  // An empty token is reported as a rejected code.
  if (token.empty()) return Error("Код не подошёл");
  return token;
}

Error API::Logout() {
  // An empty JSON object is sent, so the request still carries a body.
  Body body = Body::object();
  return doRequest("POST", "/api/v1/auth/logout", &body, nullptr);
}

Result<service::Me> API::Me() {
  Json answer;
  if (Error err = doRequest("GET", "/api/v1/me", nullptr, &answer)) return err;
  service::Me me;
  if (Error err = member(answer, "user", me)) return err;
  return me;
}

Result<std::vector<Server>> API::Servers() {
  Json answer;
  if (Error err = doRequest("GET", "/api/v1/servers", nullptr, &answer)) return err;
  std::vector<Server> servers;
  if (Error err = member(answer, "servers", servers)) return err;
  return servers;
}

Result<Assignment> API::CreateSession(const std::string& serverId, const std::string& deviceId,
                                      const std::string& deviceName,
                                      const std::string& clientPublicKey) {
  // Apart from the four arguments, every field is fixed.
  Body body = Body::object();
  body["serverId"] = serverId;
  body["deviceId"] = deviceId;
  body["deviceName"] = deviceName;
  body["clientPublicKey"] = clientPublicKey;
  body["platform"] = "windows";
  body["requestedMode"] = "premium";
  body["protocolMode"] = "wg-obfs";
  body["fallbackPolicy"] = "deny";
  body["clientCapabilities"] = Body::array({"wg-obfs"});
  body["allowStagingProtocol"] = true;
  body["takeover"] = true;
  Json answer;
  if (Error err = doRequest("POST", "/api/v1/vpn/sessions", &body, &answer)) return err;
  Assignment a;
  // The whole answer decodes into the Assignment, not just one member of it.
  if (Error err = decode(answer, a)) return err;
  return a;
}

Result<std::string> API::Heartbeat(const std::string& sessionId, uint64_t rx, uint64_t tx,
                                   bool ready) {
  Body body = Body::object();
  body["rxBytes"] = rx;
  body["txBytes"] = tx;
  body["tunnelReady"] = ready;
  Json answer;
  if (Error err =
          doRequest("POST", "/api/v1/vpn/sessions/" + sessionId + "/heartbeat", &body, &answer)) {
    return err;
  }
  std::string state;
  if (Error err = member(answer, "state", state)) return err;
  return state;
}

Error API::StopSession(const std::string& sessionId) {
  Body body = {{"reason", "client_stop"}};
  return doRequest("POST", "/api/v1/vpn/sessions/" + sessionId + "/stop", &body, nullptr);
}

std::unique_ptr<API> NewAPI(Endpoints& endpoints, TokenSource token, DirectRouteSource direct,
                            APIOptions options) {
  return std::make_unique<API>(endpoints, std::move(token), std::move(direct), std::move(options));
}

}  // namespace vx::service
