// Building kernel commands: the worker count, the per-worker argument split,
// the "copy_u64" kernel's arguments, and a builder whose metadata map is
// filled in key order with numbers rendered in decimal.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qel/gemm/block_placement.hpp"
#include "qel/graph.hpp"
#include "qel/schedule.hpp"

namespace qel {

// A kernel command's metadata: key to value, in key order.
using CommandMetadata = decltype(KernelCommand::metadata);

// Workers of a tile that a kernel instance uses unless its operator says
// otherwise.
inline constexpr std::uint8_t KERNEL_WORKER_COUNT = 6;

// [count, count / 6, count mod 6]: a count pre-divided over the tile's six
// workers, the quotient and the remainder.
[[nodiscard]] std::vector<std::uint32_t> worker_split_arguments(std::uint32_t count);

// [rows, rows / 6 + panels x 65536, rows mod 6]: the arguments of kernels
// that walk a panelled block row by row, its rows pre-divided over the six
// workers with the panel count in the upper half of the second word.
[[nodiscard]] std::vector<std::uint32_t> worker_split_row_panel_arguments(std::uint16_t rows, std::uint16_t panels);

// The "copy_u64" kernel moves 8-byte units.
inline constexpr std::uint32_t COPY_UNIT_BYTES = 8;

// The "copy_u64" arguments for `bytes` bytes: worker_split_arguments(units),
// units = bytes / 8.
[[nodiscard]] std::vector<std::uint32_t> copy_u64_arguments(std::uint32_t bytes);

// A KernelCommand assembled field by field. worker_count starts at
// KERNEL_WORKER_COUNT; every other field starts empty. build() and share()
// move the command out and leave the builder spent.
//
//   pass.launch(CommandBuilder(tile, "add_bias_f16_c16")
//                   .output(block.tensor)
//                   .inputs({block.tensor, bias.tensor})
//                   .arguments({...})
//                   .shape({block.rows, block.columns})
//                   .role("blocked-bias")
//                   .alignment(8)
//                   .metadata("label", "blocked bias add")
//                   .metadata("row_start", block.row_start)
//                   .share());
class CommandBuilder {
 public:
  CommandBuilder(std::uint16_t tile, std::string operation);

  // A "copy_u64" command on `tile` that writes `output` from `source` (listed
  // twice as the inputs): copy_u64_arguments(bytes), alignment 8.
  [[nodiscard]] static CommandBuilder copy_u64(std::uint16_t tile, TensorId output, TensorId source,
                                               std::uint32_t bytes);

  // A command on the tile of `block`, a piece in 16-column panels (A16 or
  // C16) that the kernel walks row by row:
  // worker_split_row_panel_arguments(rows, panels), shape [rows, columns],
  // alignment 8, metadata "row_start" and "column_start".
  [[nodiscard]] static CommandBuilder panelled_block(std::string operation, const BlockPlacement& block);

  CommandBuilder& output(TensorId tensor);
  CommandBuilder& inputs(std::vector<TensorId> tensors);
  CommandBuilder& arguments(std::vector<std::uint32_t> words);
  CommandBuilder& shape(std::vector<std::size_t> extents);
  CommandBuilder& worker_count(std::uint8_t workers);
  CommandBuilder& role(std::string role);
  CommandBuilder& alignment(std::uint32_t bytes);

  // Sets metadata[key] = value (replacing an earlier value). Entries given in
  // ascending key order go in at the end of the map without a search.
  CommandBuilder& metadata(std::string_view key, std::string value);
  CommandBuilder& metadata(std::string_view key, const char* value) { return metadata(key, std::string(value)); }
  // A number, in decimal.
  template <std::integral T>
  requires(!std::same_as<T, bool>) CommandBuilder& metadata(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) {
      return metadata(key, std::to_string(static_cast<long long>(value)));
    } else {
      return metadata(key, std::to_string(static_cast<unsigned long long>(value)));
    }
  }

  // Replaces the whole metadata, e.g. by a copy of entries several commands
  // share.
  CommandBuilder& all_metadata(CommandMetadata entries);

  [[nodiscard]] KernelCommand build();
  [[nodiscard]] KernelCommandHandle share();

 private:
  KernelCommand command_;
};

}  // namespace qel
