// The data flow and the faults of hand-built programs: each program is a
// lowered schedule, edited where it must show a fault that the lowering
// itself may refuse to build.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lowering/lowering_test_support.hpp"
#include "qel/verify/verifier.hpp"
#include "verify/verify_test_support.hpp"

namespace qel {
namespace {

using testing::board;
using testing::Fails;
using testing::file_of;
using testing::lower;
using testing::Lowered;
using testing::reader;
using testing::transfer;

// Same shape as the validation helpers, but the size comes last and defaults to 64 bytes; the
// lifetime is from..until.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t from, std::size_t until,
                std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

// Returns a reference to the compute step of the given tile and phase so that a test can edit it
// in place. If there is none, it records a failure and returns a function-static object, so the
// caller's assignment still compiles and runs.
LoweredComputeCommand& launch(LoweredSchedule& lowered, std::uint16_t tile, std::size_t phase) {
  for (LoweredTileStep& step : lowered.programs.at(tile).steps) {
    if (auto* compute = std::get_if<LoweredComputeCommand>(&step.value);
        compute != nullptr && compute->phase == phase) {
      return *compute;
    }
  }
  ADD_FAILURE() << "no launch on tile " << tile << " in phase " << phase;
  static LoweredComputeCommand none;
  return none;
}

// Moves the landing of `tile`'s exchange step of `phase` from `from` to `to`.
void move_landing(LoweredSchedule& lowered, std::uint16_t tile, std::size_t phase, std::uint32_t from,
                  std::uint32_t to) {
  // Every exchange step of that phase on the tile is rewritten, not just the first.
  for (LoweredTileStep& step : lowered.programs.at(tile).steps) {
    auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
    if (exchange == nullptr || exchange->phase != phase) {
      continue;
    }
    std::vector<std::uint32_t> words = *exchange->row;
    for (std::uint32_t& word : words) {
      // Matching words hold the landing as a word offset from 0x50000 in their low 13 bits; for
      // example 0x52100 gives 0x2100 / 4 = 0x840. Only that field is replaced; the other bits are
      // kept.
      if ((word & 0xFC000000U) == 0x60000000U && (word & 0x1FFFU) == (from - 0x50000) / 4) {
        word = (word & ~0x1FFFU) | ((to - 0x50000) / 4);
      }
    }
    // The row is shared and const, so the edited copy is put in as a new pointer.
    exchange->row = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
  }
}

// A landing that ends past the receive window: tile 0 sends `bytes` to tile
// 1, whose landing delay is edited to land at `landing`, as a lowering that
// checks only the first byte would emit it.
TEST(VerifyFaults, LandingStraddlingTheEndOfTheReceiveWindow) {
  struct Case {
    std::uint32_t landing;
    std::uint32_t bytes;
    std::optional<const char*> message;
  };
  // The window ends at 0x58000. 0x57FC0 + 64 and 0x57FFC + 4 end exactly there and pass, while
  // 0x57FF0 + 64 reaches 0x58030 and 0x57FFC + 8 reaches 0x58004, so both fail.
  const std::vector<Case> cases = {
      {0x57FC0, 64, std::nullopt},
      {0x57FFC, 4, std::nullopt},
      {0x57FF0, 64, "tile 1 lands 64 bytes at 0x57ff0..0x58030, past the end of the receive window at 0x58000"},
      {0x57FFC, 8, "tile 1 lands 8 bytes at 0x57ffc..0x58004, past the end of the receive window at 0x58000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.landing);
    Schedule schedule;
    schedule.tile_count = 2;
    // Tile 0's home copy of tensor 0 is exactly the size being sent and stays live for the whole
    // program.
    schedule.allocations.push_back(home(0, 0, 0x62000, 0, ALL_ONES, c.bytes));
    // transfer(source tile, destination tile, tensor, bytes, staging address), as the messages
    // below read it back.
    schedule.phases.push_back(Phase::exchange({transfer(0, 1, 0, c.bytes, 0x52000)}));
    testing::read_deliveries(schedule, 0, 10);
    // The edits are made on the program file, so the verifier sees the changed stream together
    // with the changed tables.
    ProgramFile file = file_of(lower(std::move(schedule)));
    // On tile 1 the first step is the exchange and the second is the reading kernel, which is
    // edited below.
    auto& step = std::get<LoweredTileStep::Exchange>(file.tiles.at(1).steps.at(0).value);
    std::vector<std::uint32_t> words = *step.row;
    for (std::uint32_t& word : words) {
      // The landing field is rewritten to the case's address; 0x57FFC gives 0x7FFC / 4 = 0x1FFF,
      // the largest value the 13 bits can hold.
      if ((word & 0xFC000000U) == 0x60000000U) {
        word = (word & ~0x1FFFU) | ((c.landing - 0x50000) / 4);
      }
    }
    step.row = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
    // The transfer table is updated as well, so the table and the stream agree on the landing.
    file.transfers.at(0).landing_address = c.landing;
    // The kernel reads where the bytes land.
    std::get<LoweredComputeCommand>(file.tiles.at(1).steps.at(1).value).input_addresses = {c.landing};
    const auto result = verify_program_file(file, board());
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    // The violation is raised in phase 0, and it also carries tile 1 and the edited landing
    // address.
    EXPECT_TRUE(Fails(result, ViolationKind::LandingOutsideWindow, 0, *c.message));
    EXPECT_EQ(result.error().tile, 1);
    EXPECT_EQ(result.error().address, c.landing);
  }
}

// Two exchange phases back to back: tile 0 sends tensor 0 to tile 1's own
// staging address 0x53000, tile 2 sends tensor 1 to tile 3, then tiles 1 and
// 3 read what they received. Tile 1 also keeps a home copy of tensor 0, live
// from `home_from`; a lowering that forgets the first phase's landing has the
// kernel read that copy instead.
TEST(VerifyFaults, BackToBackExchangePhases) {
  struct Case {
    const char* name;
    std::size_t home_from;
    std::uint32_t input_address;
    std::optional<ViolationKind> kind;
    std::size_t phase;
    const char* message;
  };
  // With home_from 0, tile 1's home copy is loaded, so reading it leaves the delivery in phase 0
  // unread. With home_from 2, nothing writes that copy before phase 2, so reading it is an
  // unwritten read.
  const std::vector<Case> cases = {
      {"reads the landing", 0, 0x53000, std::nullopt, 0, ""},
      {"reads a loaded home copy", 0, 0x62000, ViolationKind::UnreadDelivery, 0,
       "tensor 0 delivered to tile 1 at 0x53000 in phase 0 is never read"},
      {"reads a home copy nothing wrote", 2, 0x62000, ViolationKind::UnwrittenRead, 2,
       "kernel \"consume\" on tile 1 reads tensor 0 at 0x62000 on tile 1, where nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 4;
    // Tensors 10 and 11 are the readers' outputs, live only in compute phase 2.
    schedule.allocations = {home(0, 0, 0x62000, 0, ALL_ONES), home(1, 2, 0x62000, 0, ALL_ONES),
                            home(0, 1, 0x62000, c.home_from, ALL_ONES), home(10, 1, 0x70000, 2, 3),
                            home(11, 3, 0x70000, 2, 3)};
    // Both transfers stage at 0x53000, but on different tiles (1 and 3), so the two landings do
    // not clash.
    schedule.phases.push_back(Phase::exchange({transfer(0, 1, 0, 64, 0x53000)}));
    schedule.phases.push_back(Phase::exchange({transfer(2, 3, 1, 64, 0x53000)}));
    schedule.phases.push_back(Phase::compute(OpId{2}, {reader(1, 10, {0}), reader(3, 11, {1})}));
    Lowered lowered = lower(std::move(schedule));
    // Only tile 1's kernel is redirected; tile 3 keeps the input address the lowering gave it.
    launch(lowered.lowered, 1, 2).input_addresses = {c.input_address};
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    EXPECT_TRUE(Fails(result, *c.kind, c.phase, c.message));
  }
}

// Faults of the data flow, one per kind, each in a small schedule of two
// tiles: tensor 5 resident on tile 0 at 0x62000, tensor 7 at 0x63000.
TEST(VerifyFaults, DataFlowViolations) {
  struct Case {
    const char* name;
    std::function<void(Schedule&)> build;
    std::function<void(Lowered&)> edit;
    ViolationKind kind;
    std::size_t phase;
    const char* message;
  };
  const auto resident = [](Schedule& s) {
    s.tile_count = 2;
    s.allocations = {home(5, 0, 0x62000, 0, ALL_ONES), home(7, 0, 0x63000, 0, ALL_ONES)};
  };
  const std::vector<Case> cases = {
      {"an input read from another tensor's bytes",
       [&](Schedule& s) {
         resident(s);
         // Tensor 6 is the kernel's output; reader(tile, output, inputs) reads tensor 5, and the
         // edit points that input at 0x63000, where tensor 7 lives.
         s.allocations.push_back(home(6, 0, 0x70000, 0, 1));
         s.phases.push_back(Phase::compute(OpId{0}, {reader(0, 6, {5})}));
       },
       [](Lowered& l) { launch(l.lowered, 0, 0).input_addresses = {0x63000}; }, ViolationKind::WrongTensorRead, 0,
       "kernel \"consume\" on tile 0 reads tensor 5 at 0x63000 on tile 0, which holds tensor 7 as loaded"},
      {"an input read from storage no longer live",
       [&](Schedule& s) {
         resident(s);
         // Tensor 8 is live only over phases 0..1 but is read in phase 1, which is past its
         // lifetime.
         s.allocations.push_back(home(8, 0, 0x64000, 0, 1));
         s.allocations.push_back(home(6, 0, 0x70000, 0, ALL_ONES));
         s.phases.push_back(Phase::compute(OpId{0}, {}));
         s.phases.push_back(Phase::compute(OpId{1}, {reader(0, 6, {8})}));
       },
       nullptr, ViolationKind::DeadStorageRead, 1,
       "kernel \"consume\" on tile 0 reads tensor 8 at 0x64000 from storage live over phases 0..1"},
      {"an output written to storage no longer live",
       [&](Schedule& s) {
         resident(s);
         // Tensor 6 is live over phases 0..1 but is written in phase 1, so its storage is no
         // longer live.
         s.allocations.push_back(home(6, 0, 0x70000, 0, 1));
         s.phases.push_back(Phase::compute(OpId{0}, {}));
         s.phases.push_back(Phase::compute(OpId{1}, {reader(0, 6, {5})}));
       },
       nullptr, ViolationKind::OutputNotLive, 1,
       "kernel \"consume\" on tile 0 writes tensor 6 at 0x70000 into storage live over phases 0..1"},
      {"an output written over a live tensor",
       [&](Schedule& s) {
         resident(s);
         // Tensor 6 at 0x63020..0x63060 overlaps the second half of tensor 7 at 0x63000..0x63040;
         // tensor 7's unbounded lifetime prints as "0..end".
         s.allocations.push_back(home(6, 0, 0x63020, 1, 2));
         s.phases.push_back(Phase::compute(OpId{0}, {}));
         s.phases.push_back(Phase::compute(OpId{1}, {reader(0, 6, {5})}));
       },
       nullptr, ViolationKind::LiveOverwrite, 1,
       "tensor 6 written by kernel \"consume\" in phase 1 overwrites tensor 7 at 0x63020..0x63040 on tile 0, whose "
       "storage there is live over phases 0..end"},
      {"a delivery overwritten before it is read",
       [&](Schedule& s) {
         resident(s);
         s.allocations.push_back(home(6, 1, 0x70000, 2, 3));
         s.phases.push_back(Phase::exchange({transfer(0, 1, 5, 64, 0x52000)}));
         // Both deliveries go from tile 0 to tile 1, and the lowering keeps their landings 0x100
         // bytes apart.
         s.phases.push_back(Phase::exchange({transfer(0, 1, 7, 64, 0x52100)}));
         s.phases.push_back(Phase::compute(OpId{2}, {reader(1, 6, {7})}));
       },
       // The lowering keeps the two landings apart; moved onto one another,
       // the second replaces the first before anything reads it.
       [](Lowered& l) {
         move_landing(l.lowered, 1, 1, 0x52100, 0x52000);
         // The schedule's staging address is moved along with the stream, so the only fault left
         // is the overwrite.
         l.schedule.phases.at(1).as_exchange()->transfers.at(0).staging_address = 0x52000;
         launch(l.lowered, 1, 2).input_addresses = {0x52000};
       },
       ViolationKind::UnreadDelivery, 1,
       "tensor 5 delivered to tile 1 at 0x52000 in phase 0 is overwritten by tensor 7 delivered from tile 0 in "
       "phase 1 before anything reads it"},
      {"a send of bytes nothing wrote",
       [&](Schedule& s) {
         s.tile_count = 2;
         // Tensor 5 is live only from phase 1 and the compute phase 0 has no commands, so nothing
         // writes it before the send in phase 1 reads it.
         s.allocations = {home(5, 0, 0x62000, 1, ALL_ONES), home(6, 1, 0x70000, 2, 3)};
         s.phases.push_back(Phase::compute(OpId{0}, {}));
         s.phases.push_back(Phase::exchange({transfer(0, 1, 5, 64, 0x52000)}));
         s.phases.push_back(Phase::compute(OpId{2}, {reader(1, 6, {5})}));
       },
       nullptr, ViolationKind::UnwrittenRead, 1,
       "the send of tile 0 at cycle 140 reads tensor 5 at 0x62000 on tile 0, where nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    c.build(schedule);
    Lowered lowered = lower(std::move(schedule));
    if (c.edit) {
      c.edit(lowered);
    }
    // Each case must fail with exactly its kind, phase and message.
    EXPECT_TRUE(Fails(verify_lowered_schedule(lowered.schedule, lowered.lowered, board()), c.kind, c.phase, c.message));
  }
}

// Scratch given again for each phase that uses it: tensor 9 at 0x70000 on
// tile 0 with the empty lifetimes of the phases listed, written from tensor 5
// and read by a second kernel in compute phases 0 and 1.
TEST(VerifyDataFlow, ScratchGivenAgainForEachPhase) {
  struct Case {
    const char* name;
    std::vector<std::size_t> scratch_phases;
    const char* message;  // empty: verified
  };
  const std::vector<Case> cases = {
      {"one allocation per phase", {0, 1}, ""},
      {"listed in the other order", {1, 0}, ""},
      {"no allocation for phase 1",
       {0},
       "kernel \"consume\" on tile 0 writes tensor 9 at 0x70000 into storage live over phases 0..0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 1;
    schedule.allocations = {home(5, 0, 0x62000, 0, ALL_ONES), home(6, 0, 0x63000, 0, ALL_ONES)};
    // Each listed phase p adds tensor 9's scratch block with the empty lifetime p..p, so that
    // block covers only phase p.
    for (const std::size_t p : c.scratch_phases) {
      schedule.allocations.push_back(home(9, 0, 0x70000, p, p));
    }
    for (std::size_t p = 0; p < 2; ++p) {
      // In each phase one kernel writes tensor 9 from tensor 5, and a second kernel reads tensor 9
      // to write tensor 6.
      schedule.phases.push_back(Phase::compute(OpId{p}, {reader(0, 9, {5}), reader(0, 6, {9})}));
    }
    const Lowered lowered = lower(std::move(schedule));
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
    // An empty message marks a case that must verify; otherwise the failure must be OutputNotLive
    // in phase 1.
    if (*c.message == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    EXPECT_TRUE(Fails(result, ViolationKind::OutputNotLive, 1, c.message));
  }
}

// The layer norms read beta right after gamma, though only gamma is an
// input: gamma (tensor 2) and beta (tensor 3) of 32 columns lie back to back
// on tile 0 and are delivered to tile 1's receive window; a layer norm on
// each tile normalises its resident shard (tensor 5 on both).
TEST(VerifyDataFlow, LayerNormsReadBetaAfterGamma) {
  struct Case {
    const char* name;
    std::function<void(Schedule&)> edit;
    std::optional<ViolationKind> kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"beta delivered after gamma", nullptr, std::nullopt, ""},
      {"beta not delivered", [](Schedule& s) { s.phases[0].as_exchange()->transfers.pop_back(); },
       ViolationKind::UnwrittenRead,
       "kernel \"layer_norm_affine_f16\" on tile 1 reads 64 bytes after tensor 2 at 0x50040 on tile 1, where "
       "nothing was written"},
      {"more columns than beta holds",
       [](Schedule& s) {
         for (const std::uint16_t tile : {0, 1}) {
           auto& command = s.phases[1].as_compute()->commands[tile];
           KernelCommand wider = *command;
           // Argument 1 is the column count (the "no column count" case cuts the arguments to one
           // word). 48 columns read past beta's end at 0x62080 on tile 0.
           wider.arguments[1] = 48;
           command = make_command(std::move(wider));
         }
       },
       ViolationKind::UnwrittenRead,
       "kernel \"layer_norm_affine_f16\" on tile 0 reads tensor 3 at 0x62080 on tile 0, where nothing was written"},
      {"beta landing where gamma's delivery does not end",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers.back().staging_address = 0x50080; },
       ViolationKind::UnwrittenRead,
       "kernel \"layer_norm_affine_f16\" on tile 1 reads 64 bytes after tensor 2 at 0x50040 on tile 1, where "
       "nothing was written"},
      {"no column count",
       [](Schedule& s) {
         auto& command = s.phases[1].as_compute()->commands[0];
         KernelCommand bare = *command;
         // Cut to one argument word, the command no longer says how far past gamma it reads.
         bare.arguments.resize(1);
         command = make_command(std::move(bare));
       },
       ViolationKind::ProgramShape,
       "kernel \"layer_norm_affine_f16\" on tile 0 has 1 argument words, too few to say what it reads after tensor "
       "2"},
  };
  // Each layer norm reads its shard (tensor 5) and gamma (tensor 2) and writes tensor 6; only
  // gamma is listed, and beta is reached through the column count.
  const auto layer_norm = [](std::uint16_t tile) {
    KernelCommand command;
    command.tile = tile;
    command.output = TensorId{6};
    command.inputs = {TensorId{5}, TensorId{2}};
    command.arguments = {4, 32, 1074};
    command.specialization.operation = "layer_norm_affine_f16";
    command.specialization.worker_count = 6;
    return make_command(std::move(command));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 2;
    // Gamma and beta are 64 bytes each and lie back to back on tile 0; the shard and the output
    // take 256 bytes on each tile, and the output is live from phase 1.
    schedule.allocations = {home(2, 0, 0x62000, 0, ALL_ONES),      home(3, 0, 0x62040, 0, ALL_ONES),
                            home(5, 0, 0x64000, 0, ALL_ONES, 256), home(5, 1, 0x64000, 0, ALL_ONES, 256),
                            home(6, 0, 0x66000, 1, ALL_ONES, 256), home(6, 1, 0x66000, 1, ALL_ONES, 256)};
    // The deliveries land at 0x50000 and 0x50040, so on tile 1 beta again follows gamma directly.
    schedule.phases.push_back(Phase::exchange({transfer(0, 1, 2, 64, 0x50000), transfer(0, 1, 3, 64, 0x50040)}));
    schedule.phases.push_back(Phase::compute(OpId{1}, {layer_norm(0), layer_norm(1)}));
    if (c.edit) {
      c.edit(schedule);
    }
    const Lowered lowered = lower(std::move(schedule));
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    // Every fault is expected in phase 1, the compute phase.
    EXPECT_TRUE(Fails(result, *c.kind, 1, c.message));
  }
}

// The loader places inputs before the first phase, so an input may not take
// bytes that storage used earlier holds: tensor 5 on tile 0 is read in phase
// 0 and dies, tensor 6 is read in phase 1.
TEST(VerifyDataFlow, LoadedTensorsMayNotShareBytes) {
  struct Case {
    const char* name;
    std::uint32_t input_address;
    TensorTable tensors;
    std::optional<ViolationKind> kind;
    std::size_t phase;
    const char* message;
  };
  const TensorTable input{TensorInfo{TensorId{6}, "input", TensorRole::Input}};
  const std::vector<Case> cases = {
      {"an input beside earlier storage", 0x63000, input, std::nullopt, 0, ""},
      {"an input over earlier storage", 0x62020, input, ViolationKind::LiveOverwrite, 0,
       "the loader places tensor 6 at 0x62020..0x62040 on tile 0 over tensor 5, which it also places there"},
      {"the same tensor not loaded",
       0x62020,
       {},
       ViolationKind::WrongTensorRead,
       1,
       "kernel \"consume\" on tile 0 reads tensor 6 at 0x62020 on tile 0, which holds tensor 5 as loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 1;
    // Tensor 6 at 0x62020 shares bytes with tensor 5 at 0x62000..0x62040 but not a lifetime.
    // Tensors 7 and 8 are outputs that use 0x70000 in successive phases.
    schedule.allocations = {home(5, 0, 0x62000, 0, 1), home(6, 0, c.input_address, 1, ALL_ONES),
                            home(7, 0, 0x70000, 0, 1), home(8, 0, 0x70000, 1, 2)};
    schedule.phases.push_back(Phase::compute(OpId{0}, {reader(0, 7, {5})}));
    schedule.phases.push_back(Phase::compute(OpId{1}, {reader(0, 8, {6})}));
    const Lowered lowered = lower(std::move(schedule));
    // When tensor 6 is listed as an input, the loader places it before phase 0, on top of tensor
    // 5. Without the table it is not loaded, so in phase 1 those bytes still hold tensor 5.
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board(), c.tensors);
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    EXPECT_TRUE(Fails(result, *c.kind, c.phase, c.message));
  }
}

TEST(VerifyFaults, ProgramsThatDoNotStepThroughThePhases) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(5, 0, 0x62000, 0, ALL_ONES), home(6, 1, 0x70000, 1, 2)};
  schedule.phases.push_back(Phase::exchange({transfer(0, 1, 5, 64, 0x52000)}));
  schedule.phases.push_back(Phase::compute(OpId{1}, {reader(1, 6, {5})}));
  const Lowered lowered = lower(std::move(schedule));
  // The unedited lowering must verify, so each failure below comes only from its own edit.
  ASSERT_TRUE(verify_lowered_schedule(lowered.schedule, lowered.lowered, board()).has_value());

  LoweredSchedule missing = lowered.lowered;
  // Removing tile 1's first step removes its exchange step for phase 0.
  missing.programs.at(1).steps.erase(missing.programs.at(1).steps.begin());
  EXPECT_TRUE(Fails(verify_lowered_schedule(lowered.schedule, missing, board()), ViolationKind::ProgramShape, 0,
                    "tile 1 has no exchange step for phase 0 epoch 0"));

  LoweredSchedule swapped = lowered.lowered;
  // With the compute step first, the exchange is not where phase 0 expects it, and the error is
  // the same as when it is missing.
  std::swap(swapped.programs.at(1).steps.at(0), swapped.programs.at(1).steps.at(1));
  EXPECT_TRUE(Fails(verify_lowered_schedule(lowered.schedule, swapped, board()), ViolationKind::ProgramShape, 0,
                    "tile 1 has no exchange step for phase 0 epoch 0"));

  ProgramFile file = file_of(lowered);
  // Tile 1's physical placement must match the board's numbering, which the message gives as 2.
  file.tiles.at(1).physical = 64;
  EXPECT_TRUE(Fails(verify_program_file(file, board()), ViolationKind::ProgramShape, 0,
                    "tile 1 is placed on physical tile 64, but the board numbers it 2"));

  // A version-1 file has no tables: its streams are replayed, nothing more.
  ProgramFile old = file_of(lowered);
  old.version = 1;
  old.tensors.clear();
  old.allocations.clear();
  old.transfers.clear();
  const auto replayed = verify_program_file(old, board());
  ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
  // Replaying the streams still counts the one delivery, but no kernel inputs are traced.
  EXPECT_EQ(replayed->deliveries, 1U);
  EXPECT_EQ(replayed->kernel_inputs, 0U);
}

TEST(VerifyFaults, ViolationDisplay) {
  // Fields in order: kind, phase, tile, tensor, address and message; to_string shows only the
  // kind, the phase and the message.
  const Violation violation{ViolationKind::SelectTiming, 4, 1, std::nullopt, 0x52000, "tile 1 selects"};
  EXPECT_EQ(violation.to_string(), "SelectTiming in phase 4: tile 1 selects");
  // The debug form prints every field, with the address 0x52000 in decimal as 335872.
  EXPECT_EQ(debug::to_string(violation),
            "Violation { kind: SelectTiming, phase: 4, tile: Some(1), tensor: None, address: Some(335872), message: "
            "\"tile 1 selects\" }");
}

}  // namespace
}  // namespace qel
