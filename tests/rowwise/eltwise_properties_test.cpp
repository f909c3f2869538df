// The element-wise glue of a transformer layer on a growing schedule: a
// blocked F16 GEMM, its bias, the GeLU into A16 blocks, then row shards and
// their residual add. Every chain passes the shared schedule checks and
// plans equal twice; on top, the deliveries of each exchange are exactly the
// (tensor, tile) pairs that need one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/compose/fresh_tensors.hpp"
#include "qel/compose/lifetimes.hpp"
#include "qel/compose/operator_pass.hpp"
#include "qel/gemm/bias.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/gemm/row_block.hpp"
#include "qel/layout/partition.hpp"
#include "qel/layout/storage.hpp"
#include "qel/memory/search.hpp"
#include "qel/rowwise/gelu.hpp"
#include "qel/rowwise/residual_add.hpp"
#include "support/gemm_config.hpp"
#include "support/schedule_checks.hpp"

namespace qel {
namespace {

// Below the exchange window and above the interleaved region: the GEMM's own
// storage lies in the upper one, so the operators fill around it.
const std::vector<MemoryArena> ARENAS{MemoryArena::high(0x88000, 0xE8000), MemoryArena::low(0x58000, 0x80000)};
constexpr std::uint32_t SEARCH_BASE = 0x58000;
constexpr std::uint32_t SEARCH_LIMIT = 0xE8000;

struct ChainCase {
  const char* name;
  BlockedGemmConfig gemm;  // row_block_dimension 0: chosen for the shape
  std::uint16_t rows;      // the row-sharded activation
  std::uint16_t columns;
  std::size_t shards;  // dealt round robin over the tiles
  // Two of every three sources lie this many tiles after their destination
  // (0: every source colocated).
  std::uint16_t source_shift;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t row_block, std::uint16_t tiles) {
  return testing::gemm_config(rows, inner, columns, block, 64, row_block, tiles);
}

struct Chain {
  Schedule schedule;
  std::vector<BlockPlacement> output;      // the GEMM's C16 blocks
  std::size_t bias_phase{0};               // the bias's exchange phase
  std::vector<BlockPlacement> bias;        // one row per column block
  std::vector<BlockPlacement> activation;  // GeLU(output + bias), A16
  std::size_t add_phase{0};                // the add's exchange phase
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  std::vector<RowShardPlacement> sums;

  bool operator==(const Chain&) const = default;
};

// Shards of rows x columns over `count` parts, shard i on `tile_of(i)`,
// stored in the arenas around everything live from the schedule's end on.
std::vector<RowShardPlacement> add_shards(Schedule& s, const ChainCase& c, auto tile_of) {
  const std::size_t from = s.phases.size();
  TileOccupancy occupied =
      occupied_intervals_by_tile(s.allocations, s.tile_count, from, ALL_ONES, SEARCH_BASE, SEARCH_LIMIT);
  FreshTensors fresh = FreshTensors::after(s);
  std::vector<RowShardPlacement> shards;
  for (std::size_t i = 0; i < c.shards; ++i) {
    const auto [start, count] = balanced_partition(c.rows, c.shards, i);
    RowShardPlacement shard{
        tile_of(i), static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count), c.columns, fresh.take(), 0};
    const std::uint32_t bytes = storage_bytes(StorageLayout::A16, shard.rows, shard.columns);
    if (bytes != 0) {
      const auto address = allocate_from_occupied_arenas(occupied[shard.tile], bytes, ARENAS, 8);
      if (!address) {
        ADD_FAILURE() << "no room for a test shard: " << address.error().to_string();
        return shards;
      }
      shard.address = *address;
      s.allocations.push_back(home_allocation(
          shard.tensor,
          {.tile = shard.tile, .address = shard.address, .size = bytes, .live_from = from, .live_until = ALL_ONES}));
    }
    shards.push_back(shard);
  }
  return shards;
}

Result<Chain> run_chain(const ChainCase& c) {
  BlockedGemmConfig config = c.gemm;
  if (config.row_block_dimension == 0) {
    config.row_block_dimension =
        choose_gemm_row_block_for_shape(config.rows, config.inner_dimension, config.inner_block_dimension,
                                        config.columns, config.block_dimension, config.tile_count, config.data_type)
            .value_or(0);
  }
  QEL_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  Chain chain;
  chain.schedule = std::move(plan.schedule);
  chain.output = std::move(plan.output);
  Schedule& s = chain.schedule;

  chain.bias_phase = s.phases.size();
  QEL_ASSIGN_OR_RETURN(chain.bias, append_bias_f16_c16_in_arenas(s, chain.output, ARENAS));
  QEL_ASSIGN_OR_RETURN(chain.activation, append_c16_to_a16_blocks_gelu_f16_in_arenas(s, chain.output, ARENAS));
  QEL_TRY(end_tensor_lifetimes(s, chain.output));

  const std::uint16_t tiles = s.tile_count;
  const auto destination_tile = [&](std::size_t i) { return static_cast<std::uint16_t>(i % tiles); };
  const auto source_tile = [&](std::size_t i) {
    const std::uint32_t shift = i % 3 == 0 ? 0 : c.source_shift;
    return static_cast<std::uint16_t>((destination_tile(i) + shift) % tiles);
  };
  chain.destination = add_shards(s, c, destination_tile);
  chain.source = add_shards(s, c, source_tile);
  // The add finds each source by its rows, not by its position.
  std::shuffle(chain.source.begin(), chain.source.end(), std::mt19937(13));
  chain.add_phase = s.phases.size();
  QEL_ASSIGN_OR_RETURN(chain.sums, append_add_f16_row_shards_in_place(s, chain.destination, chain.source));
  return chain;
}

using Delivery = std::pair<std::size_t, std::uint16_t>;  // tensor, destination tile

std::set<Delivery> delivered(const Schedule& s, std::size_t phase) {
  std::set<Delivery> pairs;
  for (const Transfer& t : s.phases.at(phase).as_exchange()->transfers) {
    pairs.emplace(t.tensor.value, t.destination_tile);
  }
  return pairs;
}

// What the bias exchange must deliver: each bias row to every other tile of
// its column, and nothing else; and one command per block reading its row.
void check_bias(const Chain& chain) {
  std::set<Delivery> needed;
  for (const BlockPlacement& block : chain.output) {
    const BlockPlacement& row = chain.bias.at(block.block_column);
    EXPECT_EQ(row.block_column, block.block_column);
    if (row.tile != block.tile) {
      needed.emplace(row.tensor.value, block.tile);
    }
  }
  const auto& transfers = chain.schedule.phases[chain.bias_phase].as_exchange()->transfers;
  EXPECT_EQ(transfers.size(), needed.size());
  EXPECT_EQ(delivered(chain.schedule, chain.bias_phase), needed);
  const auto& commands = chain.schedule.phases[chain.bias_phase + 1].as_compute()->commands;
  ASSERT_EQ(commands.size(), chain.output.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i]->inputs,
              (std::vector<TensorId>{chain.output[i].tensor, chain.bias[chain.output[i].block_column].tensor}));
  }
}

// The GeLU leaves the activation exactly where the GEMM left its result, its
// bytes now A16.
void check_activation(const Chain& chain) {
  ASSERT_EQ(chain.activation.size(), chain.output.size());
  for (std::size_t i = 0; i < chain.output.size(); ++i) {
    BlockPlacement moved = chain.output[i];
    moved.tensor = chain.activation[i].tensor;
    moved.address = chain.activation[i].address;
    moved.layout = StorageLayout::A16;
    EXPECT_EQ(chain.activation[i], moved);
  }
}

// Each remote, non-empty source lands once on its destination's tile.
void check_add(const Chain& chain) {
  std::set<Delivery> needed;
  std::size_t work = 0;
  for (const RowShardPlacement& d : chain.destination) {
    const auto s = std::ranges::find_if(
        chain.source, [&](const RowShardPlacement& x) { return x.row_start == d.row_start && x.rows == d.rows; });
    ASSERT_NE(s, chain.source.end());
    if (d.rows == 0) {
      continue;
    }
    ++work;
    if (s->tile != d.tile) {
      needed.emplace(s->tensor.value, d.tile);
    }
  }
  EXPECT_EQ(chain.schedule.phases[chain.add_phase].as_exchange()->transfers.size(), needed.size());
  EXPECT_EQ(delivered(chain.schedule, chain.add_phase), needed);
  EXPECT_EQ(chain.schedule.phases[chain.add_phase + 1].as_compute()->commands.size(), work);
  EXPECT_EQ(chain.sums, chain.destination);
}

const ChainCase CHAIN_CASES[] = {
    {"one_tile", gemm(96, 128, 64, 64, 48, 1), 30, 64, 4, 0},
    {"four_tiles_four_blocks_per_tile", gemm(96, 128, 128, 32, 24, 4), 50, 128, 9, 1},
    {"four_tiles_uneven_rows", gemm(100, 64, 128, 64, 16, 4), 37, 96, 11, 3},
    {"64_tiles_fewer_blocks_than_tiles", gemm(1000, 128, 128, 64, 64, 64), 1000, 128, 64, 5},
    {"64_tiles_many_blocks_per_tile", gemm(500, 128, 512, 64, 20, 64), 333, 256, 150, 7},
    // A feed-forward up projection of a BERT-large layer in 13-row blocks:
    // 2560 output blocks on 1472 tiles, so many tiles hold two blocks of one
    // column block. 512 one-row shards and 960 empty ones.
    {"1472_tiles_feed_forward_up_projection", gemm(512, 1024, 4096, 64, 13, 1472), 512, 1024, 1472, 1},
    // The same with the row block chosen for the shape.
    {"1472_tiles_feed_forward_chosen_row_block", gemm(512, 1024, 4096, 64, 0, 1472), 512, 1024, 1472, 1},
    {"1472_tiles_two_shards_per_tile", gemm(128, 128, 128, 64, 64, 1472), 4000, 64, 2944, 700},
};

class EltwiseChainProperties : public ::testing::TestWithParam<ChainCase> {};

TEST_P(EltwiseChainProperties, PlansDeterministicallyAndSoundly) {
  const ChainCase& c = GetParam();
  const auto plan = [&] { return run_chain(c); };
  const auto schedule_of = [](const Chain& chain) -> const Schedule& { return chain.schedule; };
  // The caller writes both sides of the add before it runs.
  const auto roles_of = [](const Chain& chain) {
    std::vector<TensorId> shards;
    for (const auto* side : {&chain.destination, &chain.source}) {
      for (const RowShardPlacement& shard : *side) {
        shards.push_back(shard.tensor);
      }
    }
    return testing::input_roles(shards);
  };
  EXPECT_TRUE(testing::plans_deterministically_and_soundly(plan, schedule_of, {.alternating = false}, roles_of));
  const auto chain = run_chain(c);
  ASSERT_TRUE(chain) << chain.error().to_string();
  check_bias(*chain);
  check_activation(*chain);
  check_add(*chain);
}

INSTANTIATE_TEST_SUITE_P(Cases, EltwiseChainProperties, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The case the one delivery per tile exists for: without it, the up
// projection's bias could not be lowered.
TEST(EltwiseChain, FeedForwardBiasSharesLandedRows) {
  const auto chain = run_chain(CHAIN_CASES[5]);
  ASSERT_TRUE(chain) << chain.error().to_string();
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;  // column block, tile
  std::size_t shared = 0;
  for (const BlockPlacement& block : chain->output) {
    if (chain->bias[block.block_column].tile != block.tile && !seen.emplace(block.block_column, block.tile).second) {
      ++shared;
    }
  }
  EXPECT_EQ(shared, 1024U);
}

}  // namespace
}  // namespace qel
