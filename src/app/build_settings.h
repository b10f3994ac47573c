#pragma once
// Everything about the service that is fixed when the program is built: where the service lives,
// the signed list of its bases with the key that signs it, the download site, and the fallback
// transport's settings. These values point at the demo service (".example" names, documentation
// addresses); an operator building for production replaces build_settings.cc and nothing else.

#include <string_view>

namespace vx {

struct BuildSettings {
  // The service's primary API base: always tried, last, even when a newer list drops it.
  std::string_view primaryBase;
  // The built-in endpoint list file ({"data": ..., "sig": ...}) and the Ed25519 public key
  // (standard Base64, 32 bytes) that every endpoint list must be signed with.
  std::string_view builtinEndpoints;
  std::string_view endpointsPublicKey;
  // Where installers, the release file and the bypass list are downloaded from (no trailing "/").
  std::string_view downloadSite;
  // The web site's root, for links the user opens in a browser.
  std::string_view webRoot;
  // Fallback transport: the VLESS user id and the REALITY public key. Empty until the service
  // hands them out; while either is empty the fallback transport is never offered.
  std::string_view fallbackVlessId;
  std::string_view fallbackRealityPublicKey;

  // Both fallback settings are present.
  constexpr bool fallbackReady() const {
    return !fallbackVlessId.empty() && !fallbackRealityPublicKey.empty();
  }
};

const BuildSettings& buildSettings();

}  // namespace vx
