/*
 * Builds kernel commands for tiles. A CommandBuilder fills one KernelCommand through chained
 * setters. Its constructor fixes the tile, the operation name and a default worker count. Factory
 * helpers preset common argument shapes. build or share then moves the command out, so each
 * builder yields one command. Argument vectors split a count across KERNEL_WORKER_COUNT workers as
 * {total, per-worker quotient, remainder}.
 */
#include "qel/compose/kernel_command.hpp"

#include <utility>

#include "qel/layout/storage.hpp"

namespace qel {

std::vector<std::uint32_t> worker_split_arguments(std::uint32_t count) {
  // With a hypothetical 4 workers, count 10 gives {10, 2, 2}.
  return {count, count / KERNEL_WORKER_COUNT, count % KERNEL_WORKER_COUNT};
}

std::vector<std::uint32_t> worker_split_row_panel_arguments(std::uint16_t rows, std::uint16_t panels) {
  // The second word packs the per-worker row quotient into the low 16 bits and the panel count
  // into the high 16. The quotient fits because rows is 16-bit. Example with a hypothetical 4
  // workers, 100 rows and 3 panels: {100, 25 | 196608 = 196633, 0}.
  constexpr std::uint32_t PANELS_SHIFT = 16;
  return {rows, (std::uint32_t{rows} / KERNEL_WORKER_COUNT) | (std::uint32_t{panels} << PANELS_SHIFT),
          std::uint32_t{rows} % KERNEL_WORKER_COUNT};
}

std::vector<std::uint32_t> copy_u64_arguments(std::uint32_t bytes) {
  // The count is in whole copy units. Bytes beyond the last full COPY_UNIT_BYTES are dropped by
  // the division.
  return worker_split_arguments(bytes / COPY_UNIT_BYTES);
}

CommandBuilder::CommandBuilder(std::uint16_t tile, std::string operation) {
  command_.tile = tile;
  command_.specialization.operation = std::move(operation);
  command_.specialization.worker_count = KERNEL_WORKER_COUNT;
}

CommandBuilder CommandBuilder::copy_u64(std::uint16_t tile, TensorId output, TensorId source, std::uint32_t bytes) {
  CommandBuilder builder(tile, "copy_u64");
  // The source is passed as both inputs.
  builder.output(output).inputs({source, source}).arguments(copy_u64_arguments(bytes)).alignment(COPY_UNIT_BYTES);
  return builder;
}

CommandBuilder CommandBuilder::panelled_block(std::string operation, const BlockPlacement& block) {
  constexpr std::uint32_t BLOCK_ALIGNMENT = 8;
  // The panel count is narrowed to 16 bits because it must fit the high half of the packed
  // argument word.
  const auto panels = static_cast<std::uint16_t>(panel_count(StorageLayout::A16, block.columns));
  CommandBuilder builder(block.tile, std::move(operation));
  builder.arguments(worker_split_row_panel_arguments(block.rows, panels))
      .shape({block.rows, block.columns})
      .alignment(BLOCK_ALIGNMENT)
      .metadata("column_start", block.column_start)
      .metadata("row_start", block.row_start);
  return builder;
}

CommandBuilder& CommandBuilder::output(TensorId tensor) {
  command_.output = tensor;
  return *this;
}

CommandBuilder& CommandBuilder::inputs(std::vector<TensorId> tensors) {
  command_.inputs = std::move(tensors);
  return *this;
}

CommandBuilder& CommandBuilder::arguments(std::vector<std::uint32_t> words) {
  command_.arguments = std::move(words);
  return *this;
}

CommandBuilder& CommandBuilder::shape(std::vector<std::size_t> extents) {
  command_.specialization.shape = std::move(extents);
  return *this;
}

CommandBuilder& CommandBuilder::worker_count(std::uint8_t workers) {
  command_.specialization.worker_count = workers;
  return *this;
}

CommandBuilder& CommandBuilder::role(std::string role) {
  command_.specialization.role = std::move(role);
  return *this;
}

CommandBuilder& CommandBuilder::alignment(std::uint32_t bytes) {
  command_.specialization.alignment = bytes;
  return *this;
}

CommandBuilder& CommandBuilder::metadata(std::string_view key, std::string value) {
  // A repeated key replaces its earlier value.
  command_.metadata.insert_or_assign(command_.metadata.end(), std::string(key), std::move(value));
  return *this;
}

CommandBuilder& CommandBuilder::all_metadata(CommandMetadata entries) {
  // Replaces every entry, including any set earlier through metadata().
  command_.metadata = std::move(entries);
  return *this;
}

// The command is moved out, so a second build or share call would see moved-from state.
KernelCommand CommandBuilder::build() { return std::move(command_); }

KernelCommandHandle CommandBuilder::share() { return make_command(std::move(command_)); }

}  // namespace qel
