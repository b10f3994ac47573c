#include "engine/wire/signature_chain.h"

#include <cctype>

#include "base/format.h"
#include "engine/wire/signature_obfs.h"

namespace vx::engine {

ObfChain::ObfChain(std::string spec, std::vector<std::unique_ptr<Obf>> obfs)
    : spec_(std::move(spec)), obfs_(std::move(obfs)) {}

size_t ObfChain::obfuscatedLen(size_t inputLen) const {
  size_t n = 0;
  for (const auto& o : obfs_) n += o->obfuscatedLen(inputLen);
  return n;
}

Error ObfChain::obfuscate(std::span<uint8_t> out, std::span<const uint8_t> input, ObfEnv& env) const {
  size_t at = 0;
  for (const auto& o : obfs_) {
    size_t n = o->obfuscatedLen(input.size());
    if (Error err = o->obfuscate(out.subspan(at, n), input, env)) return err;
    at += n;
  }
  return Error();
}

Result<Bytes> ObfChain::datagram(ObfEnv& env) const {
  // Signature datagrams take no input, so every length is computed for an empty input.
  Bytes out(obfuscatedLen(0));
  if (Error err = obfuscate(out, {}, env)) return err;
  return out;
}

namespace {

std::vector<std::string_view> splitWhitespace(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    // Runs of whitespace produce no empty words.
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

Result<std::shared_ptr<const ObfChain>> newObfChain(std::string_view text) {
  std::vector<std::unique_ptr<Obf>> obfs;
  std::string errors;
  auto record = [&errors](const std::string& e) {
    if (!errors.empty()) errors += "\n";
    errors += e;
  };
  size_t pos = 0;
  while (true) {
    // Text outside `<...>` is ignored; only the tags count.
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open + 1);
    // An unclosed tag fails at once, and the errors recorded so far are discarded.
    if (close == std::string_view::npos) return Error("missing enclosing >");
    auto words = splitWhitespace(text.substr(open + 1, close - open - 1));
    pos = close + 1;
    // Other problems are collected one per line, so a single call reports every bad tag.
    if (words.empty()) {
      record("empty tag");
      continue;
    }
    std::string name(words[0]);
    if (!isObfTag(name)) {
      record(sprintf("unknown tag <%s>", name));
      continue;
    }
    // Only the first word after the tag name is passed on; any further words are ignored.
    auto built = buildObf(name, words.size() > 1 ? words[1] : std::string_view());
    if (!built.ok()) {
      record(sprintf("failed to build <%s>: %v", name, built.error()));
      continue;
    }
    obfs.push_back(std::move(*built));
  }
  if (!errors.empty()) return Error(errors);
  // Text with no valid tags yields success with a null chain, which signatureDatagrams skips as an
  // empty slot.
  if (obfs.empty()) return std::shared_ptr<const ObfChain>();
  return std::shared_ptr<const ObfChain>(std::make_shared<ObfChain>(std::string(text), std::move(obfs)));
}

}  // namespace vx::engine
