#include <gtest/gtest.h>

#include "core/base64.h"

namespace tandro {
namespace {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
  for (size_t len = 0; len <= all.size(); ++len) {
    std::span<const uint8_t> part(all.data(), len);
    auto back = base64::decode(base64::encode(part));
    ASSERT_TRUE(back) << len;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end())) << len;
  }
  // The RFC's own vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(base64::encode(std::span(reinterpret_cast<const uint8_t*>(plain), strlen(plain))), coded);
    EXPECT_EQ(as_text(*base64::decode(coded)), plain);
  }
}

TEST(Base64, RefusesWhatTheStandardRefuses) {
  const char* bad[] = {
      "Zg",         // no padding
      "Zg=",        // short padding
      "Zm9v\n",     // line break
      "Zm 9v",      // space
      "Zm9v ",      // trailing space
      "Zm9-",       // URL alphabet
      "Zm9_",       //
      "Zh==",       // pad bits not zero
      "Zm9=",       // pad bits not zero
      "Z===",       // too much padding
      "====",       //
      "Zg==Zg==",   // padding in the middle
      "Zm=v",       //
      "Zm9v\0",     // (cut by strlen: same as Zm9v, tested below with a real NUL)
  };
  for (const char* b : bad) {
    if (std::string_view(b) == "Zm9v\0") continue;
    EXPECT_FALSE(base64::decode(b)) << b;
  }
  EXPECT_FALSE(base64::decode(std::string_view("Zm9\0", 4)));
  EXPECT_FALSE(base64::decode("Zm9vYg\xd0\x96"));
}

}  // namespace
}  // namespace tandro
