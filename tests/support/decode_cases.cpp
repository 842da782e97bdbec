/*
 * Decodes each YAML text into a fresh Config, so no case sees another's values, then compares the
 * exact error text or runs the case's check.
 */
#include "decode_cases.h"

#include <gtest/gtest.h>

#include "config/expand.h"

namespace feed::test {

void expectDecodeCases(std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    Config cfg;
    Status st = decode(c.yaml, cfg);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st.ok()) << c.yaml << " -> " << st.error().text;
      EXPECT_TRUE(c.check(cfg)) << c.yaml;
    } else {
      ASSERT_FALSE(st.ok()) << c.yaml;
      EXPECT_EQ(st.error().text, c.wantError) << c.yaml;
    }
  }
}

}  // namespace feed::test
