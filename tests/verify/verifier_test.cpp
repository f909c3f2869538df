/*
 * Runs verify_lowered_schedule and verify_program_file over lowered schedules: hand-built
 * exchanges, random exchanges, compiled graphs, the encoder and blocked GEMM plans. It checks the
 * counts they report, or the first violation. Exchanges are followed by a phase added with
 * read_deliveries that reads what they delivered, and are lowered with the test helper lower().
 * Where a program file is built with file_of, verifying the file must give a result equal to
 * verifying the schedule. The corruption tests start from two_sources(), change one tile's
 * exchange row through edit(), locate words with nth() and the opcode masks, and expect a named
 * ViolationKind and message.
 */
#include "qel/verify/verifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lowering/lowering_test_support.hpp"
#include "qel/compile.hpp"
#include "qel/encoder.hpp"
#include "qel/gemm/planner.hpp"
#include "support/board.hpp"
#include "verify/verify_test_support.hpp"

namespace qel {
namespace {

using testing::board;
using testing::Fails;
using testing::file_of;
using testing::lower;
using testing::Lowered;
using testing::read_deliveries;
using testing::ScheduleBuilder;
using testing::transfer;
using Words = std::vector<std::uint32_t>;

// The worked exchanges of the lowering, each followed by a phase that reads
// what it delivered.
TEST(VerifyPrograms, WorkedExchangesPass) {
  // tiles is the schedule's tile count, and transfers are the exchange's moves as (source,
  // destination, tensor, bytes[, landing address]).
  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::vector<Transfer> transfers;
  };
  std::vector<Case> cases = {
      {"single transfer", 16, {transfer(0, 1, 0, 64)}},
      {"fan-out and a pair", 16, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)}},
      {"own staging address", 16, {transfer(0, 1, 0, 64, 0x53A40)}},
      {"a group sharing two tiles", 16, {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)}},
  };
  Case ring{"ring", 16, {}};
  Case all{"all-to-all", 8, {}};
  Case pairs{"every pair of the board", 1472, {}};
  for (std::uint16_t t = 0; t < 16; ++t) {
    // Tile t sends 4 bytes of tensor t to t + 1, and tile 15 wraps round to tile 0, so every tile
    // both sends and receives once.
    ring.transfers.push_back(transfer(t, (t + 1) % 16, t, 4));
  }
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (s != d) {
        // 8 × 7 = 56 transfers. Tensor s lands at 0x50000 + 4s on every destination (s = 3 lands
        // at 0x5000C), so the seven landings on one tile never share bytes.
        all.transfers.push_back(transfer(s, d, s, 4, 0x50000 + 4U * s));
      }
    }
  }
  // 736 disjoint pairs 2p → 2p + 1 cover tiles 0..1471, all 1472 tiles of the schedule, in one
  // exchange.
  for (std::uint16_t p = 0; p < 736; ++p) {
    pairs.transfers.push_back(transfer(2 * p, 2 * p + 1, p, 4));
  }
  cases.push_back(ring);
  cases.push_back(all);
  cases.push_back(pairs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = testing::single_exchange(c.tiles, c.transfers);
    // Adds the phase that reads what exchange phase 0 delivered; without a reader the deliveries
    // would not count as kernel inputs.
    read_deliveries(schedule, 0, 100000);
    const Lowered lowered = lower(std::move(schedule));
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // One exchange gives one epoch; each transfer must count as one delivery and one kernel input,
    // and payload_words must match the lowering's own cost figure.
    EXPECT_EQ(result->epochs, 1U);
    EXPECT_EQ(result->deliveries, c.transfers.size());
    EXPECT_EQ(result->payload_words, lowered.lowered.exchanges.at(0).cost.payload_words);
    EXPECT_EQ(result->kernel_inputs, c.transfers.size());
    // The file says the same, and the file's verifier agrees.
    EXPECT_EQ(verify_program_file(file_of(lowered), board()), result);
  }
}

TEST(VerifyPrograms, LongestExchangePasses) {
  Schedule schedule;
  schedule.tile_count = 2;
  // One home allocation on tile 0 at 0x60000 of 4148 words (16592 bytes), sent whole to tile 1 at
  // 0x50000.
  schedule.allocations.push_back(Allocation{TensorId{0}, 0, 0x60000, 4148 * 4, 0, ALL_ONES, AllocationKind::home()});
  schedule.phases.push_back(Phase::exchange({transfer(0, 1, 0, 4148 * 4, 0x50000)}));
  read_deliveries(schedule, 0, 10);
  const Lowered lowered = lower(std::move(schedule));
  const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Delivered words are bytes / 4: 16592 / 4 = 4148.
  EXPECT_EQ(result->delivered_words, 4148U);
}

TEST(VerifyPrograms, RelaysAndLaterPhasesSendFromLandings) {
  // 3 -> 1 -> 3 in one phase; then tile 1 sends its landed copy on to 2 in a
  // later phase, and 2 reads it.
  ScheduleBuilder builder(16);
  builder.home(0, 3, testing::HOME_ADDRESS, 0, ALL_ONES)
      .staging(0, 1, 0, 0x50400, 0, 3)
      .staging(0, 3, 0, 0x51000)
      .staging(0, 2, 2, 0x52000, 2, 4);
  // Phase 0 is the relay exchange and phase 1 reads it. Phase 2 sends tile 1's landed copy on, and
  // phase 3 reads that; this is why the second read_deliveries names phase 2.
  builder.exchange({transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)});
  read_deliveries(builder.schedule, 0, 1000);
  builder.exchange({transfer(1, 2, 0, 256)});
  read_deliveries(builder.schedule, 2, 2000);
  const Lowered lowered = lower(std::move(builder.schedule));
  const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->epochs, 2U);
  // Two exchanges give 2 epochs; the deliveries are 3 → 1, 1 → 3 and 1 → 2.
  EXPECT_EQ(result->deliveries, 3U);
}

// Random exchanges among 32 tiles, fan-outs included, each followed by a
// phase that reads every delivery: all verify, and every transfer is one
// delivery.
TEST(VerifyPrograms, RandomExchangesVerify) {
  // The fixed seed makes all 40 rounds the same on every run, so a failing round number can be
  // reproduced.
  std::mt19937 random(18);
  for (int round = 0; round < 40; ++round) {
    std::vector<Transfer> transfers;
    std::set<std::pair<std::size_t, std::uint16_t>> delivered;
    // 1 to 40 transfer attempts per round; duplicates are dropped below, so a round may keep
    // fewer.
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const auto source = static_cast<std::uint16_t>(random() % 32);
      auto destination = static_cast<std::uint16_t>(random() % 32);
      // A self-send is bumped to the next tile, wrapping at 32 (source 31 becomes destination 0).
      if (destination == source) {
        destination = static_cast<std::uint16_t>((destination + 1) % 32);
      }
      // One tensor per source, so fan-outs merge into multicasts; each lands
      // in a slot of its own on its destination.
      const std::size_t tensor = source;
      // A repeated (tensor, destination) pair is skipped, so transfers.size() is exactly the
      // number of distinct deliveries the verifier must count.
      if (!delivered.emplace(tensor, destination).second) {
        continue;
      }
      // Each source gets its own 64-byte slot, so source 5 lands at 0x50140 on every destination
      // it reaches.
      transfers.push_back(transfer(source, destination, tensor, 64, 0x50000 + 64U * source));
    }
    Schedule schedule = testing::single_exchange(32, transfers);
    read_deliveries(schedule, 0, 1000);
    const Lowered lowered = lower(std::move(schedule));
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
    ASSERT_TRUE(result.has_value()) << "round " << round << ": " << result.error().to_string();
    EXPECT_EQ(result->deliveries, transfers.size());
  }
}

// Tensor roles follow producers: the loader places what no op writes (an
// input marked as output too) and nothing an op writes, whatever kind a
// hand-built graph gives it; the programs verify either way.
TEST(VerifyPrograms, GraphTensorRolesFollowProducers) {
  using enum TensorRole;
  using Roles = std::vector<std::optional<TensorRole>>;
  struct Case {
    const char* name;
    std::function<void(Graph&)> edit;
    Roles roles;  // of x, a = gelu(x), b = gelu(a)
  };
  const Case cases[] = {
      {"as built", [](Graph&) {}, {Input, std::nullopt, Output}},
      {"input marked as output", [](Graph& g) { g.mark_output(TensorId{0}); }, {Input, std::nullopt, Output}},
      {"produced weight", [](Graph& g) { g.tensors[1].kind = TensorKind::Weight; }, {Input, std::nullopt, Output}},
      {"produced input", [](Graph& g) { g.tensors[1].kind = TensorKind::Input; }, {Input, std::nullopt, Output}},
      {"listed output of kind input",
       [](Graph& g) { g.tensors[2].kind = TensorKind::Input; },
       {Input, std::nullopt, Output}},
      {"weight source", [](Graph& g) { g.tensors[0].kind = TensorKind::Weight; }, {Weight, std::nullopt, Output}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    // x is a 6 × 8 input, and a and b chain gelu over it; the edit runs after b is marked as
    // output, so it can override anything the builders set.
    const auto a = graph.gelu("a", graph.input("x", {6, 8}));
    ASSERT_TRUE(a.has_value());
    const auto b = graph.gelu("b", *a);
    ASSERT_TRUE(b.has_value());
    graph.mark_output(*b);
    c.edit(graph);
    const TensorTable tensors = graph_tensor_table(graph);
    Roles roles;
    for (const TensorInfo& info : tensors) {
      roles.push_back(info.role);
    }
    EXPECT_EQ(roles, c.roles);
    // The same graph must still compile on 10 tiles and verify against the derived roles, whatever
    // the edit did to the tensor kinds.
    auto schedule = compile(graph, CompilerOptions{.tile_count = 10});
    ASSERT_TRUE(schedule.has_value()) << schedule.error().to_string();
    const Lowered lowered = lower(std::move(*schedule));
    const auto result = verify_lowered_schedule(lowered.schedule, lowered.lowered, board(), tensors);
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
  }
}

TEST(VerifyPrograms, CompiledAndPlannedProgramsPass) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  auto encoder = compile(*graph);
  ASSERT_TRUE(encoder.has_value());
  const Lowered lowered_encoder = lower(std::move(*encoder));
  const auto tensors = graph_tensor_table(*graph);
  // Passing the graph's tensor table lets the verifier check the schedule against the roles, not
  // only the exchanges.
  const auto result = verify_lowered_schedule(lowered_encoder.schedule, lowered_encoder.lowered, board(), tensors);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_GT(result->kernel_inputs, 0U);

  // Through the file text and back, as qelc verify reads it.
  std::ostringstream text;
  // Writes the file as text and reads it back, so the check covers the text round trip as well as
  // the in-memory file.
  ASSERT_TRUE(write_program_file(text, file_of(lowered_encoder, tensors)).has_value());
  const auto read = read_program_file(text.str());
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(verify_program_file(*read, board()), result);

  // Four data types times three tile counts gives 12 plans. Each is lowered and verified without a
  // tensor table, and each must still yield kernel inputs.
  for (const GemmDataType type :
       {GemmDataType::f16(), GemmDataType::f16_f8_weights(0), GemmDataType::f8_f143(0, 0), GemmDataType::f32()}) {
    for (const std::uint16_t tiles : {1, 3, 16}) {
      SCOPED_TRACE(fmt::format("{} on {} tiles", type.kind(), tiles));
      auto plan = plan_blocked_gemm(BlockedGemmConfig{48, 128, 192, 64, 32, 16, tiles, 0x88000, 0xE8000, type});
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      const Lowered lowered = lower(std::move(plan->schedule));
      const auto gemm = verify_lowered_schedule(lowered.schedule, lowered.lowered, board());
      ASSERT_TRUE(gemm.has_value()) << gemm.error().to_string();
      EXPECT_GT(gemm->kernel_inputs, 0U);
    }
  }
}

// A file of two tensors sent from tile 0, one to tile 1 and one to tile 2,
// each read there afterwards.
ProgramFile two_sources() {
  ScheduleBuilder builder(4);
  // Tensor 0 is kept on tile 0 at 0x62000 and tensor 1 at 0x63000. Tensor 0 is staged on tile 1
  // and tensor 1 on tile 2, so both sends leave tile 0 in one exchange.
  builder.home(0, 0, 0x62000, 0, ALL_ONES).home(1, 0, 0x63000, 0, ALL_ONES).staging(0, 1, 0).staging(1, 2, 0);
  builder.exchange({transfer(0, 1, 0, 64), transfer(0, 2, 1, 64)});
  read_deliveries(builder.schedule, 0, 10);
  return file_of(lower(std::move(builder.schedule)));
}

// Edits the stream of `tile` in exchange phase 0.
void edit(ProgramFile& file, std::uint16_t tile, const std::function<void(Words&)>& change) {
  // Step 0 of the tile must be an Exchange; std::get throws std::bad_variant_access otherwise.
  auto& step = std::get<LoweredTileStep::Exchange>(file.tiles.at(tile).steps.at(0).value);
  // The row is held as a shared pointer to const. It is copied, edited and replaced by a new
  // pointer, so anything else holding the old row still sees it unchanged.
  Words words = *step.row;
  change(words);
  step.row = std::make_shared<const Words>(std::move(words));
}

// The index of the n-th word of a kind (by its opcode mask and pattern).
std::size_t nth(const Words& words, std::uint32_t mask, std::uint32_t pattern, int n = 0) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // n counts down only on matching words, so n = 1 skips the first match and returns the second.
    if ((words[i] & mask) == pattern && n-- == 0) {
      return i;
    }
  }
  // On a miss the failure is non-fatal and index 0 is returned, so the caller still edits word 0
  // and the test continues.
  ADD_FAILURE() << "no such word";
  return 0;
}
constexpr std::uint32_t SEND_MASK = 0xF8000000;
constexpr std::uint32_t SEND = 0x78000000;
constexpr std::uint32_t DELAY_MASK = 0xFFF80000;
constexpr std::uint32_t DELAY = 0x40A00000;
// Both XPIC and PIC words are matched under XPIC_MASK. Because 0x64000000 & XPIC_MASK is not
// 0x60000000, a PIC search never stops on an XPIC word.
constexpr std::uint32_t XPIC_MASK = 0xFC000000;
constexpr std::uint32_t XPIC = 0x64000000;
constexpr std::uint32_t PIC = 0x60000000;

// Swaps the source addresses (base fields) of the first two send words.
void swap_send_sources(Words& w) {
  const std::size_t a = nth(w, SEND_MASK, SEND, 0);
  const std::size_t b = nth(w, SEND_MASK, SEND, 1);
  // Bits 3 to 20 of a send word; only these move between the two sends, and every other bit of
  // each word stays in place.
  const std::uint32_t base = 0x1FFFF8;
  const std::uint32_t first = w[a];
  w[a] = (w[a] & ~base) | (w[b] & base);
  w[b] = (w[b] & ~base) | (first & base);
}

TEST(VerifyPrograms, CorruptedProgramsAreEachReportedByName) {
  // The unedited file must verify, so each violation below can only come from its corruption.
  ASSERT_TRUE(verify_program_file(two_sources(), board()).has_value());
  struct Case {
    const char* name;
    std::function<void(ProgramFile&)> corrupt;
    ViolationKind kind;
    const char* message;
  };
  // Each case corrupts one word and names the violation. Flipping bit 9 of a landing word shifts
  // it by 512 words, from 0x52000 to 0x52800. Adding 16 moves it by 64 bytes, to 0x52040. The
  // closing-delay case erases the second-to-last word of tile 2's row.
  const std::vector<Case> cases = {
      {"a bit flipped in a select word",
       [](ProgramFile& f) { edit(f, 1, [](Words& w) { w[nth(w, XPIC_MASK, XPIC)] ^= 1U << 14; }); },
       ViolationKind::SelectTiming,
       "tile 1 selects tile 0 at cycle 113, which a send starting at cycle 141 would reach, but tile 0 starts none "
       "then; its nearest send starts at cycle 140"},
      {"a bit flipped in the sender's delay",
       [](ProgramFile& f) { edit(f, 0, [](Words& w) { w[nth(w, DELAY_MASK, DELAY)] ^= 1U << 2; }); },
       ViolationKind::SelectTiming,
       "tile 1 selects tile 0 at cycle 112, which a send starting at cycle 140 would reach, but tile 0 starts none "
       "then; its nearest send starts at cycle 144"},
      {"a bit flipped in a send address",
       [](ProgramFile& f) { edit(f, 0, [](Words& w) { w[nth(w, SEND_MASK, SEND)] ^= 1U << 3; }); },
       ViolationKind::SourceAddress, "tile 0 sends tensor 0 to tile 1 from 0x62004, but its transfer reads 0x62000"},
      {"a bit flipped in a landing address",
       [](ProgramFile& f) { edit(f, 2, [](Words& w) { w[nth(w, XPIC_MASK, PIC)] ^= 1U << 9; }); },
       ViolationKind::LandingAddress,
       "tile 2 receives tensor 1 from tile 0 at 0x52800, but its landing buffer is at 0x52000"},
      {"a landing shifted by 64 bytes",
       [](ProgramFile& f) { edit(f, 1, [](Words& w) { w[nth(w, XPIC_MASK, PIC)] += 16; }); },
       ViolationKind::LandingAddress,
       "tile 1 receives tensor 0 from tile 0 at 0x52040, but its landing buffer is at 0x52000"},
      {"the closing delay of a receive dropped",
       [](ProgramFile& f) { edit(f, 2, [](Words& w) { w.erase(w.begin() + static_cast<long>(w.size()) - 2); }); },
       ViolationKind::MalformedStream,
       "the receive of tile 2 selected at cycle 187 lacks its landing or closing delay"},
      {"two sources swapped", [](ProgramFile& f) { edit(f, 0, swap_send_sources); }, ViolationKind::SourceAddress,
       "tile 0 sends tensor 0 to tile 1 from 0x63000, but its transfer reads 0x62000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly built file, so the corruptions never stack.
    ProgramFile file = two_sources();
    c.corrupt(file);
    EXPECT_TRUE(Fails(verify_program_file(file, board()), c.kind, 0, c.message));
  }
}

TEST(VerifyPrograms, SwappedSourcesAreCaughtWithoutTheFileClaims) {
  // The transfer table is read back from the rows; with its source addresses
  // swapped too, the allocation table alone must catch the swap.
  ProgramFile file = two_sources();
  edit(file, 0, swap_send_sources);
  // Tensor 0's claimed source becomes 0x63000, matching the swapped row. With the row and the
  // transfer table agreeing, only the allocation table shows that tile 0 keeps nothing of tensor 0
  // there.
  for (ProgramTransfer& t : file.transfers) {
    t.source_address = t.tensor.value == 0 ? 0x63000 : 0x62000;
  }
  EXPECT_TRUE(Fails(verify_program_file(file, board()), ViolationKind::SourceAddress, 0,
                    "tile 0 sends tensor 0 to tile 1 from 0x63000, where it neither keeps storage of the tensor nor "
                    "lands it in this phase"));
}

}  // namespace
}  // namespace qel
