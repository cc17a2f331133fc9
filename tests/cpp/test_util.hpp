// Small helpers shared by the C++ tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// Each byte gives two digits, high half first, so 0x0A becomes "0a".
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// The inverse of hex. It expects lower-case digits and checks nothing; "1f" becomes 1 << 4 | 15 =
// 31. An odd last character is ignored.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(value(text[i]) << 4 | value(text[i + 1])));
  return out;
}

// Sets or unsets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before apply runs, because setenv may change the storage that getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~EnvGuard() { apply(old_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }

  // Held as a plain pointer and used again by the destructor, so the name must outlive the guard;
  // a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace test
