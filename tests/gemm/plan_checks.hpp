// Independent checks of a blocked GEMM plan: shapes recomputed from the
// configuration, the GEMM's own phase count, landing buffers and kernels, and
// the data flow of every evacuated chunk, on top of the shared schedule checks
// (support/schedule_checks.hpp). New whole-plan checks belong in
// check_blocked_gemm_plan.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/memory/arena.hpp"
#include "qel/validation.hpp"
#include "support/schedule_checks.hpp"

namespace qel::testing {

// Derived sizes, computed here from the configuration alone.
struct ExpectedGemmShape {
  // Row shards use ceiling division because the last shard may be short. Columns and inner blocks
  // use plain division, since the planner rejects dimensions that are not whole blocks. Outputs is
  // row_grid times column_grid, and waves, batch and batches spread those outputs over the tiles
  // and the inner blocks over exchange slots.
  std::size_t row_grid, column_grid, inner_grid, base_rows, larger_shards, outputs, waves, batch, batches;
  // The per-element widths come from the data type. The tallest left block and one right block are
  // measured in bytes, and slot is their sum rounded up to a multiple of 32.
  std::uint32_t input_bytes, weight_bytes, output_bytes, max_left, right, slot;

  // Worked case config(96, 128, 64, 64, 64, 48, 1, F16) with two-byte elements: row_grid 2,
  // column_grid 1, inner_grid 2, base_rows 48, no larger shards, 2 outputs and 2 waves on one
  // tile. Then max_left 6144, right 8192, slot 14336, batch min(2, 2) = 2 and batches 1.
  explicit ExpectedGemmShape(const BlockedGemmConfig& c) {
    input_bytes = c.data_type.input_element_bytes();
    weight_bytes = c.data_type.weight_element_bytes();
    output_bytes = c.data_type.output_element_bytes();
    row_grid = (c.rows + c.row_block_dimension - 1) / c.row_block_dimension;
    column_grid = c.columns / c.block_dimension;
    inner_grid = c.inner_dimension / c.inner_block_dimension;
    // Rows split evenly, and the remainder adds one row to each of the first shards. For example,
    // 1000 rows in 16 shards gives base_rows 62 and larger_shards 8, so shards 0 to 7 hold 63
    // rows.
    base_rows = c.rows / row_grid;
    larger_shards = c.rows % row_grid;
    outputs = row_grid * column_grid;
    waves = (outputs + c.tile_count - 1) / c.tile_count;
    // The tallest shard sizes the left operand, so a batch slot fits every row shard.
    const std::size_t max_rows = base_rows + (larger_shards > 0 ? 1 : 0);
    max_left = static_cast<std::uint32_t>(max_rows * c.inner_block_dimension * input_bytes);
    right = std::uint32_t{c.inner_block_dimension} * c.block_dimension * weight_bytes;
    slot = (max_left + right + 31) / 32 * 32;
    // Only as many operand pairs as fit in 32768 bytes make a batch, and never more than there are
    // inner blocks. The checker bounds each tile's GEMM commands per compute phase by this number.
    batch = std::min<std::size_t>(32768 / slot, inner_grid);
    batches = (inner_grid + batch - 1) / batch;
  }
  // Shard r is one row taller exactly when it is among the first larger_shards shards.
  [[nodiscard]] std::uint16_t shard_rows(std::size_t r) const {
    return static_cast<std::uint16_t>(base_rows + (r < larger_shards ? 1 : 0));
  }
};

// Every structural property of a plan that can be stated without the
// planner's own arithmetic.
inline ::testing::AssertionResult check_blocked_gemm_plan(const BlockedGemmConfig& config,
                                                          const BlockedGemmPlan& plan) {
  std::vector<std::string> faults;
  // Only the first 20 messages are kept, so a badly broken plan still yields a readable report.
  auto fault = [&faults](std::string text) {
    if (faults.size() < 20) {
      faults.push_back(std::move(text));
    }
  };
  // Every expected figure is derived from the configuration, never from the plan being checked.
  const ExpectedGemmShape e(config);
  const Schedule& s = plan.schedule;
  const std::uint16_t T = config.tile_count;
  const ResolvedAddresses resolve(s);

  // The header must carry the configured tile count, with layouts and peak_sram left empty.
  if (s.tile_count != T || !s.layouts.empty() || !s.peak_sram.empty()) {
    fault("schedule header differs from the configuration");
  }
  // A size mismatch ends the check at once, because the loops below index left, right and output
  // blocks by derived positions.
  if (plan.left.size() != e.row_grid * e.inner_grid || plan.right.size() != e.inner_grid * e.column_grid ||
      plan.output.size() != e.outputs) {
    return ::testing::AssertionFailure() << "block list sizes differ";
  }

  // Blocks: balanced, contiguous shards and resident storage in the window.
  auto check_resident = [&](const BlockPlacement& b, std::uint32_t element_bytes, const char* what) {
    // A block's resident home must match it exactly: same address, byte size rows x columns x
    // element width, home kind, and alive for the whole schedule (0 to ALL_ONES).
    const std::uint32_t size = std::uint32_t{b.rows} * b.columns * element_bytes;
    const Allocation* home = resolve.home(b.tensor, b.tile);
    if (home == nullptr || home->address != b.address || home->size != size || home->live_from != 0 ||
        home->live_until != ALL_ONES || !home->kind.is_home()) {
      fault(fmt::format("{} block {} has no matching resident allocation", what, b.tensor.value));
    }
    // The end is widened to 64 bits so that address plus size cannot wrap before it is compared
    // with data_limit.
    if (b.tile >= T || b.address < config.data_base || std::uint64_t{b.address} + size > config.data_limit) {
      fault(fmt::format("{} block {} lies outside its tile range or data window", what, b.tensor.value));
    }
  };
  for (std::size_t i = 0; i < plan.left.size(); ++i) {
    const auto& b = plan.left[i];
    // Left blocks are row-major and their tensor ids equal their index. With inner_grid 2, left[3]
    // is row shard 1, inner column 1.
    const std::size_t r = i / e.inner_grid;
    if (b.tensor.value != i || b.block_row != r || b.block_column != i % e.inner_grid || b.rows != e.shard_rows(r)) {
      fault(fmt::format("left block {} is misnumbered or misshaped", i));
    }
    check_resident(b, e.input_bytes, "left");
  }
  for (std::size_t i = 0; i < plan.right.size(); ++i) {
    const auto& b = plan.right[i];
    // Right tensor ids continue directly after the left ids, and every right block is a full
    // inner_block_dimension x block_dimension.
    if (b.tensor.value != plan.left.size() + i || b.rows != config.inner_block_dimension ||
        b.columns != config.block_dimension) {
      fault(fmt::format("right block {} is misnumbered or misshaped", i));
    }
    check_resident(b, e.weight_bytes, "right");
  }
  // next_row holds the end of the previous row shard, so the shards can be checked for contiguity.
  std::uint16_t next_row = 0;
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const auto& b = plan.output[i];
    const std::size_t r = i / e.column_grid;
    // Output ids follow the right ids, and output i is owned by tile (i + 1) % T. With T = 4,
    // output 0 sits on tile 1 and output 3 on tile 0.
    if (b.tensor.value != plan.left.size() + plan.right.size() + i || b.block_row != r || b.rows != e.shard_rows(r) ||
        b.tile != (i + 1) % T) {
      fault(fmt::format("output block {} is misnumbered, misshaped or on the wrong owner", i));
    }
    // Only the first column block of each row shard tests the start. That block's height then sets
    // where the next shard must begin.
    if (i % e.column_grid == 0) {
      if (b.row_start != next_row) {
        fault(fmt::format("row shard {} does not start where the previous ended", r));
      }
      next_row = static_cast<std::uint16_t>(b.row_start + b.rows);
    }
    check_resident(b, e.output_bytes, "output");
  }
  // After the last shard, the row ends must add up to exactly config.rows.
  if (next_row != config.rows) {
    fault("row shards do not cover the rows");
  }

  // Each wave takes two phases per batch plus two more. The worked case with 2 waves and 1 batch
  // expects 8 phases.
  if (s.phases.size() != e.waves * (2 * e.batches + 2)) {
    fault(fmt::format("{} phases, expected {}", s.phases.size(), e.waves * (2 * e.batches + 2)));
  }
  // The generic half: pattern, transfers, resolved addresses, allocation
  // faults, validation and lowering.
  for (auto& f : schedule_faults(s)) {
    fault(std::move(f));
  }

  // GEMM transfers land in recorded buffers of exactly their size, for the
  // next phase only, from storage of exactly their size.
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* exchange = s.phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    for (const auto& t : exchange->transfers) {
      // GEMM transfers must name no staging address. Their landing buffer is found through the
      // resolved staging allocation at the destination, which must be exactly t.bytes and live
      // only from phase p to p + 1.
      if (t.staging_address.has_value()) {
        fault(fmt::format("phase {}: GEMM transfer of tensor {} has a staging address", p, t.tensor.value));
      }
      const Allocation* landing = resolve.staging(t.tensor, t.destination_tile, p);
      if (landing == nullptr || landing->size != t.bytes || landing->live_from != p || landing->live_until != p + 1) {
        fault(fmt::format("phase {}: tensor {} has no landing buffer of its size", p, t.tensor.value));
      }
      const Allocation* source = resolve.home(t.tensor, t.source_tile);
      if (source == nullptr || source->size != t.bytes) {
        fault(fmt::format("phase {}: tensor {} has no source storage of {} bytes", p, t.tensor.value, t.bytes));
      }
    }
  }

  // Commands: resolved addresses, per-tile batch bound, init/accumulate and
  // kernel heights, and the data flow of every evacuated chunk.
  const std::size_t first_accumulator = plan.left.size() + plan.right.size() + e.outputs;
  // This per-output state spans all phases. next_inner counts the GEMMs issued so far, which is
  // also the next inner block expected. compute_tile records where the first GEMM ran, and
  // copied_bytes sums the evacuated chunks.
  std::vector<std::size_t> next_inner(e.outputs, 0);
  std::vector<std::uint16_t> compute_tile(e.outputs, 0);
  std::vector<std::uint32_t> copied_bytes(e.outputs, 0);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    // The per-tile GEMM counts restart with each compute phase, because the batch bound applies
    // per phase.
    std::vector<std::size_t> gemms_per_tile(T, 0);
    for (const auto& handle : compute->commands) {
      const KernelCommand& cmd = *handle;
      const std::string& op = cmd.specialization.operation;
      // Every command must sit on an existing tile and use 6 workers. Otherwise it is reported and
      // its other checks are skipped.
      if (cmd.tile >= T || cmd.specialization.worker_count != 6) {
        fault(fmt::format("phase {}: command {} on tile {}", p, op, cmd.tile));
        continue;
      }
      // With retain_profile_metadata set, every command carries metadata that includes "label" and
      // "wave". With it cleared, no command carries any metadata.
      if (config.retain_profile_metadata != !cmd.metadata.empty() ||
          (config.retain_profile_metadata && (!cmd.metadata.contains("label") || !cmd.metadata.contains("wave")))) {
        fault(fmt::format("phase {}: {} metadata does not follow retain_profile_metadata", p, op));
      }
      const Allocation* out = resolve.home(cmd.output, cmd.tile);
      if (out == nullptr) {
        continue;  // reported by the shared checks
      }
      std::vector<const Allocation*> in;
      for (const TensorId input : cmd.inputs) {
        // An input resolved for this tile and phase whose lifetime is empty must bind an address
        // inside the interleaved window.
        const Allocation* a = resolve.input(input, cmd.tile, p);
        // Address bindings with empty lifetimes are the interleaved scratch.
        if (a != nullptr && a->live_until <= a->live_from &&
            (a->address < QEL21_INTERLEAVED_BASE || a->address >= QEL21_INTERLEAVED_LIMIT)) {
          fault(fmt::format("phase {}: {} input {} binds 0x{:x} outside the interleaved window", p, op, input.value,
                            a->address));
        }
        in.push_back(a);
      }
      if (op.starts_with("gemm_")) {
        // A GEMM must write a known accumulator from exactly two inputs. That accumulator must sit
        // at QEL21_INTERLEAVED_BASE and be alive at phase p.
        const std::size_t i = cmd.output.value - first_accumulator;
        if (i >= e.outputs || cmd.inputs.size() != 2 || out->address != QEL21_INTERLEAVED_BASE || out->live_from > p ||
            p >= out->live_until) {
          fault(fmt::format("phase {}: GEMM writes {} at 0x{:x}", p, cmd.output.value, out->address));
          continue;
        }
        const auto& block = plan.output[i];
        // k is this GEMM's inner-block position. The first GEMM for an output fixes its tile, and
        // every later one must run on that same tile.
        const std::size_t k = next_inner[i]++;
        if (k == 0) {
          compute_tile[i] = cmd.tile;
        }
        // Shards of exactly base_rows use the small-rows kernel. In an even split every shard
        // does; in an uneven one, only the shards after the larger ones.
        const bool small = block.rows == e.base_rows;
        // The first inner block must use the initialising kernel and every later block the
        // accumulating one, both taken from the data type.
        const std::string expected = std::string(config.data_type.kernel_operation(k == 0, small));
        // The left operand must be the k-th left block of the output's row shard, so inner blocks
        // are consumed in order from 0 to inner_grid - 1.
        if (op != expected || cmd.tile != compute_tile[i] ||
            cmd.inputs[0] != plan.left[block.block_row * e.inner_grid + k].tensor ||
            cmd.specialization.shape !=
                std::vector<std::size_t>{block.rows, config.inner_block_dimension, config.block_dimension}) {
          fault(fmt::format("phase {}: GEMM for output {} inner block {} is {} on tile {}", p, i, k, op, cmd.tile));
        }
        if (in[0] != nullptr &&
            in[0]->size != std::uint32_t{block.rows} * config.inner_block_dimension * e.input_bytes) {
          fault(fmt::format("phase {}: GEMM left operand resolves to {} bytes", p, in[0]->size));
        }
        ++gemms_per_tile[cmd.tile];
      } else if (op == "copy_u64") {
        // Chunk ids start 2 * outputs past first_accumulator, with two per output. Id chunk_base +
        // 2i + n is chunk n of output i.
        const std::size_t chunk_base = first_accumulator + 2 * e.outputs;
        const std::size_t i = (cmd.output.value - chunk_base) / 2;
        const std::size_t n = (cmd.output.value - chunk_base) % 2;
        if (cmd.output.value < chunk_base || i >= e.outputs || in.size() != 2 || in[0] == nullptr) {
          fault(fmt::format("phase {}: copy of tensor {}", p, cmd.output.value));
          continue;
        }
        const auto& block = plan.output[i];
        const std::uint32_t row_bytes = std::uint32_t{config.block_dimension} * e.output_bytes;
        // Chunk 0 starts at offset 0. Chunk 1 starts after as many whole output rows as fit in one
        // exchange transfer.
        const std::uint32_t offset =
            static_cast<std::uint32_t>(n) * (exchange::MAX_TRANSFER_BYTES / row_bytes) * row_bytes;
        // The copy counts 8-byte units split over the 6 workers, as {total, per worker,
        // remainder}. A 3072-byte chunk gives 384 units, so the arguments are {384, 64, 0}.
        const std::uint32_t units = out->size / 8;
        if (cmd.tile != block.tile || out->address != block.address + offset || in[0]->size != out->size ||
            cmd.arguments != std::vector<std::uint32_t>{units, units / 6, units % 6}) {
          fault(fmt::format("phase {}: copy of output {} chunk {} writes 0x{:x}", p, i, n, out->address));
        }
        // Where the copied bytes come from: the accumulator itself on a single
        // tile, else the landed evacuation, sent from the accumulator.
        std::uint32_t source_address = in[0]->address;
        std::uint16_t source_tile = cmd.tile;
        // With several tiles, the preceding phase is read as the evacuation exchange. The copy
        // must read that phase's landing buffer, and the transfer delivering this chunk to the
        // copying tile names the sending tile and its accumulator.
        if (T > 1) {
          const auto& evacuation = *s.phases[p - 1].as_exchange();
          const auto sent = std::ranges::find_if(evacuation.transfers, [&](const Transfer& t) {
            return t.tensor == cmd.output && t.destination_tile == cmd.tile;
          });
          const Allocation* sender =
              sent == evacuation.transfers.end() ? nullptr : resolve.home(cmd.output, sent->source_tile);
          if (sender == nullptr || in[0] != resolve.staging(cmd.output, cmd.tile, p - 1)) {
            fault(fmt::format("phase {}: copy of output {} chunk {} reads no landed evacuation", p, i, n));
            continue;
          }
          source_address = sender->address;
          source_tile = sent->source_tile;
        }
        // Each chunk must come from its output's compute tile, at the accumulator base plus the
        // chunk offset, and only after all inner_grid GEMMs have run.
        if (source_tile != compute_tile[i] || source_address != QEL21_INTERLEAVED_BASE + offset ||
            next_inner[i] != e.inner_grid) {
          fault(fmt::format("phase {}: output {} chunk {} is not copied from its accumulator", p, i, n));
        }
        copied_bytes[i] += out->size;
      } else if (op != "expand_f8_f143_to_f16") {
        fault(fmt::format("phase {}: unexpected kernel {}", p, op));
      }
    }
    // No tile may run more GEMM commands in one compute phase than one batch holds.
    for (std::size_t tile = 0; tile < T; ++tile) {
      if (gemms_per_tile[tile] > e.batch) {
        fault(fmt::format("phase {}: tile {} runs {} GEMM commands, batch is {}", p, tile, gemms_per_tile[tile],
                          e.batch));
      }
    }
  }
  // Across the whole schedule, each output needs exactly inner_grid GEMMs and chunk copies
  // totalling rows x columns x output_bytes.
  for (std::size_t i = 0; i < e.outputs; ++i) {
    const auto& block = plan.output[i];
    if (next_inner[i] != e.inner_grid ||
        copied_bytes[i] != std::uint32_t{block.rows} * block.columns * e.output_bytes) {
      fault(fmt::format("output {} has {} GEMM commands and {} copied bytes", i, next_inner[i], copied_bytes[i]));
    }
  }

  // The collected messages, at most 20, are handed to no_faults to form the result.
  return no_faults(faults);
}

}  // namespace qel::testing
