/*
 * Writes per-block FP8 scales into the scale argument of the commands that widen those blocks to
 * f16, within a range of schedule phases. It first builds a map from each block tensor to its
 * scale. A first pass over the commands checks that every block is covered and that every matching
 * command is well-formed, without editing anything. Only after that does a second pass rewrite
 * each matching command through edit_command, and it also updates the command's metadata when some
 * is present. Any error therefore leaves the schedule unchanged.
 */
#include "qel/gemm/weight_scales.hpp"

#include <map>
#include <string_view>
#include <vector>

#include "qel/gemm/data_type.hpp"

namespace qel {
namespace {

constexpr std::string_view EXPAND_OPERATION = "expand_f8_f143_to_f16";

struct BlockScale {
  std::int8_t scale;
  // The position is the block's index in `blocks`, taken from the map's size just before its
  // insertion.
  std::size_t position;  // index into the "patched" flags
};

// The block whose scale a command takes, or nullptr when the command is not a
// widening of one of the blocks.
const BlockScale* scale_for(const KernelCommand& command, const std::map<TensorId, BlockScale>& by_tensor) {
  // Only the command's first input is looked up, and only when the operation name matches exactly.
  if (command.specialization.operation != EXPAND_OPERATION || command.inputs.empty()) {
    return nullptr;
  }
  const auto found = by_tensor.find(command.inputs.front());
  return found == by_tensor.end() ? nullptr : &found->second;
}

}  // namespace

Status set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                  std::span<const std::int8_t> scales) {
  // The whole schedule is patched, from phase 0 up to the last phase.
  return set_f8_weight_block_scales_in_phases(schedule, ScalePatchPhases{0, schedule.phases.size()}, blocks, scales);
}

Status set_f8_weight_block_scales_in_phases(Schedule& schedule, ScalePatchPhases phases,
                                            std::span<const BlockPlacement> blocks,
                                            std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) {
    return graph_error("FP8 weight block and scale counts differ");
  }
  std::map<TensorId, BlockScale> by_tensor;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A repeated block tensor fails emplace and rejects the whole call.
    if (!by_tensor.emplace(blocks[i].tensor, BlockScale{scales[i], by_tensor.size()}).second) {
      return graph_error("FP8 weight block tensors are not unique");
    }
  }
  // An empty range is accepted here, but it still fails the coverage check below unless `blocks`
  // is empty. With no blocks, the call succeeds and edits nothing.
  if (phases.end > schedule.phases.size() || phases.start > phases.end) {
    return graph_error("FP8 scale patch phase range is outside the schedule");
  }

  // Check every command first, so that a failed patch changes nothing; only
  // then edit (copy-on-write).
  std::vector<bool> patched(by_tensor.size(), false);
  std::size_t patched_count = 0;
  for (std::size_t p = phases.start; p < phases.end; ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const auto& handle : compute->commands) {
      if (handle == nullptr) {
        return graph_error(fmt::format("compute phase {} holds a null kernel command", p));
      }
      const BlockScale* block = scale_for(*handle, by_tensor);
      if (block == nullptr) {
        continue;
      }
      if (handle->arguments.size() < 2) {
        return graph_error("FP8 expansion command has no scale argument");
      }
      // Several commands may widen the same block; the block is counted once, and the second pass
      // patches all of them.
      if (!patched[block->position]) {
        patched[block->position] = true;
        ++patched_count;
      }
    }
  }
  if (patched_count < by_tensor.size()) {
    return graph_error("some FP8 weight blocks have no expansion command");
  }

  for (std::size_t p = phases.start; p < phases.end; ++p) {
    auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (auto& handle : compute->commands) {
      // The first pass already returned on any null handle in this range, so each handle here can
      // be dereferenced.
      const BlockScale* block = scale_for(*handle, by_tensor);
      if (block == nullptr) {
        continue;
      }
      // The metadata check reads the original command before edit_command. A command without
      // metadata does not gain an f143_scale entry.
      const bool has_metadata = !handle->metadata.empty();
      KernelCommand& command = edit_command(handle);
      // The first pass ensured at least two arguments, so index 1 exists.
      command.arguments[1] = scale_argument_word(block->scale);
      if (has_metadata) {
        command.metadata["f143_scale"] = fmt::format("{}", int{block->scale});
      }
    }
  }
  return {};
}

}  // namespace qel
