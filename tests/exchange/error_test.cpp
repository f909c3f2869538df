/*
 * Checks the exchange error type: the display text each kind gives through to_string and through
 * fmt, its debug form, the 1..=4148 bounds that validate_count enforces, and the size and window
 * constants published with it. Each table pairs an error or an input with the exact result
 * expected.
 */
#include "qel/exchange/error.hpp"

#include <gtest/gtest.h>

namespace qel::exchange {
namespace {

TEST(ExchangeError, DisplayTexts) {
  const std::pair<ExchangeError, std::string_view> cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay"},
      {ExchangeError::address(0x52000), "tile address 0x52000 is not encodable"},
      {ExchangeError::address(0x1000), "tile address 0x1000 is not encodable"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // fmt formatting must give the same text as to_string for every kind.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  EXPECT_EQ(ExchangeError::schedule("sender delay").debug_string(), "Schedule(\"sender delay\")");
  EXPECT_EQ(ExchangeError::tile(3).debug_string(), "Tile(3)");
}

TEST(ExchangeError, ValidateCountBounds) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {0, false}, {1, true}, {4148, true}, {4149, false}, {0xFFFFFFFFU, false}};
  for (const auto& [count, ok] : cases) {
    const auto result = validate_count(count);
    EXPECT_EQ(result.has_value(), ok) << count;
    if (!ok) {
      // A rejected count comes back as a Count error carrying the count unchanged.
      EXPECT_EQ(result.error(), ExchangeError::count(count));
    }
  }
  EXPECT_EQ(validate_count(0).error().to_string(), "exchange count 0 is outside 1..=4148");
}

TEST(ExchangeError, CheapValueWithLimits) {
  static_assert(sizeof(ExchangeError) <= 32);
  static_assert(MAX_TRANSFER_WORDS == 4148);
  static_assert(EXCHANGE_WINDOW_BASE == 0x50000);
  // The window spans 0x8000 bytes, from 0x50000 up to 0x58000.
  static_assert(EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES == 0x58000);
  EXPECT_EQ(ExchangeError::schedule("a"), ExchangeError::schedule("a"));
  EXPECT_NE(ExchangeError::schedule("a"), ExchangeError::schedule("b"));
}

}  // namespace
}  // namespace qel::exchange
