#include "qel/exchange/topology.hpp"

namespace qel::exchange {
namespace {

// The m731 board: 23 rows, and per column two halves of 23 physical pairs.
constexpr std::uint32_t M731_ROWS = 23;

}  // namespace

std::uint16_t m731_logical_to_physical(std::uint16_t logical) {
  // For any 16-bit input every intermediate value and the result stay below
  // 4300, so this 32-bit arithmetic matches the board's 16-bit rule exactly.
  const std::uint32_t pair = logical / 2U;
  const std::uint32_t lane = logical % 2U;
  const std::uint32_t group = pair / M731_ROWS;
  std::uint32_t position = pair % M731_ROWS;
  if (group % 2 == 1) {
    // Odd groups run down the rows, even groups up: a serpentine.
    position = M731_ROWS - 1 - position;
  }
  return static_cast<std::uint16_t>(64 * position + 4 * (group / 2) + group % 2 + 2 * lane);
}

Topology Topology::m731() {
  Topology topology;
  topology.logical_to_physical.resize(M731_TILE_COUNT);
  for (std::size_t logical = 0; logical < M731_TILE_COUNT; ++logical) {
    topology.logical_to_physical[logical] = m731_logical_to_physical(static_cast<std::uint16_t>(logical));
  }
  return topology;
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return logical_to_physical[logical];
}

}  // namespace qel::exchange
