/*
 * Renders an exchange error as user text or as debug text, with one case per error kind, and
 * validates transfer word counts. The final return in each function covers only kind values
 * outside the enumeration.
 */
#include "qel/exchange/error.hpp"

namespace qel::exchange {

std::string ExchangeError::to_string() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      // "1..=" marks an inclusive range, so both 1 and MAX_TRANSFER_WORDS are accepted counts.
      return fmt::format("exchange count {} is outside 1..={}", value_, MAX_TRANSFER_WORDS);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", text_);
    case Kind::Address:
      // The user text shows an address in hex, while the debug text below prints the same value in
      // decimal.
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return "unknown exchange error";
}

std::string ExchangeError::debug_string() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule(\"{}\")", text_);
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  // A count of 0 or one above MAX_TRANSFER_WORDS yields a Count error that carries the rejected
  // count.
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

}  // namespace qel::exchange
