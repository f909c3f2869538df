// The m731 board topology, built once per test binary.
#pragma once

#include "qel/exchange/topology.hpp"

namespace qel::testing {

inline const exchange::Topology& m731_board() {
  static const exchange::Topology topology = exchange::Topology::m731();
  return topology;
}

}  // namespace qel::testing
