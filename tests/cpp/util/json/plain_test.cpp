#include "util/json/plain.h"

#include <gtest/gtest.h>

#include <string>

namespace quvelon::json {
namespace {

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
bool unescaped_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// Every byte value at every place of texts long enough to cross the wide and
// the word-sized steps and their byte-wise tail: the first stop is exact.
TEST(JsonPlain, StopsAtTheFirstNonPlainByteWhateverItsPlace) {
  struct Scan {
    const char* (*skip)(const char*, const char*);
    bool (*passes)(unsigned char);
  };
  for (const Scan scan : {Scan{skip_plain, plain_byte}, Scan{skip_unescaped, unescaped_byte}}) {
    for (size_t len = 0; len <= 40; ++len) {
      const std::string clean(len, 'a');
      ASSERT_EQ(scan.skip(clean.data(), clean.data() + len), clean.data() + len) << len;
      for (size_t pos = 0; pos < len; ++pos) {
        for (int b = 0; b < 256; ++b) {
          std::string text = clean;
          text[pos] = static_cast<char>(b);
          if (pos + 1 < len) text[pos + 1] = '"';  // a later stop never wins
          const char* stop = scan.skip(text.data(), text.data() + len);
          const size_t want = scan.passes(static_cast<unsigned char>(b)) ? (pos + 1 < len ? pos + 1 : len) : pos;
          ASSERT_EQ(static_cast<size_t>(stop - text.data()), want) << len << " " << pos << " " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quvelon::json
