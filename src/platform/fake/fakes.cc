/*
 * Seals by putting the owner's name and a '|' in front of the plain bytes: owner "me" and plain
 * "ab" give "me|ab".
 */
#include "platform/fake/fakes.h"

namespace vx::platform {

Result<Bytes> FakeSecrets::protect(std::span<const unsigned char> plain) {
  if (failProtect) return Error("protect failed");
  Bytes out(owner_.begin(), owner_.end());
  out.push_back('|');
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Result<Bytes> FakeSecrets::unprotect(std::span<const unsigned char> sealed) {
  const std::string prefix = owner_ + "|";
  // Opening checks for that exact prefix and strips it, so a blob sealed for another owner fails
  // to open.
  if (sealed.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), sealed.begin()))
    return Error("The parameter is incorrect.");
  return Bytes(sealed.begin() + static_cast<long>(prefix.size()), sealed.end());
}

}  // namespace vx::platform
