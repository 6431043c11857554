#include "coordination/nats_key.h"

namespace orvel::coordination {
namespace {

constexpr char kEscape = '=';
constexpr char kHex[] = "0123456789ABCDEF";

bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EncodeNATSPrefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 8);
  for (char c : prefix) {
    if (c == '/') {
      out.push_back('.');
    } else if (Plain(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back(kEscape);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

base::Result<std::string> EncodeNATSKey(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/' ||
      key.find("//") != std::string_view::npos) {
    return base::Error("coordination: invalid key: empty segment");
  }
  return EncodeNATSPrefix(key);
}

std::string DecodeNATSKey(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const char c = stored[i];
    if (c == '.') {
      out.push_back('/');
      continue;
    }
    if (c == kEscape && i + 2 < stored.size() && HexValue(stored[i + 1]) >= 0 &&
        HexValue(stored[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(stored[i + 1]) * 16 + HexValue(stored[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace orvel::coordination
