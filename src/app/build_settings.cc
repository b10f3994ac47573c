/*
 * Holds this build's fixed service settings in one constexpr record, returned by reference. The
 * built-in endpoint list is stored verbatim as signed JSON text, so its "data" string stays byte
 * for byte what the signature covers.
 */
#include "app/build_settings.h"

namespace vx {
namespace {

// Signed with the demo key data/keys/endpoints-signing.TEST-KEY.pem by velarix-sign-endpoints
// from data/endpoints/content.json; the same text is data/endpoints/endpoints.json.
constexpr std::string_view kBuiltinEndpoints =
    R"LIST({"data":"{\"seq\":1797403680,\"validUntil\":\"2027-02-14T06:48:00Z\",\"api\":[{\"base\":\"https://api.velarix.example/client\",\"ips\":[\"192.0.2.10\",\"192.0.2.11\"]},{\"base\":\"https://api.velarix-mirror.example/client\",\"ips\":[\"198.51.100.10\"]}],\"lists\":[\"https://api.velarix.example/client/endpoints.json\",\"https://api.velarix-mirror.example/client/endpoints.json\",\"https://raw.files.example/velarix/endpoints.json\"]}","sig":"SyU6SrB4VQUDPHay4Hy1fKdzJLEbxhNguSVHmO4oUSOp3gkPpIfQi/83ROBGnU2C4CDjRyQXSLNd9IXXnt+pCQ=="})LIST";

// Both fallback fields are empty, so fallbackReady() is false and the fallback transport is never
// offered in this build.
constexpr BuildSettings kSettings{
    .primaryBase = "https://api.velarix.example/client",
    .builtinEndpoints = kBuiltinEndpoints,
    .endpointsPublicKey = "JlL3C3eArHDYv5G8NEK4P/an2h9v/5cTUjikkfMXeCk=",
    .downloadSite = "https://dl.velarix.example",
    .webRoot = "https://velarix.example/",
    .fallbackVlessId = "",
    .fallbackRealityPublicKey = "",
};

}  // namespace

// The reference is to a static constant, so every string_view in it stays valid for the whole run.
const BuildSettings& buildSettings() { return kSettings; }

}  // namespace vx
