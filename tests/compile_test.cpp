/*
 * Checks the compiler end to end: option and graph validation, how one tensor is split over tiles
 * and how many bytes each shard takes, the exchange, compute and allocation output of compile on
 * small hand-built graphs, the encoder and random graphs, logging, and the first-fit region
 * allocator. Compiled schedules are passed to expect_legal_placement, which checks alignment,
 * window and arena bounds, and byte clashes between live blocks without relying on the compiler's
 * own validator. walk_first_fit is a slow reference version of the first-fit walk, and
 * allocate_region is compared against it on random requests. Several tests work out expected
 * addresses and sizes from the default exchange window and arenas.
 */
#include "qel/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qel/encoder.hpp"
#include "qel/validation.hpp"
#include "support/capture_sink.hpp"
#include "support/random_graph.hpp"
#include "support/test_matchers.hpp"

namespace qel {
namespace {

using testing::FailsWithGraph;
using testing::FailsWithMemory;

// Independent legality check of a compiled schedule: every block aligned and
// inside one arena (homes) or the exchange window (landing buffers), and no
// two blocks of one tile live together over shared bytes.
void expect_legal_placement(const Schedule& schedule, const CompilerOptions& options) {
  // The first pass checks each block on its own. The second pass checks pairs of blocks.
  for (const auto& a : schedule.allocations) {
    // Both the start and the length must be multiples of COMPILE_ALIGNMENT, so that the next block
    // placed after this one is aligned too.
    EXPECT_EQ(a.address % COMPILE_ALIGNMENT, 0U) << debug::to_string(a);
    EXPECT_EQ(a.size % COMPILE_ALIGNMENT, 0U) << debug::to_string(a);
    EXPECT_LT(a.tile, options.tile_count);
    // Landing buffers have to stay inside the exchange window, and every other kind has to stay
    // inside a data arena.
    if (a.kind.is_exchange_staging()) {
      EXPECT_GE(a.address, options.exchange_base) << debug::to_string(a);
      // The end is widened to 64 bits so that a block near the top of the 32-bit space cannot wrap
      // around to a small number and pass.
      EXPECT_LE(std::uint64_t{a.address} + a.size, options.exchange_limit) << debug::to_string(a);
    } else {
      // The block must fit wholly inside a single arena. A block that crosses the shared edge of
      // two touching arenas is inside neither one, so it fails.
      EXPECT_TRUE(std::ranges::any_of(options.data_arenas, [&](const MemoryArena& arena) {
        return arena.base <= a.address && std::uint64_t{a.address} + a.size <= arena.limit;
      })) << debug::to_string(a);
    }
  }
  // Every unordered pair is tested once, so the cost grows with the square of the allocation
  // count.
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < schedule.allocations.size(); ++j) {
      const auto& a = schedule.allocations[i];
      const auto& b = schedule.allocations[j];
      // Blocks on different tiles never conflict, and blocks whose lifetimes do not overlap may
      // share bytes, because that is how dead storage is reused.
      if (a.tile == b.tile && lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
        // Byte ranges are half-open: a block that ends exactly where another starts is allowed.
        EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address)
            << debug::to_string(a) << " vs " << debug::to_string(b);
      }
    }
  }
  // The schedule's own validator must also accept every schedule that passes the checks above.
  EXPECT_TRUE(schedule.validate_allocations().has_value());
}

// Builds the encoder graph from the default EncoderConfig. A build failure is recorded as a test
// failure.
Graph encoder() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  return *graph;
}

// Arena high runs from 0x58000 to 0x80000 and arena low from 0x88000 to 0xe0000, so the bytes from
// 0x80000 to 0x88000 are in no arena. The high arena starts exactly at the exchange limit.
TEST(CompilerOptions, DefaultsLeaveTheInterleavedRegionFree) {
  const CompilerOptions options;
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.exchange_base, 0x50000U);
  EXPECT_EQ(options.exchange_limit, 0x58000U);
  EXPECT_EQ(options.data_arenas,
            (std::vector<MemoryArena>{MemoryArena::high(0x58000, 0x80000), MemoryArena::low(0x88000, 0xe0000)}));
}

// The graph is the smallest valid one, a single input that is also the output, so only the options
// decide whether compile succeeds.
TEST(Compile, RejectsInvalidOptions) {
  Graph graph;
  graph.mark_output(graph.input("x", {4}));
  struct Case {
    const char* name;
    void (*edit)(CompilerOptions&);
    bool valid;
  };
  // Each case changes the defaults at one boundary. The window cannot be widened past 0x50000 to
  // 0x58000, even by one word, and it cannot be empty. Arenas may start at the exchange limit but
  // not inside the window. Arenas must be non-empty, listed with strictly increasing bases and
  // non-overlapping; touching arenas are allowed.
  const Case cases[] = {
      {"defaults", [](CompilerOptions&) {}, true},
      {"tile count 0", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"tile count 1", [](CompilerOptions& o) { o.tile_count = 1; }, true},
      {"tile count 65535", [](CompilerOptions& o) { o.tile_count = 65535; }, true},
      {"exchange base below the window", [](CompilerOptions& o) { o.exchange_base = 0x4fffc; }, false},
      {"exchange limit above the window", [](CompilerOptions& o) { o.exchange_limit = 0x58004; }, false},
      {"empty exchange window", [](CompilerOptions& o) { o.exchange_base = o.exchange_limit = 0x54000; }, false},
      {"narrower exchange window",
       [](CompilerOptions& o) {
         o.exchange_base = 0x51000;
         o.exchange_limit = 0x52000;
       },
       true},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
      {"empty arena", [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x60000, 0x60000)}; }, false},
      {"arena starting below the exchange limit",
       [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x57ff0, 0x60000)}; }, false},
      {"arena starting at the exchange limit",
       [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x58000, 0x60000)}; }, true},
      {"overlapping arenas",
       [](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x60000, 0x70000), MemoryArena::low(0x6fff0, 0x80000)};
       },
       false},
      {"decreasing arenas",
       [](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x90000, 0xa0000), MemoryArena::low(0x60000, 0x70000)};
       },
       false},
      {"equal arena bases",
       [](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x60000, 0x61000), MemoryArena::low(0x60000, 0x70000)};
       },
       false},
      {"touching arenas",
       [](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x60000, 0x70000), MemoryArena::low(0x70000, 0x80000)};
       },
       true},
  };
  // A fresh default CompilerOptions is made for each case, so one case's edit never carries over
  // into the next case.
  for (const auto& c : cases) {
    CompilerOptions options;
    c.edit(options);
    const auto result = compile(graph, options);
    if (c.valid) {
      // gtest builds the streamed message only when the check fails, so error() is read only when
      // the result holds no value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    } else {
      EXPECT_TRUE(FailsWithGraph(result, "invalid compiler options")) << c.name;
    }
  }
}

// The graph has no outputs and a tile count of 0 is also invalid, yet the graph error is the one
// reported, so the graph is checked before the options.
TEST(Compile, GraphErrorsComeBeforeOptionErrors) {
  Graph graph;
  graph.input("x", {4});
  EXPECT_TRUE(FailsWithGraph(compile(graph, CompilerOptions{.tile_count = 0}), "graph has no outputs"));
}

// In base, x is tensor 0 and the gelu result is tensor 1. That makes 2 the first id past the end
// and ALL_ONES the largest possible id.
TEST(Compile, HandBuiltIdsThatNameNoTensorAreGraphErrors) {
  Graph base;
  const auto x = base.input("x", {2, 2});
  ASSERT_TRUE(base.gelu("g", x).has_value());
  base.mark_output(TensorId{1});
  struct Case {
    const char* why;
    std::function<void(Graph&)> corrupt;
    const char* message;
  };
  // A bad output id is reported by its number, printed as the full 64-bit value. A bad operand or
  // result is reported by the name of the op that holds it. Inserting at begin puts the bad output
  // in front of the good one.
  const Case cases[] = {
      {"output just past the tensors", [](Graph& g) { g.outputs.push_back(TensorId{2}); }, "invalid output 2"},
      {"output far past the tensors", [](Graph& g) { g.outputs.insert(g.outputs.begin(), TensorId{ALL_ONES}); },
       "invalid output 18446744073709551615"},
      {"operand just past the tensors", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{2}); }, "invalid op g"},
      {"operand far past the tensors", [](Graph& g) { g.ops[0].inputs[0] = TensorId{ALL_ONES}; }, "invalid op g"},
      {"result just past the tensors", [](Graph& g) { g.ops[0].output = TensorId{2}; }, "invalid op g"},
      {"result far past the tensors", [](Graph& g) { g.ops[0].output = TensorId{ALL_ONES}; }, "invalid op g"},
  };
  // Each case corrupts its own copy of base. validate() and compile() must give the same message,
  // so compile reports these graph errors the same way validate() does.
  for (const Case& c : cases) {
    Graph graph = base;
    c.corrupt(graph);
    EXPECT_TRUE(FailsWithGraph(graph.validate(), c.message)) << c.why;
    EXPECT_TRUE(FailsWithGraph(compile(graph), c.message)) << c.why;
  }
}

// The shard count is the tensor's bytes divided by 1024 and rounded up, capped at the tile count;
// for example, 257 floats are 1028 bytes and give 2 shards. Local bytes are whole elements per
// shard: 3001 elements over 4 shards gives 751 elements, which is 3004 bytes. 300 by 1000 floats
// is 300000 elements over 64 shards, which gives 4688 elements, or 18752 bytes, even though the
// sharding is reported as Rows. The Sharding value follows the tensor's kind and rank.
TEST(Layouts, ShardCountsShardingAndLocalBytes) {
  struct Case {
    TensorKind kind;
    std::vector<std::size_t> shape;
    std::uint16_t tile_count;
    std::size_t shards;
    Sharding sharding;
    std::uint32_t local;
  };
  const Case cases[] = {
      {TensorKind::Input, {100}, 64, 1, Sharding::Replicated, 400},
      {TensorKind::Input, {256}, 64, 1, Sharding::Replicated, 1024},
      {TensorKind::Input, {257}, 64, 2, Sharding::Replicated, 516},  // whole elements per tile
      {TensorKind::Input, {3000}, 64, 12, Sharding::Replicated, 1000},
      {TensorKind::Input, {3000}, 4, 4, Sharding::Replicated, 3000},
      {TensorKind::Input, {3001}, 4, 4, Sharding::Replicated, 3004},
      {TensorKind::Input, {1}, 1, 1, Sharding::Replicated, 4},
      {TensorKind::Input, {300, 1000}, 64, 64, Sharding::Rows, 18752},
      {TensorKind::Weight, {30, 100}, 64, 12, Sharding::Columns, 1000},
      {TensorKind::Weight, {3000}, 64, 12, Sharding::Replicated, 1000},
      {TensorKind::Weight, {3, 10, 100}, 64, 12, Sharding::Heads, 1000},
      {TensorKind::Intermediate, {30, 100}, 64, 12, Sharding::Rows, 1000},
      {TensorKind::Output, {2, 3, 4, 5}, 64, 1, Sharding::Heads, 480},
      {TensorKind::Output, {2, 2}, 64, 1, Sharding::Rows, 16},
  };
  for (const auto& c : cases) {
    // The id 5 is an arbitrary value, used only to check that the layout carries the tensor's id.
    const Tensor tensor{TensorId{5}, "t", DType::F32, c.shape, c.kind, std::nullopt};
    const Layout layout = choose_layout(tensor, c.tile_count);
    EXPECT_EQ(layout.tensor, TensorId{5});
    EXPECT_EQ(layout.tiles.size(), c.shards) << debug::to_string(tensor);
    // Shards are placed on consecutive tiles starting at tile 0.
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
      EXPECT_EQ(layout.tiles[i], i);
    }
    EXPECT_EQ(layout.sharding, c.sharding) << debug::to_string(tensor);
    EXPECT_EQ(layout.alignment, 16U);
    EXPECT_EQ(local_bytes(tensor, layout), c.local) << debug::to_string(tensor);
  }
}

// The worker count is 1 below 96 elements and 6 from 96 up, so 95 elements (5 by 19) gives 1 and
// 96 elements (8 by 12) gives 6. The last shape holds 2^93 elements. Taken modulo 2^64 that would
// be 0 and give 1 worker, so a result of 6 shows the element count does not wrap.
TEST(Layouts, WorkerCountFromNinetySixElements) {
  const std::pair<std::vector<std::size_t>, std::uint8_t> cases[] = {
      {{1}, 1}, {{95}, 1}, {{96}, 6}, {{8, 12}, 6}, {{5, 19}, 1}, {{1u << 31, 1u << 31, 1u << 31}, 6}};
  for (const auto& [shape, workers] : cases) {
    EXPECT_EQ(worker_count(Tensor{TensorId{0}, "t", DType::F32, shape, TensorKind::Input, std::nullopt}), workers);
  }
}

TEST(Layouts, ShardsBeyondThirtyTwoBitsAreAMemoryErrorNotAWrap) {
  struct Case {
    std::vector<std::size_t> shape;
    std::uint16_t tiles;
    bool fits;
  };
  const Case cases[] = {
      {{0x3FFFFFFC}, 1, true},                                    // 0xFFFFFFF0 bytes: the largest 16-aligned count
      {{0x3FFFFFFD}, 1, false},                                   // 0xFFFFFFF4 bytes would align past 32 bits
      {{0x40000000}, 1, false},                                   // 4 GiB
      {{0x40000000}, 2, true},                                    // 2 GiB per tile
      {{std::size_t{1} << 40, std::size_t{1} << 40}, 64, false},  // the byte count overflows a word
      {{std::size_t{1} << 62}, 64, false},                        // elements fit a word, bytes do not
  };
  for (const auto& c : cases) {
    const Tensor tensor{TensorId{0}, "huge", DType::F32, c.shape, TensorKind::Input, std::nullopt};
    // local_bytes returns a result that can hold an error. An oversized shard is reported as a
    // memory error and is never truncated to 32 bits.
    const auto local = local_bytes(tensor, choose_layout(tensor, c.tiles));
    if (c.fits) {
      EXPECT_TRUE(local.has_value()) << debug::to_string(c.shape);
    } else {
      EXPECT_TRUE(FailsWithMemory(local, "tensor huge shard size exceeds 32 bits")) << debug::to_string(c.shape);
    }
  }
  // The shape holds 2^80 elements. compile passes the same memory error up from layout sizing.
  Graph graph;
  graph.mark_output(graph.input("huge", {std::size_t{1} << 40, std::size_t{1} << 40}));
  EXPECT_TRUE(FailsWithMemory(compile(graph), "tensor huge shard size exceeds 32 bits"));
}

// a takes 4096 bytes, so it is split into 4 shards of 1024 bytes on tiles 0 to 3. y takes 12000
// bytes, so it is split into 12 shards, and every tile that computes a part of y needs a copy of a
// shard of a.
TEST(Compile, OperandOnFewerTilesIsCopiedToEveryExtraOutputTile) {
  Graph graph;
  const auto a = graph.input("a", {4, 256});     // 4 KiB: tiles 0..3
  const auto w = graph.weight("w", {256, 750});  // spans every tile; shards already in place
  const auto y = graph.matmul("y", a, w);        // 12000 bytes: tiles 0..11
  ASSERT_TRUE(y.has_value());
  graph.mark_output(*y);
  const CompilerOptions options;
  const auto schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();

  ASSERT_EQ(schedule->phases.size(), 2U);
  const auto* exchange = schedule->phases[0].as_exchange();
  ASSERT_NE(exchange, nullptr);
  std::vector<Transfer> expected;
  // Each extra tile d receives the single 1024-byte shard held by tile d mod 4; for example, tile
  // 7 receives its shard from tile 3. Each destination gets exactly one transfer.
  for (std::uint16_t d = 4; d < 12; ++d) {
    expected.push_back(Transfer{static_cast<std::uint16_t>(d % 4), d, a, 1024, std::nullopt});
  }
  EXPECT_EQ(exchange->transfers, expected);

  const auto* compute = schedule->phases[1].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{0});
  // There is one command for each output tile, in tile order.
  ASSERT_EQ(compute->commands.size(), 12U);
  for (std::uint16_t t = 0; t < 12; ++t) {
    const KernelCommand& command = *compute->commands[t];
    EXPECT_EQ(command.tile, t);
    EXPECT_EQ(command.output, *y);
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{a, w}));
    EXPECT_TRUE(command.arguments.empty());
    EXPECT_TRUE(command.metadata.empty());
    // y has 3000 elements, which is at least 96, so 6 workers are used. Only the last tile, tile
    // 11, is marked "tail".
    EXPECT_EQ(command.specialization, (SpecializationKey{"matmul", {4, 750}, 6, t == 11 ? "tail" : "body", 16}));
  }

  std::vector<Allocation> landing;
  for (const auto& allocation : schedule->allocations) {
    if (allocation.kind.is_exchange_staging()) {
      landing.push_back(allocation);
    }
  }
  ASSERT_EQ(landing.size(), 8U);
  for (std::size_t i = 0; i < landing.size(); ++i) {
    // Every landing buffer starts at 0x50000, the bottom of the default exchange window. They can
    // share that address because each one is on a different tile, tiles 4 to 11, and each is
    // tagged with staging phase 0.
    EXPECT_EQ(landing[i], (Allocation{a, static_cast<std::uint16_t>(4 + i), 0x50000, 1024, 0, 1,
                                      AllocationKind::exchange_staging(0)}));
  }
  // Phase 1 reads the landing buffer on the extra tiles and the home shard on
  // the tiles that already hold one.
  const AllocationIndex index(schedule->allocations);
  // compute_input_address takes a tensor, a tile and a phase, and returns the address that the
  // phase reads from.
  EXPECT_EQ(index.compute_input_address(a, 7, 1), 0x50000U);
  EXPECT_EQ(index.compute_input_address(a, 2, 1), index.home_address(a, 2));
  expect_legal_placement(*schedule, options);
}

// Each tensor has 256 floats, which is exactly 1024 bytes, so each one gets a single shard on tile
// 0. The three ops become compute phases 0, 1 and 2.
TEST(Compile, LifetimesAndHomeBlocks) {
  // x -> g = gelu(x) (never read), n = layer_norm(x) -> out = add(n, x).
  Graph graph;
  const auto x = graph.input("x", {4, 64});
  const auto g = graph.gelu("g", x);
  const auto n = graph.layer_norm("n", x, 1e-5F);
  ASSERT_TRUE(g && n);
  const auto out = graph.add("out", *n, x);
  ASSERT_TRUE(out);
  graph.mark_output(*out);
  const auto schedule = compile(graph);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
  // Lifetimes are half-open phase ranges, and 3 is the phase count. Inputs start at 0, results
  // start at the phase that produces them, and a tensor that is read or output stays live until 3.
  ASSERT_EQ(schedule->phases.size(), 3U);  // no operand moves: every tensor is on one tile

  // Returns the lifetime of the first allocation of the tensor, or a pair of ALL_ONES values if
  // the tensor has none.
  auto lifetime = [&](TensorId tensor) {
    for (const auto& a : schedule->allocations) {
      if (a.tensor == tensor) {
        return std::pair{a.live_from, a.live_until};
      }
    }
    return std::pair{ALL_ONES, ALL_ONES};
  };
  EXPECT_EQ(lifetime(x), (std::pair<std::size_t, std::size_t>{0, 3}));
  EXPECT_EQ(lifetime(*g), (std::pair<std::size_t, std::size_t>{0, 1})) << "an unread result covers its own phase";
  EXPECT_EQ(lifetime(*n), (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_EQ(lifetime(*out), (std::pair<std::size_t, std::size_t>{2, 3}));
  // g is dead from phase 1 on, so n reuses its bytes; x, n and out are live
  // together in phase 2 and stack up from the bottom of the first arena.
  EXPECT_EQ(schedule->allocations, (std::vector<Allocation>{
                                       {x, 0, 0x58000, 1024, 0, 3, AllocationKind::home()},
                                       {*g, 0, 0x58400, 1024, 0, 1, AllocationKind::home()},
                                       {*n, 0, 0x58400, 1024, 1, 3, AllocationKind::home()},
                                       {*out, 0, 0x58800, 1024, 2, 3, AllocationKind::home()},
                                   }));
  // 0x8c00 equals the end of out's block (0x58800 + 0x400 = 0x58c00) minus the default exchange
  // base 0x50000.
  EXPECT_EQ(schedule->peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8c00}}));
  EXPECT_EQ(schedule->layouts.size(), 4U);
  EXPECT_TRUE(schedule->validate_allocations().has_value());
}

// With no ops there are no phases. The input still gets one home block on each tile, and its
// lifetime is empty, [0, 0).
TEST(Compile, LoneInputMarkedAsOutputHasNoPhases) {
  Graph graph;
  graph.mark_output(graph.input("x", {3000}));
  const auto schedule = compile(graph, CompilerOptions{.tile_count = 4});
  ASSERT_TRUE(schedule.has_value());
  EXPECT_TRUE(schedule->phases.empty());
  ASSERT_EQ(schedule->layouts.size(), 1U);
  ASSERT_EQ(schedule->allocations.size(), 4U);
  for (std::uint16_t t = 0; t < 4; ++t) {
    // Each shard holds 750 floats, which is 3000 bytes, but the block is 3008 bytes: the size
    // rounded up to the next multiple of 16.
    EXPECT_EQ(schedule->allocations[t], (Allocation{TensorId{0}, t, 0x58000, 3008, 0, 0, AllocationKind::home()}));
  }
  EXPECT_EQ(schedule->tile_count, 4);
  EXPECT_EQ(schedule->peak_sram.size(), 4U);
}

TEST(Compile, AnOperandUsedTwiceMovesOnce) {
  // There is no builder for Mul, and validation does not check its shapes: a
  // larger output than its operand makes the operand move, once per tile.
  Graph graph;
  const auto x = graph.input("x", {4, 256});
  // The result has 12 by 256 floats, which is 12288 bytes in 12 shards, while x has 4 shards. Ids
  // and ops are filled in by hand in the order the builders would use.
  graph.tensors.push_back(Tensor{TensorId{1}, "m", DType::F32, {12, 256}, TensorKind::Intermediate, OpId{0}});
  graph.ops.push_back(Op{OpId{0}, "m", op_kind::Mul{}, {x, x}, TensorId{1}});
  graph.mark_output(TensorId{1});
  const auto schedule = compile(graph);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
  ASSERT_EQ(schedule->phases.size(), 2U);
  // There are 8 transfers, one for each tile from 4 to 11. x is not moved a second time for its
  // second use as an operand.
  EXPECT_EQ(schedule->phases[0].as_exchange()->transfers.size(), 8U);
  const auto& command = *schedule->phases[1].as_compute()->commands[0];
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{x, x}));
  EXPECT_EQ(command.specialization.operation, "mul");
}

// The high arena holds 0x28000 bytes (163840) and the low arena holds 0x58000 bytes (360448). Both
// are smaller than the 400000 bytes that a single tile needs.
TEST(Compile, ReportsTheFirstTensorWithoutRoom) {
  Graph graph;
  const auto x = graph.input("x", {1, 100000});  // 400000 bytes on one tile: larger than either arena
  graph.mark_output(x);
  EXPECT_TRUE(FailsWithMemory(compile(graph, CompilerOptions{.tile_count = 1}),
                              "tile 0 has no arena for 400000 bytes allocating x"));
  // Landing buffers go to the exchange window only, however much arena room
  // is left.
  Graph moved;
  const auto a = moved.input("a", {4, 256});
  const auto w = moved.weight("w", {256, 750});
  const auto y = moved.matmul("y", a, w);
  ASSERT_TRUE(y);
  moved.mark_output(*y);
  CompilerOptions narrow;
  // The window from 0x57c00 to 0x58000 holds 0x400 bytes, exactly one 1024-byte shard of a per
  // tile.
  narrow.exchange_base = 0x57c00;  // exactly one 1 KiB landing buffer per tile
  EXPECT_TRUE(compile(moved, narrow).has_value());
  // Now the window holds only 1008 bytes. Tile 4, the first tile that needs a landing buffer,
  // fails, even though the data arenas still have plenty of room.
  narrow.exchange_base = 0x57c10;
  EXPECT_TRUE(FailsWithMemory(compile(moved, narrow),
                              "tile 4 has no arena for 1024 bytes allocating tensor 0 exchange staging"));
}

TEST(Compile, EncoderScheduleIsDeterministicAndLegal) {
  const Graph graph = encoder();
  const CompilerOptions options;
  const auto first = compile(graph, options);
  const auto second = compile(graph, options);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_GE(first->phases.size(), 15U);
  std::size_t compute_phases = 0;
  // Compute phases must carry op ids 0, 1, 2 and so on in order, and every exchange phase must
  // come right before a compute phase. ASSERT_LT stops the test before phases[p + 1] could be read
  // past the end.
  for (std::size_t p = 0; p < first->phases.size(); ++p) {
    if (const auto* compute = first->phases[p].as_compute()) {
      EXPECT_EQ(compute->op, OpId{compute_phases});
      ++compute_phases;
    } else {
      ASSERT_LT(p + 1, first->phases.size());
      EXPECT_NE(first->phases[p + 1].as_compute(), nullptr) << "every exchange feeds the next compute phase";
      EXPECT_TRUE(validate_transfers(first->phases[p].as_exchange()->transfers).has_value());
    }
  }
  EXPECT_EQ(compute_phases, 15U);
  EXPECT_EQ(first->layouts.size(), 22U);
  for (const auto& [tile, peak] : first->peak_sram) {
    EXPECT_LT(peak, 0x8e000U) << "tile " << tile;
  }
  EXPECT_TRUE(
      std::ranges::any_of(first->allocations, [](const Allocation& a) { return a.kind.is_exchange_staging(); }));
  expect_legal_placement(*first, options);
}

// The same legality check is run at a scale where the allocation count passes 20000. This mainly
// tests that the allocator and the validator stay correct with that many blocks.
TEST(Compile, LargeEncoderOnEveryTileValidates) {
  const auto graph = encoder_graph(EncoderConfig{512, 1024, 16, 4096});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{.tile_count = 1472});
  ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
  EXPECT_GT(schedule->allocations.size(), 20000U);
  EXPECT_TRUE(schedule->validate_allocations().has_value());
}

// Random graphs from every builder, over rank-2 tensors of varied sizes so
// that operands often span fewer tiles than results and must move; checked by
// the independent legality check and for determinism.
TEST(Compile, RandomGraphsCompileIntoLegalSchedules) {
  // A fixed seed makes every run produce the same 60 graphs, so a failure can be reproduced.
  std::mt19937_64 random(1234);
  std::size_t transfers = 0;
  for (int round = 0; round < 60; ++round) {
    const Graph graph = testing::random_graph(random, 14);
    CompilerOptions options;
    // Tile counts range from 4 to 23, so tensors of one size are split into different shard counts
    // from round to round.
    options.tile_count = static_cast<std::uint16_t>(4 + random() % 20);
    const auto schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    // Compiling a second time must give an equal result, whether that result is a schedule or an
    // error.
    EXPECT_EQ(schedule, compile(graph, options));
    for (const auto& phase : schedule->phases) {
      if (const auto* exchange = phase.as_exchange()) {
        transfers += exchange->transfers.size();
      }
    }
    expect_legal_placement(*schedule, options);
  }
  // The transfers are summed over all rounds, to show that the random graphs really move operands
  // between tiles.
  EXPECT_GT(transfers, 100U) << "the graphs must exercise exchanges";
}

TEST(Compile, LogsStartAndOnSuccessOnlyTheFinalEvents) {
  {
    testing::ScopedCapture capture;
    Graph graph;
    const auto x = graph.input("x", {4, 256});
    const auto w = graph.weight("w", {256, 750});
    graph.mark_output(*graph.matmul("y", x, w));
    const auto schedule = compile(graph);
    ASSERT_TRUE(schedule.has_value());
    // A successful compile logs exactly three events. The start event is at Info and gives op,
    // tensor and tile counts (1, 3 and 64 here). Next comes a Debug event with the SRAM peak. Last
    // comes an Info event for completion.
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].message, "compiling graph");
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "qel_compiler");
    EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"operations", "1"}, {"tensors", "3"}, {"tiles", "64"}}));
    EXPECT_EQ(events[1].message, "planned tile SRAM");
    EXPECT_EQ(events[1].level, log::Level::Debug);
    // The logged peak_bytes is the largest peak over all tiles, so the test works it out the same
    // way from peak_sram.
    std::uint32_t peak = 0;
    for (const auto& [tile, bytes] : schedule->peak_sram) {
      peak = std::max(peak, bytes);
    }
    EXPECT_EQ(events[1].fields, (std::vector<log::Field>{{"peak_bytes", std::to_string(peak)}}));
    EXPECT_EQ(events[2].message, "graph compilation completed");
    EXPECT_EQ(events[2].level, log::Level::Info);
    // The matmul needs one exchange and one compute phase, so 2 phases are logged, as in the
    // earlier matmul test.
    EXPECT_EQ(events[2].fields, (std::vector<log::Field>{{"phases", "2"},
                                                         {"allocations", std::to_string(schedule->allocations.size())},
                                                         {"peak_bytes", std::to_string(peak)}}));
  }
  {
    testing::ScopedCapture capture;
    Graph graph;
    graph.input("x", {4});
    // The graph has no outputs, so compile fails. The start event still carries tiles=7, which
    // shows it is logged before validation.
    EXPECT_FALSE(compile(graph, CompilerOptions{.tile_count = 7}).has_value());
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, "compiling graph");
    // No further event follows on failure: neither an SRAM event nor a completion event is logged.
    EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"operations", "0"}, {"tensors", "1"}, {"tiles", "7"}}));
  }
}

// Builds a home-block request with an alignment of 16 and tensor 0 unless other values are given.
RegionRequest request(std::uint16_t tile, std::uint32_t size, std::size_t from, std::size_t until,
                      std::uint32_t alignment = 16, std::size_t tensor = 0) {
  return RegionRequest{TensorId{tensor}, tile, size, from, until, alignment, AllocationKind::home()};
}

// The first arena holds 256 bytes and the second holds 1024. A 512-byte block therefore only fits
// the second arena, and the 256-byte block c fills the first arena completely.
TEST(AllocateRegion, FirstFitNeverSpansAHoleBetweenArenas) {
  const MemoryArena arenas[] = {MemoryArena::low(0x58000, 0x58100), MemoryArena::low(0x60000, 0x60400)};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  const auto first = allocate_region(allocations, by_tile, request(3, 512, 0, 2, 32), arenas, "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->address, 0x60000U);
  // The lifetime [2, 4) does not overlap a's [0, 2), so b gets a's bytes.
  const auto second = allocate_region(allocations, by_tile, request(3, 512, 2, 4, 32, 1), arenas, "b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->address, 0x60000U) << "dead storage is reused";
  const auto third = allocate_region(allocations, by_tile, request(3, 256, 1, 3, 32, 2), arenas, "c");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->address, 0x58000U);
  // d's lifetime [1, 3) overlaps both a and b at 0x60000, so first-fit moves d to the end of that
  // block, 0x60200, which fills the arena.
  const auto fourth = allocate_region(allocations, by_tile, request(3, 512, 1, 3, 32, 3), arenas, "d");
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->address, 0x60200U);
  // At phase 1, c fills the first arena, and a and d fill the second, so there is no room
  // anywhere. The failed request does not add an allocation.
  EXPECT_TRUE(FailsWithMemory(allocate_region(allocations, by_tile, request(3, 16, 1, 2, 32, 4), arenas, "tensor e"),
                              "tile 3 has no arena for 16 bytes allocating tensor e"));
  ASSERT_EQ(allocations.size(), 4U);
  EXPECT_EQ(allocations[2], *third);
  ASSERT_GE(by_tile.size(), 4U);
  // by_tile is indexed by tile number, so it grows to cover tile 3. Each entry lists that tile's
  // indexes into allocations, in the order they were placed.
  EXPECT_EQ(by_tile[3], (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(by_tile[0].empty());
  // Another tile is empty.
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 16, 1, 2, 32), arenas, "f")->address, 0x58000U);
}

TEST(AllocateRegion, EdgesOfTheAddressSpace) {
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  // The arena runs from 0xFFFFFF00 to 0xFFFFFFFF, the top of the 32-bit space.
  const MemoryArena top[] = {MemoryArena::low(0xFFFFFF00, 0xFFFFFFFF)};
  // A candidate whose end passes 32 bits is an overflow, even though it would
  // not fit the arena anyway.
  EXPECT_TRUE(
      FailsWithMemory(allocate_region(allocations, by_tile, request(0, 0x100, 0, 1), top, "x"), "address overflow"));
  // 0xF0 bytes fit exactly, ending at 0xFFFFFFF0.
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 0xF0, 0, 1), top, "x")->address, 0xFFFFFF00U);
  // The next candidate is 0xFFFFFFF0, and adding 0x10 gives exactly 2^32.
  EXPECT_TRUE(
      FailsWithMemory(allocate_region(allocations, by_tile, request(0, 0x10, 0, 1), top, "x"), "address overflow"));
  // 8 bytes fit at 0xFFFFFFF0 and end at 0xFFFFFFF8.
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 0x8, 0, 1), top, "x")->address, 0xFFFFFFF0U);
  // The next aligned candidate lies past 32 bits: no room, not a crash.
  EXPECT_TRUE(FailsWithMemory(allocate_region(allocations, by_tile, request(0, 0x8, 0, 1), top, "x"),
                              "tile 0 has no arena for 8 bytes allocating x"));
  // 0xFFFFFFF1 rounded up to 16 is 2^32, past the address space. The first arena is skipped
  // without an error, and the search goes on to the second arena.
  const MemoryArena unaligned[] = {MemoryArena::low(0xFFFFFFF1, 0xFFFFFFFF), MemoryArena::low(0x100, 0x200)};
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 0x10, 0, 1), unaligned, "y")->address, 0x100U);
  // A zero-size block or an empty lifetime overlaps nothing.
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 0, 0, 1), top, "z")->address, 0xFFFFFF00U);
  EXPECT_EQ(allocate_region(allocations, by_tile, request(0, 0x10, 4, 4), top, "z")->address, 0xFFFFFF00U);
}

// The first-fit walk as stated: jump past the first conflicting block in
// creation order until a candidate fits.
std::optional<std::uint32_t> walk_first_fit(const std::vector<Allocation>& placed, const RegionRequest& r,
                                            std::span<const MemoryArena> arenas) {
  for (const auto& arena : arenas) {
    // The arena base is rounded up to the alignment in 64 bits. With base 0x1008 and alignment 48,
    // this gives 0x1020.
    std::uint64_t candidate = (std::uint64_t{arena.base} + r.alignment - 1) / r.alignment * r.alignment;
    while (candidate < arena.limit) {
      const std::uint64_t end = candidate + r.size;
      // When the request runs past the arena limit, the walk goes on to the next arena. It never
      // lets a block span two arenas.
      if (end > arena.limit) {
        break;
      }
      const Allocation* conflict = nullptr;
      for (const auto& a : placed) {
        // A block only conflicts with another block on the same tile whose lifetime overlaps this
        // one, whose bytes overlap this one, and when both blocks have a nonzero size.
        if (a.tile == r.tile && lifetimes_overlap(a.live_from, a.live_until, r.live_from, r.live_until) &&
            a.address < end && candidate < std::uint64_t{a.address} + a.size && a.size > 0 && r.size > 0) {
          conflict = &a;
          break;
        }
      }
      if (conflict == nullptr) {
        return static_cast<std::uint32_t>(candidate);
      }
      // The candidate moves to the end of the conflicting block, rounded up. That end lies past
      // the old candidate, so the candidate always grows and the loop ends.
      candidate = (std::uint64_t{conflict->address} + conflict->size + r.alignment - 1) / r.alignment * r.alignment;
    }
  }
  return std::nullopt;
}

TEST(AllocateRegion, MatchesTheFirstFitWalkOnRandomRequests) {
  std::mt19937_64 random(99);
  // The first arena's base is not 16-aligned, the first two arenas touch, and there is a gap
  // before the third arena.
  const MemoryArena arenas[] = {MemoryArena::low(0x1008, 0x1400), MemoryArena::low(0x1400, 0x1800),
                                MemoryArena::low(0x2000, 0x3000)};
  std::size_t placed_count = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<Allocation> allocations;
    AllocationsByTile by_tile;
    for (std::size_t i = 0; i < 120; ++i) {
      // The alignments include 1 and 48, which is not a power of two, so the rounding has to
      // divide instead of masking bits.
      const std::uint32_t alignments[] = {1, 4, 16, 32, 48, 256};
      const std::size_t from = random() % 10;
      // Requests use two tiles and sizes from 0 to 0x2ff. A lifetime may be empty when its length
      // is 0.
      const auto r = request(static_cast<std::uint16_t>(random() % 2), static_cast<std::uint32_t>(random() % 0x300),
                             from, from + random() % 5, alignments[random() % 6], i);
      const auto expected = walk_first_fit(allocations, r, arenas);
      const auto result = allocate_region(allocations, by_tile, r, arenas, "r");
      if (expected) {
        ASSERT_TRUE(result.has_value()) << debug::to_string(r);
        EXPECT_EQ(result->address, *expected) << debug::to_string(r);
        ++placed_count;
      } else {
        EXPECT_FALSE(result.has_value()) << debug::to_string(r);
        ++refused;
      }
    }
  }
  // Both outcomes must occur often enough, placement and refusal, so that the comparison means
  // something.
  EXPECT_GT(placed_count, 1000U);
  EXPECT_GT(refused, 100U);
}

}  // namespace
}  // namespace qel
