/*
 * Unit tests for the schedule records and their helpers: the half-open lifetime overlap rule,
 * 32-bit alignment and its failure cases, compile error texts, and how exchange errors convert and
 * propagate. They also cover value equality and copy-on-write editing of kernel commands, fresh
 * identities, the debug print forms, and the ordered checks of validate_transfers. Most tests are
 * tables of cases run in a loop, with the failing case printed. small_schedule builds a two-phase
 * schedule shared by the equality and print tests.
 */
#include "qel/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel/memory/arena.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

// Lifetimes are half-open [from, until). Ranges that only touch, such as 2..5 and 5..7, do not
// overlap. An empty range such as 3..3 overlaps nothing, even a range that contains it or another
// empty range at the same point.
TEST(Lifetimes, HalfOpenOverlapRule) {
  struct Case {
    std::size_t a0, a1, b0, b1;
    bool overlap;
  };
  const Case cases[] = {
      {2, 5, 5, 7, false},  {5, 7, 2, 5, false},  {2, 5, 4, 6, true},         {4, 6, 2, 5, true},
      {3, 3, 0, 10, false}, {0, 10, 3, 3, false}, {0, ALL_ONES, 9, 10, true}, {0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lifetimes_overlap(c.a0, c.a1, c.b0, c.b1), c.overlap)
        << c.a0 << ".." << c.a1 << " vs " << c.b0 << ".." << c.b1;
  }
}

// Values round up to the next multiple of the alignment, e.g. 100 to 112 with 16. Values already
// aligned, including 0 and 0xFFFFFFF0, stay put, and alignments that are not powers of two work
// too: 7 rounds to 9 with 3.
TEST(AlignU32, RoundsUpToAbsoluteMultiples) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 16}, {100, 112}, {112, 112}, {0xFFFFFFF0U, 0xFFFFFFF0U}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(align_u32(value, 16), expected);
  }
  EXPECT_EQ(align_u32(5, 1), 5U);
  EXPECT_EQ(align_u32(7, 3), 9U);
}

// 0xFFFFFFF1 would round to 2^32, which does not fit in 32 bits, so it aborts with the internal
// error message, as a zero alignment does.
TEST(AlignU32Death, BeyondThirtyTwoBitsOrZeroAlignmentIsInternal) {
  EXPECT_DEATH((void)align_u32(0xFFFFFFF1U, 16), "internal error");
  EXPECT_DEATH((void)align_u32(4, 0), "internal error");
}

TEST(CompileErrorDisplay, TextsPerKind) {
  // Each error kind puts its own prefix before the message.
  EXPECT_EQ(CompileError::graph("graph has no outputs").to_string(), "invalid graph: graph has no outputs");
  EXPECT_EQ(CompileError::memory("address overflow").to_string(), "SRAM allocation failed: address overflow");
  // An ExchangeError converts to a CompileError of kind Exchange, and its own text follows the
  // prefix.
  const CompileError from_exchange = exchange::ExchangeError::tile(1472);
  EXPECT_EQ(from_exchange.kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(from_exchange.to_string(), "exchange lowering failed: logical tile 1472 is out of range");
  EXPECT_EQ(fmt::format("{}", from_exchange), from_exchange.to_string());
  // debug_string shows the variant and its payload, nested one level deeper for exchange errors.
  EXPECT_EQ(CompileError::graph("bad").debug_string(), "Graph(\"bad\")");
  EXPECT_EQ(from_exchange.debug_string(), "Exchange(Tile(1472))");
}

TEST(CompileErrorDisplay, ExchangeErrorsPropagateThroughResult) {
  // The lambda returns an ExchangeError, which Result<int> holds as a CompileError.
  auto fails = []() -> Result<int> { return std::unexpected(exchange::ExchangeError::count(0)); };
  auto outer = [&]() -> Result<int> {
    // On failure the macro returns the error from outer at once, so the following return never
    // runs.
    QEL_ASSIGN_OR_RETURN(int value, fails());
    return value;
  };
  const auto result = outer();
  ASSERT_FALSE(result.has_value());
  // The original exchange error can still be read back out after it has propagated.
  EXPECT_EQ(result.error().exchange_error(), exchange::ExchangeError::count(0));
}

// Phase 0 is an exchange and phase 1 is a compute phase whose op is 1. Tensor 0 is a 64-byte Home
// allocation on tile 0, and tile 0's peak SRAM matches that size.
Schedule small_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{0}, 64, std::nullopt}}));
  schedule.phases.push_back(Phase::compute(
      OpId{1},
      {make_command(KernelCommand{1, TensorId{1}, {TensorId{0}}, {}, {"add", {4}, 1, "tail", 16}, {{"label", "x"}}})}));
  schedule.allocations.push_back(Allocation{TensorId{0}, 0, 0x60000, 64, 0, ALL_ONES, AllocationKind::home()});
  schedule.peak_sram[0] = 64;
  return schedule;
}

TEST(ScheduleRecords, EqualityComparesCommandsByValue) {
  const auto a = small_schedule();
  auto b = small_schedule();
  // The two schedules come from separate calls, so their commands are distinct objects and compare
  // equal only by value.
  EXPECT_EQ(a, b);
  auto& command = b.phases[1].as_compute()->commands[0];
  // Changing one metadata entry through edit_command is enough to make the schedules differ.
  edit_command(command).metadata["label"] = "y";
  EXPECT_NE(a, b);
}

TEST(ScheduleRecords, EditCommandCopiesSharedCommandsOnly) {
  auto original = make_command(KernelCommand{0, TensorId{1}, {}, {1, 2}, {"copy", {}, 6, "body", 8}, {}});
  // Copying the handle makes two handles share one command.
  KernelCommandHandle shared = original;
  // edit_command sees that the command is shared, so it copies it before the edit and leaves
  // original untouched.
  edit_command(shared).arguments[0] = 9;
  EXPECT_NE(shared.get(), original.get()) << "a shared command is copied before the edit";
  EXPECT_EQ(original->arguments[0], 1U);
  EXPECT_EQ(shared->arguments[0], 9U);

  const auto* before = shared.get();
  // After the copy, shared is the only owner, so the second edit needs no copy.
  edit_command(shared).arguments[1] = 7;
  EXPECT_EQ(shared.get(), before) << "a command owned once is edited in place";
}

TEST(ScheduleRecords, IdentityIsFreshPerObjectAndIgnoredByEquality) {
  Schedule a;
  // A copy gets a new identity but still compares equal, since equality skips identity.
  Schedule b = a;
  EXPECT_NE(a.identity.value(), b.identity.value());
  EXPECT_EQ(a, b);
  const auto before = b.identity.value();
  b = a;
  EXPECT_NE(b.identity.value(), before) << "assignment replaces the whole schedule, so it is a new identity";
  Schedule moved = std::move(b);
  EXPECT_NE(moved.identity.value(), a.identity.value());
}

TEST(ScheduleRecords, AllocationKindForms) {
  // Only Home and HomeAlias carry a home address; staging buffers do not.
  EXPECT_TRUE(AllocationKind::home().has_home_address());
  EXPECT_TRUE(AllocationKind::home_alias(TensorId{3}).has_home_address());
  EXPECT_FALSE(AllocationKind::exchange_staging(2).has_home_address());
  EXPECT_EQ(fmt::format("{}", AllocationKind::home()), "Home");
  EXPECT_EQ(fmt::format("{}", AllocationKind::home_alias(TensorId{3})), "HomeAlias { source: TensorId(3) }");
  EXPECT_EQ(fmt::format("{}", AllocationKind::exchange_staging(2)), "ExchangeStaging { phase: 2 }");
}

TEST(ScheduleRecords, DebugForms) {
  const Allocation allocation{TensorId{0}, 3, 0x60000, 64, 0, 2, AllocationKind::exchange_staging(1)};
  // Addresses print in decimal: 0x60000 is 393216.
  EXPECT_EQ(fmt::format("{}", allocation),
            "Allocation { tensor: TensorId(0), tile: 3, address: 393216, size: 64, live_from: 0, live_until: 2, kind: "
            "ExchangeStaging { phase: 1 } }");
  const Transfer transfer{0, 1, TensorId{4}, 16, 0x50000};
  // An optional staging address prints as Some(value); 0x50000 is 327680.
  EXPECT_EQ(fmt::format("{}", transfer),
            "Transfer { source_tile: 0, destination_tile: 1, tensor: TensorId(4), bytes: 16, staging_address: "
            "Some(327680) }");
  // The whole schedule prints as a long text, so the test only searches for fragments of the
  // compute phase and its metadata map.
  const auto text = fmt::format("{}", small_schedule());
  EXPECT_NE(text.find("Compute { op: OpId(1)"), std::string::npos) << text;
  EXPECT_NE(text.find("metadata: {\"label\": \"x\"}"), std::string::npos) << text;
}

TEST(ScheduleRecords, EnumsPrintTheirVariantNames) {
  EXPECT_EQ(fmt::format("{}", Sharding::Columns), "Columns");
  EXPECT_EQ(fmt::format("{}", Sharding::Heads), "Heads");
  // The width spec right-aligns the name "Low" in six columns.
  EXPECT_EQ(fmt::format("{:>6}", MemoryPlacement::Low), "   Low") << "enum names take string format specs";
  EXPECT_EQ(debug::to_string(std::vector<TensorKind>{TensorKind::Weight, TensorKind::Intermediate}),
            "[Weight, Intermediate]");
}

TEST(MemoryArenaRecord, Constructors) {
  EXPECT_EQ(MemoryArena::low(1, 2), (MemoryArena{1, 2, MemoryPlacement::Low}));
  EXPECT_EQ(MemoryArena::high(1, 2), (MemoryArena{1, 2, MemoryPlacement::High}));
  // with_placement keeps base and limit and swaps only the placement.
  EXPECT_EQ(MemoryArena::with_placement(MemoryArena::low(1, 2), MemoryPlacement::High), MemoryArena::high(1, 2));
  EXPECT_EQ(fmt::format("{}", MemoryArena::high(1, 2)), "MemoryArena { base: 1, limit: 2, placement: High }");
}

// Per-transfer checks run first, in list order, and stop at the first failure. Staging overlaps
// are checked only after every transfer passes, separately for each destination tile, whatever
// order the ranges are listed in.
TEST(ValidateTransfers, ChecksEachTransferThenStagingOverlaps) {
  auto t = [](std::uint16_t from, std::uint16_t to, std::size_t tensor, std::uint32_t bytes,
              std::optional<std::uint32_t> address = std::nullopt) {
    return Transfer{from, to, TensorId{tensor}, bytes, address};
  };
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    CompileError::Kind kind;
    std::string message;  // empty: accepted
  };
  // The kind is read only for rejected cases; accepted cases pass G, which goes unused.
  const auto G = CompileError::Kind::Graph;
  const auto M = CompileError::Kind::Memory;
  // A staging address of 0xFFFFFFFC plus 8 bytes passes 2^32 and is a memory error, while plus 3
  // bytes it ends at 2^32 - 1 and is accepted. A 64-byte range at 0x50000 only touches one at
  // 0x50040, but a 65-byte range reaches one byte into it.
  const Case cases[] = {
      {"none", {}, G, ""},
      {"two tensors to one tile", {t(0, 1, 1, 64), t(0, 1, 2, 64)}, G, ""},
      {"one tensor to two tiles", {t(0, 1, 1, 64), t(0, 2, 1, 64)}, G, ""},
      {"one tensor twice to one tile",
       {t(0, 1, 1, 64), t(2, 1, 1, 64)},
       G,
       "multiple sends target one tensor region in an epoch"},
      {"to its own tile", {t(3, 3, 1, 64)}, G, "invalid exchange transfer"},
      {"zero bytes", {t(0, 1, 1, 0)}, G, "invalid exchange transfer"},
      {"unaligned staging", {t(0, 1, 1, 64, 0x50002)}, G, "exchange staging address is not word aligned"},
      {"staging past 32 bits", {t(0, 1, 1, 8, 0xFFFFFFFC)}, M, "exchange staging address overflow"},
      {"staging ending at 2^32 - 1", {t(0, 1, 1, 3, 0xFFFFFFFC)}, G, ""},
      {"touching staging ranges", {t(0, 1, 1, 64, 0x50000), t(0, 1, 2, 64, 0x50040)}, G, ""},
      {"staging ranges overlapping by one byte",
       {t(0, 1, 1, 65, 0x50000), t(0, 1, 2, 64, 0x50040)},
       M,
       "direct exchange staging regions overlap on one tile"},
      {"contained staging range listed first",
       {t(0, 1, 2, 4, 0x50010), t(0, 1, 1, 64, 0x50000)},
       M,
       "direct exchange staging regions overlap on one tile"},
      {"same staging range on two tiles", {t(0, 1, 1, 64, 0x50000), t(0, 2, 1, 64, 0x50000)}, G, ""},
      {"transfer checks come first, in order",
       {t(0, 1, 1, 65, 0x50000), t(0, 1, 2, 64, 0x50040), t(4, 4, 3, 4)},
       G,
       "invalid exchange transfer"},
      {"duplicate reported at the second send",
       {t(0, 1, 1, 64), t(2, 1, 1, 64), t(0, 1, 5, 64, 0x50001)},
       G,
       "multiple sends target one tensor region in an epoch"},
  };
  for (const auto& c : cases) {
    // A status holding a value means the transfers were accepted.
    const auto status = validate_transfers(c.transfers);
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().to_string();
    } else {
      EXPECT_TRUE(testing::FailsWith(status, c.kind, c.message)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel
