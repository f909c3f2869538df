/*
 * Checks how a Schedule is lowered into one step list per tile. lower_tile_programs turns each
 * exchange epoch into a step that holds a shared row of words, either the tile's row from
 * lower_exchanges or an idle row shared by every tile without traffic. It turns each compute phase
 * into compute steps, whose addresses come from home, landing or transfer-owned staging, or into
 * idle steps. Schedules are built by hand through ScheduleBuilder and single_exchange, or compiled
 * from encoder and random graphs and then checked for lock step and repeatable output. The last
 * tests check that lower_schedule returns both lowerings from one pass and that the programs keep
 * their rows.
 */
#include "qel/lowering/tile_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lowering/lowering_test_support.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/lowering/exchange.hpp"
#include "support/board.hpp"
#include "support/capture_sink.hpp"
#include "support/random_graph.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using exchange::Topology;
using testing::ScheduleBuilder;
using testing::single_exchange;
using testing::transfer;

// The one topology passed to every lowering call in these tests.
const Topology& board() { return testing::m731_board(); }

// Makes a shared kernel command on `tile` that writes `output` and reads `inputs` in the given
// order, which is the order the lowered input_addresses follow. The specialization is the same
// fixed key for every command.
KernelCommandHandle command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (const std::size_t input : inputs) {
    c.inputs.push_back(TensorId{input});
  }
  c.specialization = SpecializationKey{"add", {4}, 1, "body", 16};
  return make_command(std::move(c));
}

TEST(LowerTilePrograms, OneTransferGivesEveryTileOneExchangeStep) {
  // Sixteen tiles and one 64-byte transfer of tensor 0 from tile 0 to tile 1, so tensor 0 has a
  // home on tile 0 and a phase 0 landing buffer on tile 1.
  const Schedule schedule = single_exchange(16, {transfer(0, 1, 0, 64)});
  const auto programs = schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  // The exchange lowering is run on its own to get the epoch whose rows tiles 0 and 1 must carry.
  const auto exchanges = schedule.lower_exchanges(board());
  ASSERT_TRUE(exchanges.has_value());
  const auto& epoch = exchanges->at(0).epochs.at(0);

  ASSERT_EQ(programs->size(), 16U);
  // The row expected for tiles that take no part in the epoch, compared word for word as written.
  const std::vector<std::uint32_t> idle{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint32_t>* shared_idle = nullptr;
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    const auto& program = programs->at(tile);
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 1U);
    const auto* step = program.steps[0].as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->phase, 0U);
    EXPECT_EQ(step->epoch, 0U);
    ASSERT_NE(step->row, nullptr);
    // Only tiles 0 and 1 appear in the transfer, so only they get the epoch's own rows.
    if (tile < 2) {
      EXPECT_EQ(*step->row, epoch.tile_rows.at(tile));
      continue;
    }
    EXPECT_EQ(*step->row, idle);
    // The first idle tile records the row pointer, and every later idle tile must point at that
    // same object.
    if (shared_idle == nullptr) {
      shared_idle = step->row.get();
    }
    EXPECT_EQ(step->row.get(), shared_idle) << "idle tiles share one row object";
  }
}

TEST(LowerTilePrograms, TransferOwnedStagingFeedsOnlyTheNextComputePhase) {
  ScheduleBuilder builder(4);
  // Tensor 0 has a home on tiles 0 and 1, and output tensor 1 has a home on tile 1. All are live
  // over [0, 4).
  builder.home(0, 0, 0x62000, 0, 4).home(0, 1, 0x64000, 0, 4).home(1, 1, 0x66000, 0, 4);
  // The transfer carries its own staging address 0x53A40, and no staging allocation is made. The
  // two compute phases that follow both read tensor 0 on tile 1.
  builder.exchange({transfer(0, 1, 0, 64, 0x53A40)}).compute(0, {command(1, 1, {0})}).compute(1, {command(1, 1, {0})});
  const auto programs = builder.schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const auto& steps = programs->at(1).steps;
  ASSERT_EQ(steps.size(), 3U);
  ASSERT_NE(steps[1].as_compute(), nullptr);
  ASSERT_NE(steps[2].as_compute(), nullptr);
  // The output goes to tensor 1's home. Only the compute phase right after the exchange reads the
  // delivered copy, and the second falls back to the home copy 0x64000.
  EXPECT_EQ(steps[1].as_compute()->output_address, 0x66000U);
  EXPECT_EQ(steps[1].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x53A40}));
  EXPECT_EQ(steps[2].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x64000}));
}

// Exchange phases back to back: the kernel after them reads every
// transfer-owned landing made since the last compute phase, the latest one
// when a tensor lands twice, and a landing buffer when the latest delivery
// went there.
TEST(LowerTilePrograms, TransferOwnedStagingOfBackToBackExchangePhases) {
  // Phases are 0 to 2 for exchanges, then compute phases 3 and 4, all on tile 1, reading tensors
  // 0, 1 and 2 and writing tensor 3.
  ScheduleBuilder builder(4);
  builder.home(0, 0, 0x62000, 0, 5).home(1, 0, 0x62100, 0, 5).home(2, 2, 0x62200, 0, 5);
  builder.home(0, 1, 0x64000, 0, 5).home(1, 1, 0x64100, 0, 5).home(2, 1, 0x64200, 0, 5).home(3, 1, 0x66000, 0, 5);
  // The landing buffer for tensor 1 belongs to exchange phase 2 and is live over [2, 3). The phase
  // 2 transfer of tensor 1 has no staging address of its own, so it lands here.
  builder.staging(1, 1, 2, 0x52000, 2, 3);
  builder.exchange({transfer(0, 1, 0, 64, 0x53000), transfer(0, 1, 1, 64, 0x53100), transfer(2, 1, 2, 64, 0x53200)})
      .exchange({})
      .exchange({transfer(0, 1, 1, 64), transfer(2, 1, 2, 64, 0x53300)})
      .compute(0, {command(1, 3, {0, 1, 2})})
      .compute(1, {command(1, 3, {0, 1, 2})});
  const auto programs = builder.schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const auto& steps = programs->at(1).steps;
  // Two exchange phases with transfers and two compute phases; the empty phase 1 gives no step.
  ASSERT_EQ(steps.size(), 4U);
  ASSERT_NE(steps[2].as_compute(), nullptr);
  // Tensor 0 was delivered only in phase 0, so it is read at 0x53000. Tensor 1 was last delivered
  // in phase 2 into the landing buffer at 0x52000. Tensor 2 was delivered twice, and its later
  // copy at 0x53300 wins.
  EXPECT_EQ(steps[2].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x53000, 0x52000, 0x53300}));
  // The next kernel reads the home copies again.
  ASSERT_NE(steps[3].as_compute(), nullptr);
  EXPECT_EQ(steps[3].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x64000, 0x64100, 0x64200}));
}

TEST(LowerTilePrograms, LandingBufferServesComputePhasesUpToItsEnd) {
  ScheduleBuilder builder(2);
  builder.home(0, 0, 0x62000, 0, 4).home(0, 1, 0x64000, 0, 4).home(1, 1, 0x66000, 0, 4);
  // The landing buffer for phase 0 on tile 1 has until set to 2. The exchange is phase 0, and the
  // compute phases are 1, 2 and 3.
  builder.staging(0, 1, 0, 0x52000, 0, 2);
  builder.exchange({transfer(0, 1, 0, 64)})
      .compute(0, {command(1, 1, {0})})
      .compute(1, {command(1, 1, {0})})
      .compute(2, {command(1, 1, {0})});
  const auto programs = builder.schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  const auto& steps = programs->at(1).steps;
  ASSERT_EQ(steps.size(), 4U);
  // Compute phases 1 and 2 both read the landing buffer, and phase 3 is past its end, so it reads
  // the home copy 0x64000.
  EXPECT_EQ(steps[1].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x52000}));
  EXPECT_EQ(steps[2].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x52000}));
  EXPECT_EQ(steps[3].as_compute()->input_addresses, (std::vector<std::uint32_t>{0x64000}));
}

TEST(LowerTilePrograms, TilesWithoutCommandsSitThePhaseOut) {
  ScheduleBuilder builder(4);
  // Tensors 0 and 1 both take the default home address on tiles 0 and 2, so every address in this
  // test is 0x62000.
  builder.home(0, 0).home(0, 2).home(1, 0).home(1, 2);
  const auto on_tile0 = command(0, 1, {0});
  const auto on_tile2 = command(2, 1, {0});
  const auto second_on_tile2 = command(2, 0, {1, 0});
  // A single compute phase for op 7: one command on tile 0, two on tile 2, and none on tiles 1 and
  // 3.
  builder.compute(7, {on_tile0, on_tile2, second_on_tile2});
  const auto programs = builder.schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  ASSERT_EQ(programs->size(), 4U);
  for (const std::uint16_t tile : {1, 3}) {
    ASSERT_EQ(programs->at(tile).steps.size(), 1U);
    // An idle step records the op and the schedule phase index, here 0.
    EXPECT_EQ(programs->at(tile).steps[0], LoweredTileStep::idle_compute(OpId{7}, 0));
  }
  ASSERT_EQ(programs->at(0).steps.size(), 1U);
  ASSERT_EQ(programs->at(2).steps.size(), 2U);
  const auto* first = programs->at(2).steps[0].as_compute();
  const auto* second = programs->at(2).steps[1].as_compute();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The very command objects of the phase, in command order.
  EXPECT_EQ(programs->at(0).steps[0].as_compute()->command.get(), on_tile0.get());
  EXPECT_EQ(first->command.get(), on_tile2.get());
  EXPECT_EQ(second->command.get(), second_on_tile2.get());
  // The whole lowered command: op 7, phase 0, the same handle, output tensor 1 at 0x62000, and
  // input tensor 0 at 0x62000.
  EXPECT_EQ(*first, (LoweredComputeCommand{OpId{7}, 0, on_tile2, 0x62000, {0x62000}}));
  // The inputs {1, 0} give one address each, in command order.
  EXPECT_EQ(second->input_addresses, (std::vector<std::uint32_t>{0x62000, 0x62000}));

  // Passing false drops the idle steps, so tiles with no command get no step at all. Tile 2's
  // steps are unchanged.
  const auto without_idle = builder.schedule.lower_tile_programs_impl(board(), false);
  ASSERT_TRUE(without_idle.has_value());
  EXPECT_TRUE(without_idle->at(1).steps.empty());
  EXPECT_TRUE(without_idle->at(3).steps.empty());
  EXPECT_EQ(without_idle->at(2).steps, programs->at(2).steps);
}

TEST(LowerTilePrograms, EmptyExchangePhaseAddsNoStep) {
  ScheduleBuilder builder(3);
  // The phases are an empty exchange (0), compute for op 1 (1) and another empty exchange (2).
  builder.home(0, 0).exchange({}).compute(1, {command(0, 0, {})}).exchange({});
  const auto programs = builder.schedule.lower_tile_programs(board());
  ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
  for (const auto& program : *programs) {
    ASSERT_EQ(program.steps.size(), 1U) << program.tile;
  }
  EXPECT_NE(programs->at(0).steps[0].as_compute(), nullptr);
  // Idle tiles record schedule phase 1, not the step's position, which is 0.
  EXPECT_EQ(programs->at(1).steps[0], LoweredTileStep::idle_compute(OpId{1}, 1));
}

TEST(LowerTilePrograms, Errors) {
  // Tiles are numbered 0 to 3, so a command on tile 4 is a graph error.
  Schedule beyond = ScheduleBuilder(4).home(0, 0).compute(0, {command(4, 0, {})}).schedule;
  EXPECT_TRUE(
      testing::FailsWithGraph(beyond.lower_tile_programs(board()), "compute command tile 4 exceeds tile count 4"));

  Schedule null_command = ScheduleBuilder(4).compute(0, {nullptr}).schedule;
  EXPECT_TRUE(testing::FailsWithGraph(null_command.lower_tile_programs(board()),
                                      "compute phase 0 holds a null kernel command"));

  // No home exists for output tensor 3 on tile 1, which gives a memory error.
  Schedule no_output = ScheduleBuilder(4).home(0, 1).compute(0, {command(1, 3, {0})}).schedule;
  EXPECT_TRUE(testing::FailsWithMemory(no_output.lower_tile_programs(board()),
                                       "missing home allocation for tensor 3 on tile 1"));

  // Both inputs 0 and 2 lack a home on tile 1, and the error names tensor 0, the first in the
  // list.
  Schedule no_input = ScheduleBuilder(4).home(3, 1).compute(0, {command(1, 3, {0, 2})}).schedule;
  EXPECT_TRUE(testing::FailsWithMemory(no_input.lower_tile_programs(board()),
                                       "missing home allocation for tensor 0 on tile 1"));

  // Exchange failures arrive as they are, before any compute phase is read.
  Schedule odd = single_exchange(4, {transfer(0, 1, 2, 6)});
  // This compute command sits on an out-of-range tile, but the error reported is the 6-byte
  // transfer, which is not a multiple of 4.
  odd.phases.push_back(Phase::compute(OpId{0}, {command(9, 0, {})}));
  EXPECT_TRUE(testing::FailsWithGraph(odd.lower_tile_programs(board()), "tensor 2 exchange size is not whole words"));
  // A transfer to a tile without a program is refused rather than dropped.
  EXPECT_TRUE(testing::FailsWith(single_exchange(4, {transfer(0, 4, 0, 64)}).lower_tile_programs(board()),
                                 CompileError::Kind::Exchange, "logical tile 4 is out of range"));
}

TEST(LowerTilePrograms, StepsCompareRowsByValueAndPrintTheirDebugForm) {
  // a and b are separate objects with equal contents, so step equality must read the rows, not the
  // pointers.
  const auto a = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2});
  const auto b = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2});
  const auto c = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 3});
  EXPECT_EQ(LoweredTileStep::exchange(0, 0, a), LoweredTileStep::exchange(0, 0, b));
  EXPECT_NE(LoweredTileStep::exchange(0, 0, a), LoweredTileStep::exchange(0, 0, c));
  // The epoch index alone is enough to make steps differ.
  EXPECT_NE(LoweredTileStep::exchange(0, 0, a), LoweredTileStep::exchange(0, 1, a));
  EXPECT_NE(LoweredTileStep::exchange(0, 0, a), LoweredTileStep::idle_compute(OpId{0}, 0));

  const auto one = command(1, 2, {3});
  // A separate command object with equal contents, so compute steps compare commands by value.
  const auto copy = make_command(*one);
  EXPECT_EQ((LoweredComputeCommand{OpId{1}, 2, one, 16, {32}}), (LoweredComputeCommand{OpId{1}, 2, copy, 16, {32}}));

  // The debug form prints the row's contents, not its address.
  EXPECT_EQ(debug::to_string(LoweredTileStep::exchange(4, 0, a)), "Exchange { phase: 4, epoch: 0, row: [1, 2] }");
  EXPECT_EQ(debug::to_string(LoweredTileStep::idle_compute(OpId{3}, 5)), "IdleCompute { op: OpId(3), phase: 5 }");
  const std::string compute =
      debug::to_string(LoweredTileStep::compute(LoweredComputeCommand{OpId{1}, 2, one, 16, {32}}));
  EXPECT_TRUE(compute.starts_with("Compute(LoweredComputeCommand { op: OpId(1), phase: 2, command: KernelCommand { "))
      << compute;
  EXPECT_TRUE(compute.ends_with("output_address: 16, input_addresses: [32] })")) << compute;
  EXPECT_EQ(debug::to_string(LoweredTileProgram{2, {}}), "LoweredTileProgram { tile: 2, steps: [] }");
}

TEST(LowerTilePrograms, LogsTheTileCount) {
  // Records log events for as long as the capture is in scope.
  testing::ScopedCapture capture;
  ASSERT_TRUE(single_exchange(16, {transfer(0, 1, 0, 64)}).lower_tile_programs(board()).has_value());
  const auto events = capture->with_message("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "qel_compiler");
  EXPECT_EQ(*events[0].field("tiles"), "16");
  // Lowering programs logs the exchange lowering exactly once, so it runs one exchange pass.
  EXPECT_EQ(capture->with_message("lowered exchange schedule").size(), 1U);
}

// Every program of a compiled schedule steps through the same phases: one
// step per exchange epoch and one per compute phase (the generic compiler
// launches at most one command per tile and phase).
void expect_lock_step(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs) {
  // Every exchange phase with transfers adds one step and every compute phase adds one. Empty
  // exchange phases add none, as EmptyExchangePhaseAddsNoStep shows.
  std::size_t expected = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      expected += exchange->transfers.empty() ? 0 : 1;
    } else {
      ++expected;
    }
  }
  ASSERT_EQ(programs.size(), schedule.tile_count);
  for (const auto& program : programs) {
    EXPECT_EQ(program.steps.size(), expected) << "tile " << program.tile;
  }
}

TEST(LowerTilePrograms, EncoderLowersInLockStep) {
  // The default encoder on 64 tiles and a smaller configuration on 3 tiles.
  for (const auto& [config, tiles] : {std::pair{EncoderConfig{}, 64}, std::pair{EncoderConfig{8, 16, 2, 32}, 3}}) {
    const auto graph = encoder_graph(config);
    ASSERT_TRUE(graph.has_value());
    const auto schedule = compile(*graph, CompilerOptions{.tile_count = static_cast<std::uint16_t>(tiles)});
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    const auto programs = schedule->lower_tile_programs(board());
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    expect_lock_step(*schedule, *programs);
    // A second lowering of the same schedule must equal the first, compared by value.
    EXPECT_EQ(programs, schedule->lower_tile_programs(board()));
  }
}

// Random graphs through the generic compiler, then lowering. Shards hold
// whole elements, so every compiled exchange moves whole words and every
// compiled schedule lowers.
TEST(LowerTilePrograms, RandomCompiledGraphsLowerDeterministically) {
  // A fixed seed makes each run draw the same 60 graphs.
  std::mt19937_64 random(20240611);
  std::size_t lowered_count = 0;
  std::size_t moving = 0;
  for (int round = 0; round < 60; ++round) {
    const Graph graph = testing::random_graph(random, 12);
    // Tile counts from 2 to 31.
    const auto tiles = static_cast<std::uint16_t>(2 + random() % 30);
    const auto schedule = compile(graph, CompilerOptions{.tile_count = tiles});
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    // Allocations are validated before lowering, so a later failure comes from lowering, not from
    // the compiled layout.
    ASSERT_TRUE(schedule->validate_allocations().has_value());

    for (const Phase& phase : schedule->phases) {
      if (const auto* exchange = phase.as_exchange()) {
        // This counts exchange phases with transfers over all rounds, for the closing check that
        // exchanges were exercised.
        moving += exchange->transfers.empty() ? 0 : 1;
        for (const Transfer& t : exchange->transfers) {
          EXPECT_EQ(t.bytes % 4, 0U) << "shards hold whole elements, so every transfer is whole words";
        }
      }
    }
    const auto programs = schedule->lower_tile_programs(board());
    ASSERT_TRUE(programs.has_value()) << "round " << round << ": " << programs.error().to_string();
    ++lowered_count;
    expect_lock_step(*schedule, *programs);
    EXPECT_EQ(programs, schedule->lower_tile_programs(board()));
  }
  EXPECT_EQ(lowered_count, 60U);
  EXPECT_GT(moving, 20U) << "the graphs must exercise exchanges";
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(LowerSchedule, GivesBothLoweringsFromOneExchangePass) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  // Returns both the exchange phases and the tile programs, which must equal the results of the
  // two separate lowerings.
  const auto both = lower_schedule(*schedule, board());
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ(both->exchanges, schedule->lower_exchanges(board()).value());
  EXPECT_EQ(both->programs, schedule->lower_tile_programs(board()).value());

  Schedule broken = *schedule;
  // 2000 tiles is more than the schedule's phases were made for, and the combined call reports the
  // exchange lowering's error unchanged.
  broken.tile_count = 2000;
  EXPECT_EQ(lower_schedule(broken, board()).error(), broken.lower_exchanges(board()).error());
}

// The programs own their streams: they outlive the lowering that made them,
// and every exchange step holds its tile's stream of its epoch, or the idle
// row that all lowerings share.
TEST(LowerSchedule, ProgramsKeepTheirStreamsAfterTheLoweringIsGone) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  std::vector<LoweredTileProgram> programs;
  std::vector<LoweredExchangePhase> exchanges;
  {
    // The lowering lives only in this block. Programs and exchanges are copied out, and the
    // lowering is destroyed before any row is read.
    auto lowered = lower_schedule(*schedule, board());
    ASSERT_TRUE(lowered.has_value()) << lowered.error().to_string();
    programs = lowered->programs;
    exchanges = lowered->exchanges;
  }
  // Maps each schedule phase number to its lowered exchange phase, so an exchange step can find
  // its epoch.
  std::map<std::size_t, const LoweredExchangePhase*> by_phase;
  for (const LoweredExchangePhase& phase : exchanges) {
    by_phase[phase.phase] = &phase;
  }
  const auto again = lower_schedule(*schedule, board());
  ASSERT_TRUE(again.has_value());
  std::size_t idle_steps = 0;
  for (const LoweredTileProgram& program : programs) {
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      const auto* step = program.steps[s].as_exchange();
      if (step == nullptr) {
        continue;
      }
      const LoweredExchangeEpoch& epoch = by_phase.at(step->phase)->epochs.at(step->epoch);
      ASSERT_NE(step->row, nullptr);
      // row_for gives the tile's own row, or the idle row for a tile not in the epoch.
      EXPECT_EQ(*step->row, epoch.row_for(program.tile)) << "tile " << program.tile << " phase " << step->phase;
      if (!epoch.tile_rows.contains(program.tile)) {
        ++idle_steps;
        // Tiles outside the epoch must hold the very row object of the second, independent
        // lowering, so the idle row is shared between lowerings.
        EXPECT_EQ(step->row, again->programs.at(program.tile).steps.at(s).as_exchange()->row);
      }
    }
  }
  // The encoder schedule has idle exchange steps, so the pointer check above did run.
  EXPECT_GT(idle_steps, 0U);
}

}  // namespace
}  // namespace qel
