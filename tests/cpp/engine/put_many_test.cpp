// put_many checks long batches on the worker pool ahead of the puts, which reference the
// caller's pairs and the call's own buffers: the stored texts and the first error must be
// those of the same puts made one at a time.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace quvelon {
namespace {

std::string without_stamps(const std::optional<std::string>& text) {
  static const std::regex stamps(R"("_(created|updated)_unix":[0-9]+,?)");
  return text ? std::regex_replace(*text, stamps, "") : std::string("<none>");
}

TEST(PutMany, LongBatchesStoreAsOnePutAfterAnother) {
  const std::vector<std::string> odd = {
      R"({"_collection":"u","s":"caf\u00e9 \"q\"","n":1})",
      R"({"_collection":"u","x":1e5,"y":-0.5E-3})",
      R"({"_collection":"u","t":[1,{"a":null}],"f":false})",
      R"({"_collection":"u","_created_unix":7,"_id":"x/1","_key":"kk"})",
      R"({"_collection":"u","_collection":"v","n":2})",
      R"({"n":3})",
      R"( { } )"};
  constexpr int kPairs = 20000;
  // A refusal late in the batch, and one early enough that payload room reserved for the
  // pairs after it is never reached.
  for (const int bad : {17000, 1500}) {
    std::vector<std::string> texts;
    texts.reserve(2 * kPairs);
    for (int i = 0; i < kPairs; ++i) {
      // The last keys repeat earlier ones within the batch.
      texts.push_back("u/k" + std::to_string(i >= kPairs - 50 ? i - 100 : i));
      texts.push_back(i % 97 == 0 ? odd[i / 97 % odd.size()]
                                  : R"({"_collection":"u","n":)" + std::to_string(i) + R"(,"p":")" +
                                        std::string(200, 'p') + "\"}");
    }
    texts[2 * bad + 1] = R"({"n":)";
    const std::vector<std::string_view> pairs(texts.begin(), texts.end());

    auto batch = Engine::new_empty();
    std::string batch_error;
    try {
      batch->put_many(pairs);
    } catch (const std::exception& e) {
      batch_error = e.what();
    }
    auto single = Engine::new_empty();
    std::string single_error;
    for (size_t i = 0; i < pairs.size() && single_error.empty(); i += 2) {
      try {
        single->put(pairs[i], pairs[i + 1]);
      } catch (const std::exception& e) {
        single_error = e.what();
      }
    }
    EXPECT_FALSE(batch_error.empty());
    EXPECT_EQ(batch_error, single_error);
    ASSERT_EQ(batch->node_count(), single->node_count());
    for (int i = 0; i < kPairs; ++i) {
      const std::string slug = "u/k" + std::to_string(i);
      ASSERT_EQ(without_stamps(batch->get(slug)), without_stamps(single->get(slug))) << slug;
    }
    // Payload chunks reserved for the pairs the failure left unstored are given back.
    EXPECT_EQ(batch->payload_store().end(), single->payload_store().end());
    EXPECT_EQ(batch->payload_store().memory_bytes(), single->payload_store().memory_bytes());
  }
}

}  // namespace
}  // namespace quvelon
