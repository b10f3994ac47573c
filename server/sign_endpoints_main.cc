// velarix-sign-endpoints KEY.pem CONTENT.json [OUT.json]
// Makes a signed endpoint list from its content and the list-signing private key. The content
// file's text is signed as is, without its trailing line feeds. Prints the public key on stderr.

#include <cstdio>
#include <iostream>

#include "base/atomic_file.h"
#include "sign_endpoints.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: velarix-sign-endpoints KEY.pem CONTENT.json [OUT.json]\n";
    return 2;
  }
  auto key = vx::readFile(argv[1]);
  auto content = vx::readFile(argv[2]);
  if (!key.ok() || !content.ok()) {
    std::cerr << (key.ok() ? content.error() : key.error()).text() << "\n";
    return 1;
  }
  std::string text = *content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto list = vx::server::signEndpoints(text, *key);
  if (!list.ok()) {
    std::cerr << list.error().text() << "\n";
    return 1;
  }
  if (auto pub = vx::server::publicKeyOf(*key); pub.ok())
    std::cerr << "public key " << *pub << "\n";
  if (argc == 4) {
    if (vx::Error err = vx::writeFileAtomic(argv[3], *list + "\n")) {
      std::cerr << err.text() << "\n";
      return 1;
    }
  } else {
    std::cout << *list << "\n";
  }
  return 0;
}
