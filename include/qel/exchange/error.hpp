// ExchangeError, the exchange library's limits, and the bound on one
// exchange's length.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::exchange {

// The longest single exchange, in 32-bit words (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
// The same bound in bytes: the largest piece any planner moves in one transfer.
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = MAX_TRANSFER_WORDS * 4;
// First byte of every tile's receive window, the only memory an exchange can
// deliver into.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
// Size of the receive window, which is therefore [0x50000, 0x58000).
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;
// First byte past the receive window.
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;

// The error value of every fallible operation of the exchange library. A small
// value type: the Schedule text is always a string literal.
class ExchangeError {
 public:
  enum class Kind : std::uint8_t {
    Tile,           // a logical tile is not in the topology
    DuplicateTile,  // point-to-point endpoints are the same tile
    Count,          // an exchange length is outside 1..=4148 words
    ReceiverSet,    // a multicast receiver list is unusable
    Schedule,       // an exchange cannot be encoded; text names the step
    Address,        // a tile address cannot be encoded
    HostPacket,     // a host exchange address or length cannot be encoded
  };

  static constexpr ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
  static constexpr ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static constexpr ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static constexpr ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  // `text` must be a string literal: the error never owns text.
  static constexpr ExchangeError schedule(std::string_view text) { return {Kind::Schedule, 0, text}; }
  static constexpr ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
  static constexpr ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The payload of Tile, Count and Address (0 for the other kinds).
  [[nodiscard]] constexpr std::uint32_t value() const { return value_; }
  // The text of Schedule (empty for the other kinds).
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

  // The display text, for example "logical tile 1472 is out of range".
  [[nodiscard]] std::string to_string() const;
  // The debug form: the variant and its payload, for example Tile(1472).
  [[nodiscard]] std::string debug_string() const;

  constexpr bool operator==(const ExchangeError&) const = default;

 private:
  constexpr ExchangeError(Kind kind, std::uint32_t value, std::string_view text)
      : kind_(kind), value_(value), text_(text) {}

  Kind kind_;
  std::uint32_t value_;
  std::string_view text_;
};

template <typename T>
using ExchangeResult = std::expected<T, ExchangeError>;

// Succeeds when 1 <= count <= MAX_TRANSFER_WORDS; counts are in words.
[[nodiscard]] ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace qel::exchange

// "{}" gives the display text.
template <>
struct fmt::formatter<qel::exchange::ExchangeError> : fmt::formatter<std::string_view> {
  auto format(const qel::exchange::ExchangeError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
