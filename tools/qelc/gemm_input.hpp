// qelc gemm --input: the GEMM appended to a parent schedule that already holds
// its left operand as A16 row shards or A16 blocks, behind the placement
// prelude that fills its left blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "qel/gemm/append.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/program/program_file.hpp"
#include "qel/schedule.hpp"

namespace qelc {

// "rows:N": N balanced row shards, shard i on tile i mod T. "blocks" or
// "blocks:R": A16 blocks as a GEMM-shaped producer leaves them, balanced row
// blocks of at most R rows (default: the GEMM's row block) by inner blocks,
// block i on tile (i + 1) mod T.
struct GemmInput {
  enum class Kind : std::uint8_t { RowShards, Blocks };
  Kind kind{Kind::RowShards};
  std::uint16_t count{0};  // shards, or the producer's row block (0: the GEMM's)
};

// The --input text; throws UsageError when it breaks the grammar (a count
// follows the number grammar, from 1 to 65535).
[[nodiscard]] GemmInput parse_gemm_input(std::string_view text);

struct GemmInputRun {
  GemmInput input;
  std::size_t pieces{0};
  qel::Schedule schedule;  // the parent with the prelude and the GEMM appended
  qel::AppendedBlockedGemm appended;
  qel::TensorTable tensors;  // input pieces, weights and outputs
};

// Stores the input in a parent of the configuration's tiles (from data_base
// up on each tile), then appends the GEMM with its placement prelude. Throws
// CommandFailure when the input does not fit or the append fails.
[[nodiscard]] GemmInputRun append_gemm_with_input(const GemmInput& input, const qel::BlockedGemmConfig& config);

// The input, the prelude's passes and phases, its fragments by kernel, the
// bytes staged through the exchange window, and where the GEMM follows.
void write_input_summary(std::ostream& out, const GemmInputRun& run);

}  // namespace qelc
