// Independent checks of a blocked GEMM plan: shapes recomputed from the
// configuration, the phase pattern, transfer limits, a local live-overlap and
// alias checker, and the addresses every kernel command resolves to under the
// lowering rules. New whole-plan checks belong in check_blocked_gemm_plan.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/exchange/error.hpp"
#include "qel/exchange/topology.hpp"
#include "qel/gemm/planner.hpp"
#include "qel/lowering/tile_program.hpp"
#include "qel/memory/arena.hpp"
#include "qel/validation.hpp"
#include "support/board.hpp"

namespace qel::testing {

// Derived sizes, computed here from the configuration alone.
struct ExpectedGemmShape {
  std::size_t row_grid, column_grid, inner_grid, base_rows, larger_shards, outputs, waves, batch, batches;
  std::uint32_t input_bytes, weight_bytes, output_bytes, max_left, right, slot;

  explicit ExpectedGemmShape(const BlockedGemmConfig& c) {
    input_bytes = c.data_type.input_element_bytes();
    weight_bytes = c.data_type.weight_element_bytes();
    output_bytes = c.data_type.output_element_bytes();
    row_grid = (c.rows + c.row_block_dimension - 1) / c.row_block_dimension;
    column_grid = c.columns / c.block_dimension;
    inner_grid = c.inner_dimension / c.inner_block_dimension;
    base_rows = c.rows / row_grid;
    larger_shards = c.rows % row_grid;
    outputs = row_grid * column_grid;
    waves = (outputs + c.tile_count - 1) / c.tile_count;
    const std::size_t max_rows = base_rows + (larger_shards > 0 ? 1 : 0);
    max_left = static_cast<std::uint32_t>(max_rows * c.inner_block_dimension * input_bytes);
    right = std::uint32_t{c.inner_block_dimension} * c.block_dimension * weight_bytes;
    slot = (max_left + right + 31) / 32 * 32;
    batch = std::min<std::size_t>(32768 / slot, inner_grid);
    batches = (inner_grid + batch - 1) / batch;
  }
  [[nodiscard]] std::uint16_t shard_rows(std::size_t r) const {
    return static_cast<std::uint16_t>(base_rows + (r < larger_shards ? 1 : 0));
  }
};

// Allocation lookup by (tensor, tile) in list order, with the lowering rules.
class ResolvedAddresses {
 public:
  explicit ResolvedAddresses(const Schedule& schedule) : schedule_(schedule) {
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
      const auto& a = schedule.allocations[i];
      by_location_[key(a.tensor, a.tile)].push_back(i);
    }
  }
  // The first Home or HomeAlias allocation of the pair.
  [[nodiscard]] const Allocation* home(TensorId tensor, std::uint16_t tile) const {
    for (const std::size_t i : at(tensor, tile)) {
      if (schedule_.allocations[i].kind.has_home_address()) {
        return &schedule_.allocations[i];
      }
    }
    return nullptr;
  }
  // A staged copy valid at compute phase c, else the home allocation.
  [[nodiscard]] const Allocation* input(TensorId tensor, std::uint16_t tile, std::size_t c) const {
    for (const std::size_t i : at(tensor, tile)) {
      const auto& a = schedule_.allocations[i];
      if (a.kind.is_exchange_staging() && a.live_from < c && c <= a.live_until) {
        return &a;
      }
    }
    return home(tensor, tile);
  }
  [[nodiscard]] const Allocation* staging(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
    for (const std::size_t i : at(tensor, tile)) {
      const auto& a = schedule_.allocations[i];
      if (a.kind.is_exchange_staging() && a.kind.phase == phase) {
        return &a;
      }
    }
    return nullptr;
  }
  [[nodiscard]] const std::vector<std::size_t>& at(TensorId tensor, std::uint16_t tile) const {
    static const std::vector<std::size_t> none;
    const auto found = by_location_.find(key(tensor, tile));
    return found == by_location_.end() ? none : found->second;
  }

 private:
  static std::uint64_t key(TensorId tensor, std::uint16_t tile) {
    return (static_cast<std::uint64_t>(tensor.value) << 16U) | tile;
  }
  const Schedule& schedule_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_location_;
};

// No two live, non-alias, non-empty allocations share bytes on a tile, and
// every alias lies inside a home allocation of its source on its tile.
inline std::vector<std::string> allocation_faults(const Schedule& schedule) {
  std::vector<std::string> faults;
  std::vector<std::vector<const Allocation*>> per_tile(schedule.tile_count);
  for (const auto& a : schedule.allocations) {
    if (a.tile >= schedule.tile_count) {
      faults.push_back(fmt::format("allocation of tensor {} on tile {} outside the schedule", a.tensor.value, a.tile));
      continue;
    }
    if (std::uint64_t{a.address} + a.size > 0xFFFFFFFFULL + 1) {
      faults.push_back(fmt::format("allocation of tensor {} passes 32 bits", a.tensor.value));
    }
    if (a.size == 0 || a.live_until <= a.live_from || a.kind.is_home_alias()) {
      continue;
    }
    per_tile[a.tile].push_back(&a);
  }
  for (const auto& a : schedule.allocations) {
    if (!a.kind.is_home_alias() || a.size == 0 || a.live_until <= a.live_from) {
      continue;
    }
    const bool backed = std::ranges::any_of(schedule.allocations, [&](const Allocation& s) {
      return s.tensor == a.kind.source && s.tile == a.tile && s.kind.has_home_address() && s.address <= a.address &&
             std::uint64_t{a.address} + a.size <= std::uint64_t{s.address} + s.size && s.live_from <= a.live_from &&
             s.live_until >= a.live_until;
    });
    if (!backed) {
      faults.push_back(fmt::format("alias of tensor {} on tile {} is not backed", a.tensor.value, a.tile));
    }
  }
  for (std::size_t tile = 0; tile < per_tile.size(); ++tile) {
    auto& list = per_tile[tile];
    std::ranges::sort(list, [](const Allocation* x, const Allocation* y) { return x->address < y->address; });
    std::vector<const Allocation*> active;
    for (const Allocation* a : list) {
      std::erase_if(active, [&](const Allocation* b) { return std::uint64_t{b->address} + b->size <= a->address; });
      for (const Allocation* b : active) {
        if (lifetimes_overlap(a->live_from, a->live_until, b->live_from, b->live_until)) {
          faults.push_back(fmt::format("tensors {} and {} overlap on tile {} at 0x{:x}", a->tensor.value,
                                       b->tensor.value, tile, a->address));
        }
      }
      active.push_back(a);
    }
  }
  return faults;
}

// Every structural property of a plan that can be stated without the
// planner's own arithmetic.
inline ::testing::AssertionResult check_blocked_gemm_plan(const BlockedGemmConfig& config,
                                                          const BlockedGemmPlan& plan) {
  std::vector<std::string> faults;
  auto fault = [&faults](std::string text) {
    if (faults.size() < 20) {
      faults.push_back(std::move(text));
    }
  };
  const ExpectedGemmShape e(config);
  const Schedule& s = plan.schedule;
  const std::uint16_t T = config.tile_count;
  constexpr std::uint32_t window = exchange::EXCHANGE_WINDOW_BASE;
  constexpr std::uint32_t window_end = exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES;
  const ResolvedAddresses resolve(s);

  if (s.tile_count != T || !s.layouts.empty() || !s.peak_sram.empty()) {
    fault("schedule header differs from the configuration");
  }
  if (plan.left.size() != e.row_grid * e.inner_grid || plan.right.size() != e.inner_grid * e.column_grid ||
      plan.output.size() != e.outputs) {
    return ::testing::AssertionFailure() << "block list sizes differ";
  }

  // Blocks: balanced, contiguous shards and resident storage in the window.
  auto check_resident = [&](const BlockPlacement& b, std::uint32_t element_bytes, const char* what) {
    const std::uint32_t size = std::uint32_t{b.rows} * b.columns * element_bytes;
    const Allocation* home = resolve.home(b.tensor, b.tile);
    if (home == nullptr || home->address != b.address || home->size != size || home->live_from != 0 ||
        home->live_until != ALL_ONES || !home->kind.is_home()) {
      fault(fmt::format("{} block {} has no matching resident allocation", what, b.tensor.value));
    }
    if (b.tile >= T || b.address < config.data_base || std::uint64_t{b.address} + size > config.data_limit) {
      fault(fmt::format("{} block {} lies outside its tile range or data window", what, b.tensor.value));
    }
  };
  for (std::size_t i = 0; i < plan.left.size(); ++i) {
    const auto& b = plan.left[i];
    const std::size_t r = i / e.inner_grid;
    if (b.tensor.value != i || b.block_row != r || b.block_column != i % e.inner_grid || b.rows != e.shard_rows(r)) {
      fault(fmt::format("left block {} is misnumbered or misshaped", i));
    }
    check_resident(b, e.input_bytes, "left");
  }
  for (std::size_t i = 0; i < plan.right.size(); ++i) {
    const auto& b = plan.right[i];
    if (b.tensor.value != plan.left.size() + i || b.rows != config.inner_block_dimension ||
        b.columns != config.block_dimension) {
      fault(fmt::format("right block {} is misnumbered or misshaped", i));
    }
    check_resident(b, e.weight_bytes, "right");
  }
  std::uint16_t next_row = 0;
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const auto& b = plan.output[i];
    const std::size_t r = i / e.column_grid;
    if (b.tensor.value != plan.left.size() + plan.right.size() + i || b.block_row != r || b.rows != e.shard_rows(r) ||
        b.tile != (i + 1) % T) {
      fault(fmt::format("output block {} is misnumbered, misshaped or on the wrong owner", i));
    }
    if (i % e.column_grid == 0) {
      if (b.row_start != next_row) {
        fault(fmt::format("row shard {} does not start where the previous ended", r));
      }
      next_row = static_cast<std::uint16_t>(b.row_start + b.rows);
    }
    check_resident(b, e.output_bytes, "output");
  }
  if (next_row != config.rows) {
    fault("row shards do not cover the rows");
  }

  // Phase pattern.
  if (s.phases.size() != e.waves * (2 * e.batches + 2)) {
    fault(fmt::format("{} phases, expected {}", s.phases.size(), e.waves * (2 * e.batches + 2)));
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].as_compute();
    if ((p % 2 == 0) != (compute == nullptr) || (compute != nullptr && compute->op.value != p)) {
      fault(fmt::format("phase {} breaks the exchange/compute pattern", p));
    }
  }

  // Transfers: within one exchange, real tile-to-tile moves, landing in the
  // window, from storage of the right size.
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* exchange = s.phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    std::vector<std::pair<std::size_t, std::uint16_t>> delivered;
    for (const auto& t : exchange->transfers) {
      if (t.bytes == 0 || t.bytes > exchange::MAX_TRANSFER_WORDS * 4 || t.bytes % 4 != 0) {
        fault(fmt::format("phase {}: transfer of {} bytes", p, t.bytes));
      }
      if (t.source_tile == t.destination_tile || t.source_tile >= T || t.destination_tile >= T ||
          t.staging_address.has_value()) {
        fault(
            fmt::format("phase {}: transfer {} -> {} is not a remote delivery", p, t.source_tile, t.destination_tile));
      }
      delivered.emplace_back(t.tensor.value, t.destination_tile);
      const Allocation* landing = resolve.staging(t.tensor, t.destination_tile, p);
      if (landing == nullptr || landing->size != t.bytes || landing->live_from != p || landing->live_until != p + 1 ||
          landing->address < window || std::uint64_t{landing->address} + landing->size > window_end) {
        fault(fmt::format("phase {}: tensor {} has no landing buffer in the window", p, t.tensor.value));
      }
      const Allocation* source = resolve.home(t.tensor, t.source_tile);
      if (source == nullptr || source->size != t.bytes) {
        fault(fmt::format("phase {}: tensor {} has no source storage of {} bytes", p, t.tensor.value, t.bytes));
      }
    }
    std::ranges::sort(delivered);
    if (std::ranges::adjacent_find(delivered) != delivered.end()) {
      fault(fmt::format("phase {}: a tensor is delivered twice to one tile", p));
    }
  }

  for (auto& f : allocation_faults(s)) {
    fault(std::move(f));
  }
  if (auto valid = s.validate_allocations(); !valid) {
    fault(fmt::format("validate_allocations: {}", valid.error().to_string()));
  }
  if (T <= m731_board().tile_count()) {
    const auto programs = s.lower_tile_programs(m731_board());
    if (!programs) {
      fault(fmt::format("lower_tile_programs: {}", programs.error().to_string()));
    } else if (programs->size() != T) {
      fault(fmt::format("{} tile programs for {} tiles", programs->size(), T));
    }
  }

  // Commands: resolved addresses, per-tile batch bound, init/accumulate and
  // kernel heights, and the data flow of every evacuated chunk.
  const std::size_t first_accumulator = plan.left.size() + plan.right.size() + e.outputs;
  std::vector<std::size_t> next_inner(e.outputs, 0);
  std::vector<std::uint16_t> compute_tile(e.outputs, 0);
  std::vector<std::uint32_t> copied_bytes(e.outputs, 0);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = s.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    std::vector<std::size_t> gemms_per_tile(T, 0);
    for (const auto& handle : compute->commands) {
      const KernelCommand& cmd = *handle;
      const std::string& op = cmd.specialization.operation;
      if (cmd.tile >= T || cmd.specialization.worker_count != 6) {
        fault(fmt::format("phase {}: command {} on tile {}", p, op, cmd.tile));
        continue;
      }
      if (config.retain_profile_metadata != !cmd.metadata.empty() ||
          (config.retain_profile_metadata && (!cmd.metadata.contains("label") || !cmd.metadata.contains("wave")))) {
        fault(fmt::format("phase {}: {} metadata does not follow retain_profile_metadata", p, op));
      }
      const Allocation* out = resolve.home(cmd.output, cmd.tile);
      if (out == nullptr) {
        fault(fmt::format("phase {}: {} output {} has no home", p, op, cmd.output.value));
        continue;
      }
      std::vector<const Allocation*> in;
      for (const TensorId input : cmd.inputs) {
        const Allocation* a = resolve.input(input, cmd.tile, p);
        const bool live = a != nullptr && ((a->live_from <= p && p < a->live_until) ||
                                           (a->kind.is_exchange_staging() && a->live_from < p && p <= a->live_until) ||
                                           (a->live_until <= a->live_from && a->address >= QEL21_INTERLEAVED_BASE &&
                                            a->address < QEL21_INTERLEAVED_LIMIT));
        if (!live) {
          fault(fmt::format("phase {}: {} input {} on tile {} does not resolve to live storage", p, op, input.value,
                            cmd.tile));
        }
        in.push_back(a);
      }
      if (op.starts_with("gemm_")) {
        const std::size_t i = cmd.output.value - first_accumulator;
        if (i >= e.outputs || cmd.inputs.size() != 2 || out->address != QEL21_INTERLEAVED_BASE || out->live_from > p ||
            p >= out->live_until) {
          fault(fmt::format("phase {}: GEMM writes {} at 0x{:x}", p, cmd.output.value, out->address));
          continue;
        }
        const auto& block = plan.output[i];
        const std::size_t k = next_inner[i]++;
        if (k == 0) {
          compute_tile[i] = cmd.tile;
        }
        const bool small = block.rows == e.base_rows;
        const std::string expected = std::string(config.data_type.kernel_operation(k == 0, small));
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
        const std::size_t chunk_base = first_accumulator + 2 * e.outputs;
        const std::size_t i = (cmd.output.value - chunk_base) / 2;
        const std::size_t n = (cmd.output.value - chunk_base) % 2;
        if (cmd.output.value < chunk_base || i >= e.outputs || in.size() != 2 || in[0] == nullptr) {
          fault(fmt::format("phase {}: copy of tensor {}", p, cmd.output.value));
          continue;
        }
        const auto& block = plan.output[i];
        const std::uint32_t row_bytes = std::uint32_t{config.block_dimension} * e.output_bytes;
        const std::uint32_t offset =
            static_cast<std::uint32_t>(n) * (exchange::MAX_TRANSFER_WORDS * 4 / row_bytes) * row_bytes;
        const std::uint32_t units = out->size / 8;
        if (cmd.tile != block.tile || out->address != block.address + offset || in[0]->size != out->size ||
            cmd.arguments != std::vector<std::uint32_t>{units, units / 6, units % 6}) {
          fault(fmt::format("phase {}: copy of output {} chunk {} writes 0x{:x}", p, i, n, out->address));
        }
        // Where the copied bytes come from: the accumulator itself on a single
        // tile, else the landed evacuation, sent from the accumulator.
        std::uint32_t source_address = in[0]->address;
        std::uint16_t source_tile = cmd.tile;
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
        if (source_tile != compute_tile[i] || source_address != QEL21_INTERLEAVED_BASE + offset ||
            next_inner[i] != e.inner_grid) {
          fault(fmt::format("phase {}: output {} chunk {} is not copied from its accumulator", p, i, n));
        }
        copied_bytes[i] += out->size;
      } else if (op != "expand_f8_f143_to_f16") {
        fault(fmt::format("phase {}: unexpected kernel {}", p, op));
      }
    }
    for (std::size_t tile = 0; tile < T; ++tile) {
      if (gemms_per_tile[tile] > e.batch) {
        fault(fmt::format("phase {}: tile {} runs {} GEMM commands, batch is {}", p, tile, gemms_per_tile[tile],
                          e.batch));
      }
    }
  }
  for (std::size_t i = 0; i < e.outputs; ++i) {
    const auto& block = plan.output[i];
    if (next_inner[i] != e.inner_grid ||
        copied_bytes[i] != std::uint32_t{block.rows} * block.columns * e.output_bytes) {
      fault(fmt::format("output {} has {} GEMM commands and {} copied bytes", i, next_inner[i], copied_bytes[i]));
    }
  }

  if (faults.empty()) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure();
  for (const auto& f : faults) {
    failure << f << "\n";
  }
  return failure;
}

}  // namespace qel::testing
