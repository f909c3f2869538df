// Appending child schedules, and composing a sequence of planned GEMMs into
// one growing schedule.
#include "qel/compose/composition.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qel/compose/lifetimes.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/append.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/memory/live_occupancy.hpp"
#include "qel/memory/policy.hpp"
#include "qel/memory/search.hpp"
#include "qel/support/debug_format.hpp"
#include "support/board.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using qel::testing::FailsWithGraph;

Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                      std::size_t live_from, std::size_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

// Builds a command on one tile whose only input is its own output tensor. The specialization
// values are fixed, and these tests never look at them.
KernelCommandHandle command(std::uint16_t tile, std::size_t output) {
  return make_command(KernelCommand{tile, TensorId{output}, {TensorId{output}}, {}, {"copy_u64", {}, 6, "r", 8}, {}});
}

// A parent of `phases` phases (exchange, compute, ...) with one allocation.
Schedule parent_with_phases(std::size_t phases, std::uint16_t tile_count = 4) {
  // Even-numbered phases are exchanges and odd-numbered phases are computes, each with an op id
  // equal to its phase index. The single block, tensor 100, is live [0, ALL_ONES).
  Schedule parent;
  parent.tile_count = tile_count;
  for (std::size_t p = 0; p < phases; ++p) {
    parent.phases.push_back(p % 2 == 0 ? Phase::exchange({}) : Phase::compute(OpId{p}, {command(0, 100)}));
  }
  parent.allocations.push_back(allocation(100, 0, 0x1000, 64, 0, ALL_ONES));
  parent.peak_sram = {{0, 0x2000}, {1, 0x3000}};
  return parent;
}

// With 5 parent phases, the child's phase numbers and op ids move up by 5. A lifetime of [0,
// ALL_ONES) is left unchanged, an end of ALL_ONES stays ALL_ONES, and staging phases move along
// with the lifetimes.
TEST(AppendChildSchedule, ShiftsLifetimesStagingPhasesAndOpsBehindTheParent) {
  Schedule parent = parent_with_phases(5);
  Schedule child;
  child.tile_count = 4;
  child.layouts = {Layout{TensorId{0}, {0}, Sharding::Rows, 16}};
  child.phases = {Phase::exchange({Transfer{1, 0, TensorId{3}, 64, std::nullopt}}),
                  Phase::compute(OpId{1}, {command(0, 0)}), Phase::compute(OpId{2}, {command(1, 2)})};
  child.allocations = {
      allocation(0, 0, 0x2000, 64, 0, ALL_ONES),
      allocation(1, 0, 0x2040, 64, 0, 3),
      allocation(2, 1, 0x2000, 64, 2, ALL_ONES),
      allocation(3, 0, 0x50000, 64, 1, 4, AllocationKind::exchange_staging(1)),
      allocation(4, 2, 0x2000, 64, 0, 0),
  };
  child.peak_sram = {{1, 0x2800}, {2, 0x100}, {0, 0x4000}};

  // peak_sram is merged tile by tile using the larger value. For tile 0 that is max(0x2000,
  // 0x4000) = 0x4000, and for tile 1 it is max(0x3000, 0x2800) = 0x3000.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());

  const std::vector<Allocation> expected = {
      allocation(100, 0, 0x1000, 64, 0, ALL_ONES),
      allocation(0, 0, 0x2000, 64, 0, ALL_ONES),  // resident stays resident
      allocation(1, 0, 0x2040, 64, 5, 8),
      allocation(2, 1, 0x2000, 64, 7, ALL_ONES),
      allocation(3, 0, 0x50000, 64, 6, 9, AllocationKind::exchange_staging(6)),
      allocation(4, 2, 0x2000, 64, 5, 5),  // an empty lifetime stays empty
  };
  EXPECT_EQ(parent.allocations, expected);
  ASSERT_EQ(parent.phases.size(), 8U);
  EXPECT_EQ(parent.phases[5].as_exchange()->transfers.size(), 1U);
  EXPECT_EQ(parent.phases[6].as_compute()->op, OpId{6});
  EXPECT_EQ(parent.phases[7].as_compute()->op, OpId{7});
  EXPECT_EQ(parent.phases[1].as_compute()->op, OpId{1});  // the parent's own phases are untouched
  const std::map<std::uint16_t, std::uint32_t> peak = {{0, 0x4000}, {1, 0x3000}, {2, 0x100}};
  EXPECT_EQ(parent.peak_sram, peak);
  // The child's layout is not carried over to the parent.
  EXPECT_TRUE(parent.layouts.empty());

  // The child's contents are moved out, but its tile count is kept.
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.layouts.empty());
  EXPECT_TRUE(child.peak_sram.empty());
  EXPECT_EQ(child.tile_count, 4);
}

TEST(AppendChildSchedule, OntoAnEmptyParentKeepsEveryValue) {
  Schedule parent;
  parent.tile_count = 2;
  Schedule child;
  child.tile_count = 2;
  child.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {command(1, 0)})};
  child.allocations = {allocation(0, 1, 0x100, 32, 0, 2),
                       allocation(0, 1, 0x200, 32, 0, 1, AllocationKind::exchange_staging(0))};
  // The copy is taken before the append, because the append empties the child.
  const Schedule original = child;
  // With 0 parent phases the shift is zero, so every value, including staging phases, arrives
  // unchanged.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.phases, original.phases);
  EXPECT_EQ(parent.allocations, original.allocations);
}

TEST(AppendChildSchedule, RejectsFailuresWithoutChangingEitherSchedule) {
  constexpr std::size_t MAX = ALL_ONES;
  struct Case {
    const char* why;
    std::uint16_t child_tiles;
    std::vector<Allocation> allocations;
    std::size_t child_op;
    const char* message;
  };
  // The parent has 5 phases. MAX-3 + 5 and MAX-2 + 5 pass the maximum. MAX-5 + 5 lands exactly on
  // ALL_ONES, which would turn a lifetime that ends into one that never ends. Op MAX-4 + 5 passes
  // the maximum.
  const Case cases[] = {
      {"4 and 8 tiles", 8, {}, 1, "composed schedules have different tile counts"},
      {"live_from past the word", 4, {allocation(0, 0, 0, 8, MAX - 3, MAX)}, 1, "allocation phase overflow"},
      {"live_until past the word", 4, {allocation(0, 0, 0, 8, 0, MAX - 2)}, 1, "allocation phase overflow"},
      {"finite live_until shifted onto all ones",
       4,
       {allocation(0, 0, 0, 8, 0, MAX - 5)},
       1,
       "allocation phase overflow"},
      {"staging phase past the word",
       4,
       {allocation(0, 0, 0, 8, 0, 1, AllocationKind::exchange_staging(MAX - 1))},
       1,
       "staging phase overflow"},
      {"op past the word", 4, {allocation(0, 0, 0, 8, 0, ALL_ONES)}, MAX - 4, "operation ID overflow"},
      // The first failing allocation decides, before any later phase.
      {"allocations before ops", 4, {allocation(0, 0, 0, 8, 0, MAX - 1)}, MAX, "allocation phase overflow"},
  };
  for (const Case& c : cases) {
    Schedule parent = parent_with_phases(5);
    Schedule child;
    child.tile_count = c.child_tiles;
    child.phases = {Phase::exchange({}), Phase::compute(OpId{c.child_op}, {command(0, 0)})};
    child.allocations = c.allocations;
    // The fine allocation first: it must not be shifted when a later one fails.
    child.allocations.insert(child.allocations.begin(), allocation(9, 1, 0x100, 8, 2, 4));
    // A peak on tile 3 would show up in the parent's peak_sram if even part of the append were
    // applied.
    child.peak_sram = {{3, 99}};
    const Schedule parent_before = parent;
    const Schedule child_before = child;
    EXPECT_TRUE(FailsWithGraph(append_child_schedule(parent, child), c.message)) << c.why;
    // Both schedules must be unchanged after a failure, so the append either applies completely or
    // not at all.
    EXPECT_EQ(parent, parent_before) << c.why;
    EXPECT_EQ(child, child_before) << c.why;
  }
}

TEST(AppendChildSchedule, KeepsThePolicyCacheIncremental) {
  // The parent keeps its identity and only grows at the end, so a cache built
  // before the append folds in just the child's allocations.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x3000);
  Schedule parent = parent_with_phases(3);
  (void)policy.occupied_all(parent, 0x1000, 0x3000);
  Schedule child;
  child.tile_count = 4;
  child.allocations = {allocation(0, 1, 0x2000, 0x100, 0, 1), allocation(1, 0, 0x1040, 0x40, 1, ALL_ONES)};
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());

  const TileOccupancy cached = policy.occupied_all(parent, 0x1000, 0x3000);
  // The cached snapshot now covers 3 allocations, the parent's 1 and the child's 2.
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->allocation_count, 3U);
  const TileOccupancy fresh = MemoryPolicy::contiguous(0x1000, 0x3000).occupied_all(parent, 0x1000, 0x3000);
  EXPECT_EQ(cached, fresh);
  // On tile 0, the parent's block from 0x1000 to 0x1040 and the child's block from 0x1040 to
  // 0x1080 join into a single interval.
  EXPECT_EQ(cached[0], (OccupiedIntervals{{0x1000, 0x1080}}));
}

// --- Composing planned GEMMs ------------------------------------------------

// 1 + the largest tensor number among the allocations (1 when there is none).
std::size_t fresh_tensor_base(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& a : schedule.allocations) {
    largest = std::max(largest, a.tensor.value);
  }
  return largest + 1;
}

// Whether two byte ranges on one tile share a byte.
bool bytes_overlap(const Allocation& a, const BlockPlacement& block, std::uint32_t size) {
  // Zero-size blocks never overlap anything. The allocation's end is taken with saturation.
  return a.tile == block.tile && a.size != 0 && size != 0 && a.address < block.address + size &&
         block.address < a.end_saturated();
}

// The composed schedule lowers into tile programs on the m731 board, and
// lowering it twice gives equal programs.
void expect_lowers(const Schedule& schedule) {
  // Programs must exist and there must be one program per tile.
  const auto& board = testing::m731_board();
  const auto programs = schedule.lower_tile_programs(board);
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  EXPECT_EQ(programs->size(), schedule.tile_count);
  EXPECT_EQ(programs, schedule.lower_tile_programs(board));
}

struct ComposeCase {
  const char* name;
  std::function<MemoryPolicy()> policy;
};

BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t inner_block, std::uint16_t row_block, GemmDataType type) {
  // Every config here uses the same values for the arguments that follow row_block.
  return BlockedGemmConfig{rows, inner, columns, block, inner_block, row_block, 16, 0xA0000, 0xE8000, type, false};
}

// A short layer of GEMMs of different shapes and data types, twice over.
std::vector<BlockedGemmConfig> gemm_sequence() {
  const std::vector<BlockedGemmConfig> layer = {
      gemm(96, 128, 256, 64, 64, 24, GemmDataType::f16()),                // projection up
      gemm(96, 256, 128, 64, 64, 32, GemmDataType::f16()),                // back down, uneven shards
      gemm(100, 128, 128, 32, 64, 25, GemmDataType::f16_f8_weights(-3)),  // widened FP8 weights
      gemm(96, 128, 128, 64, 64, 48, GemmDataType::f8_f143(-4, -7)),      // native FP8
  };
  // Repeating the layer lets the second pass plan over storage that the first pass left dead.
  std::vector<BlockedGemmConfig> sequence = layer;
  sequence.insert(sequence.end(), layer.begin(), layer.end());
  return sequence;
}

// gtest prints each parameter as its case name.
void PrintTo(const ComposeCase& c, std::ostream* out) { *out << c.name; }

class ComposedGemms : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposedGemms, ReuseDeadTransientStorageAndNeverReuseForWeights) {
  const MemoryPolicy policy = GetParam().policy();
  Schedule parent;
  parent.tile_count = 16;
  // These are the previous GEMM's output blocks. They are ended one iteration later, after the
  // next GEMM has been appended.
  std::vector<BlockPlacement> previous_output;
  std::size_t transient_blocks_over_dead_storage = 0;

  for (const BlockedGemmConfig& config : gemm_sequence()) {
    SCOPED_TRACE(debug::to_string(config));
    auto planned = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
    BlockedGemmPlan plan = std::move(*planned);

    // The cache never changes an answer: a fresh policy plans the same.
    const MemoryPolicy fresh{policy.resident, policy.transient, policy.resident_tile_assignment, {}};
    const auto again = plan_appended_blocked_gemm_with_memory_policy(parent, config, fresh);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, plan);
    // The relocated plan is still sound on its own.
    EXPECT_TRUE(plan.schedule.validate_allocations().has_value());

    // The plan's tensor numbers are moved above every number the parent uses, so the appended
    // tensors cannot collide with existing ones.
    ASSERT_TRUE(remap_gemm_tensors(plan, fresh_tensor_base(parent)).has_value());
    prepare_appended_gemm_lifetimes(plan);
    // Phase count and allocations are saved before the append, so blocks can be compared against
    // what the parent held until now.
    const std::size_t parent_phases = parent.phases.size();
    const std::vector<Allocation> earlier = parent.allocations;
    ASSERT_TRUE(append_child_schedule(parent, plan.schedule).has_value());

    // Weights never share a byte with anything the parent ever held; left and
    // output blocks never with what is still live, and some of them do take
    // storage that died before the append.
    for (const BlockPlacement& block : plan.right) {
      // Weight blocks take the weight element width of the config's data type.
      const std::uint32_t size = std::uint32_t{block.rows} * block.columns * config.data_type.weight_element_bytes();
      for (const Allocation& a : earlier) {
        // A lifetime ending at 0, or starting at ALL_ONES, covers no phase at all, so such a block
        // never held data.
        const bool ever_held = a.live_until != 0 && a.live_from != ALL_ONES;
        EXPECT_FALSE(ever_held && bytes_overlap(a, block, size))
            << "weight block " << block.tensor.value << " reuses " << debug::to_string(a);
      }
    }
    for (const auto* blocks : {&plan.left, &plan.output}) {
      for (const BlockPlacement& block : *blocks) {
        // Left and output blocks are always sized at 2 bytes per element here.
        const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
        bool over_dead = false;
        for (const Allocation& a : earlier) {
          // Exchange landing buffers are not compared.
          if (!bytes_overlap(a, block, size) || a.kind.is_exchange_staging()) {
            continue;
          }
          // Any parent block that shares bytes with a new block must have died by the end of the
          // parent's phases.
          EXPECT_LE(a.live_until, parent_phases)
              << "block " << block.tensor.value << " covers live " << debug::to_string(a);
          // A block only counts as reused storage when the parent block it overlaps once covered a
          // phase.
          over_dead = over_dead || a.live_from < a.live_until;
        }
        transient_blocks_over_dead_storage += over_dead ? 1 : 0;
      }
    }

    const auto valid = parent.validate_allocations();
    ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
    expect_lowers(parent);

    // The previous GEMM's results are consumed now; their storage dies here.
    ASSERT_TRUE(end_tensor_lifetimes(parent, previous_output).has_value());
    previous_output = plan.output;
  }
  // At least one left or output block over the whole sequence must have landed on dead storage.
  EXPECT_GT(transient_blocks_over_dead_storage, 0U);
  ASSERT_TRUE(end_tensor_lifetimes(parent, previous_output).has_value());
  EXPECT_TRUE(parent.validate_allocations().has_value());
  expect_lowers(parent);

  // The whole sequence went through one cache, which ends up current.
  const auto cached = policy.allocation_occupancy.snapshot();
  ASSERT_TRUE(cached.has_value());
  // The cache snapshot must belong to the parent as it stands after the last edit.
  EXPECT_EQ(cached->schedule, parent.identity.value());
}

// The four policies differ in which regions each kind fills first and in how resident blocks are
// assigned to tiles.
INSTANTIATE_TEST_SUITE_P(
    Policies, ComposedGemms,
    ::testing::Values(ComposeCase{"contiguous", [] { return MemoryPolicy::contiguous(0x88000, 0xE8000); }},
                      ComposeCase{"qel21_regions",
                                  [] {
                                    return *MemoryPolicy::qel21(
                                        0x58000, 0xE8000,
                                        {Qel21MemoryRegion::OrdinaryHigh, Qel21MemoryRegion::OrdinaryLow},
                                        {Qel21MemoryRegion::OrdinaryLow, Qel21MemoryRegion::OrdinaryHigh});
                                  }},
                      // Both kinds fill the ordinary low region from its top: weights come
                      // right where dead activations were.
                      ComposeCase{"qel21_shared_low_region",
                                  [] {
                                    return *MemoryPolicy::qel21(
                                        0x58000, 0xE8000,
                                        {Qel21MemoryRegion::OrdinaryLow, Qel21MemoryRegion::OrdinaryHigh},
                                        {Qel21MemoryRegion::OrdinaryLow, Qel21MemoryRegion::OrdinaryHigh});
                                  }},
                      ComposeCase{"qel21_fixed_tiles",
                                  [] {
                                    auto policy =
                                        *MemoryPolicy::qel21(0x60000, 0xE0000, {Qel21MemoryRegion::OrdinaryHigh},
                                                             {Qel21MemoryRegion::OrdinaryLow});
                                    policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
                                    return policy;
                                  }}),
    [](const ::testing::TestParamInfo<ComposeCase>& info) { return std::string(info.param.name); });

// Lists the tensor of each block, in the order of the blocks.
std::vector<TensorId> block_tensors(const std::vector<BlockPlacement>& blocks) {
  std::vector<TensorId> tensors;
  for (const BlockPlacement& block : blocks) {
    tensors.push_back(block.tensor);
  }
  return tensors;
}

// Every lifetime edit between appends reaches the policy's cache and the
// schedule's live-occupancy index: after each one both answer as a fresh
// scan does, and every GEMM planned
// through the cache composes into a valid schedule. Results are made resident
// from their append on; some of them reuse storage of results ended before.
TEST(ComposedGemmLifetimes, EveryEditReachesThePolicyCacheAndTheLiveIndex) {
  constexpr std::uint32_t BASE = 0x88000;
  constexpr std::uint32_t LIMIT = 0xE8000;
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  // After each edit, the shared policy's cache must give the same answer as a fresh policy.
  const auto expect_cache_current = [&](const Schedule& schedule, const std::string& after) {
    const MemoryPolicy fresh{policy.resident, policy.transient, policy.resident_tile_assignment, {}};
    EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), fresh.occupied_all(schedule, BASE, LIMIT)) << after;
    // The schedule's live-occupancy index, shared by every operator, too.
    for (const std::size_t from : {std::size_t{0}, schedule.phases.size(), schedule.phases.size() + 1}) {
      EXPECT_EQ(occupied_from_phase(schedule, from, BASE, LIMIT),
                occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, from, ALL_ONES, BASE, LIMIT))
          << after << ", from phase " << from;
    }
  };
  const auto expect_valid = [](const Schedule& schedule, const std::string& after) {
    const auto valid = schedule.validate_allocations();
    EXPECT_TRUE(valid.has_value()) << after << ": " << valid.error().to_string();
  };

  // Two inputs appended before any phase, at the top of the resident arena
  // where weights go first, with lifetimes that cover no phase yet.
  Schedule parent;
  parent.tile_count = 16;
  Schedule inputs;
  inputs.tile_count = 16;
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    // Both inputs start with empty lifetimes, [0, 0) and [ALL_ONES, ALL_ONES), and become resident
    // only through make_tensors_resident.
    inputs.allocations.push_back(allocation(0, tile, LIMIT - 0x1000, 0x1000, 0, 0));
    inputs.allocations.push_back(allocation(1, tile, LIMIT - 0x2000, 0x1000, ALL_ONES, ALL_ONES));
  }
  ASSERT_TRUE(append_child_schedule(parent, inputs).has_value());
  expect_cache_current(parent, "appending the inputs");
  ASSERT_TRUE(make_tensors_resident(parent, std::vector<TensorId>{TensorId{0}, TensorId{1}}).has_value());
  expect_cache_current(parent, "making the inputs resident");

  std::vector<BlockPlacement> previous_output;
  std::size_t reused_starts = 0;
  for (const BlockedGemmConfig& config : gemm_sequence()) {
    const std::string step = debug::to_string(config);
    auto planned = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
    ASSERT_TRUE(planned.has_value()) << step << ": " << planned.error().to_string();
    BlockedGemmPlan plan = std::move(*planned);
    ASSERT_TRUE(remap_gemm_tensors(plan, fresh_tensor_base(parent)).has_value());
    prepare_appended_gemm_lifetimes(plan);
    // The index where this GEMM's allocations begin and the phase where they start are saved
    // before the append.
    const std::size_t appended_from = parent.allocations.size();
    const std::size_t appended_at = parent.phases.size();
    ASSERT_TRUE(append_child_schedule(parent, plan.schedule).has_value());
    expect_cache_current(parent, "appending " + step);
    expect_valid(parent, "appending " + step);

    ASSERT_TRUE(end_tensor_lifetimes(parent, previous_output).has_value());
    expect_cache_current(parent, "ending the results before " + step);
    // Only blocks from appended_from onward are made resident.
    ASSERT_TRUE(make_tensors_resident_since(parent, appended_from, block_tensors(plan.output)).has_value());
    expect_cache_current(parent, "making the results of " + step + " resident");
    expect_valid(parent, "making the results of " + step + " resident");
    for (std::size_t i = appended_from; i < parent.allocations.size(); ++i) {
      const Allocation& a = parent.allocations[i];
      // This counts resident home blocks of this append whose lifetime starts after the append's
      // first phase.
      if (a.kind.is_home() && a.live_until == ALL_ONES && a.live_from > appended_at) {
        ++reused_starts;
      }
    }
    previous_output = plan.output;
  }
  EXPECT_GT(reused_starts, 0U) << "no result reused the storage of an ended one";
  // The final composed schedule must still lower on the board.
  expect_lowers(parent);
}

}  // namespace
}  // namespace qel
