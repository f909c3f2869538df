// write_program_file: the file's JSON text, written by hand into a buffer
// that goes to the stream in large pieces. A general JSON library
// builds a tree per step and cannot keep up with the tens of megabytes of
// words a board-sized program holds.
//
// The layout is fixed so that equal values give equal bytes: the header
// members one per line, each element of a table, of `phases` and of `tiles`
// on a line of its own, everything within an element without whitespace.
// Strings are escaped as json_writer.hpp says.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "json_writer.hpp"
#include "program_names.hpp"
#include "qel/program/program_file.hpp"

namespace qel {
namespace {

using json_text::JsonWriter;

bool is_idle(const SharedRow& row, const exchange::Row& idle_row) {
  return row != nullptr && std::ranges::equal(*row, idle_row);
}

// A list member: one element per line, or [] when empty.
template <typename Items, typename WriteItem>
void write_list(JsonWriter& json, std::string_view key, const Items& items, bool last, WriteItem write_item) {
  // Writes `  "key": [`, then each element on its own line indented four spaces, and closes with
  // `\n  ]`. An empty list stays `[]` on the key's line. `last` drops the trailing comma, so the
  // final member of the object stays valid JSON. For example, two items A and B give `  "k": [\n
  // A,\n    B\n  ],\n`.
  json.raw("  ");
  json.string(key);
  json.raw(": [");
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before each element rather than after it, so no comma ever follows the
    // last element.
    json.raw(first ? "\n    " : ",\n    ");
    first = false;
    write_item(item);
  }
  // If `first` is still true, the loop wrote nothing, so the bracket closes on the key's line
  // instead of a line of its own.
  json.raw(first ? "]" : "\n  ]");
  json.raw(last ? "\n" : ",\n");
}

// Writes one step as a single-line object. The form is tried as exchange, then compute, and
// anything else is written as idle_compute. check_writable has already made sure that the row, the
// command and the input addresses dereferenced here are present.
void write_step(JsonWriter& json, const LoweredTileStep& step, const exchange::Row& idle_row) {
  if (const auto* exchange = step.as_exchange()) {
    json.raw("{\"kind\":\"exchange\",\"phase\":");
    json.number(exchange->phase);
    json.raw(",\"epoch\":");
    json.number(exchange->epoch);
    // A row equal to the header's idle_row is written as `"idle":true` with no `words`. Steps that
    // only repeat that row therefore do not repeat its words.
    if (is_idle(exchange->row, idle_row)) {
      json.raw(",\"idle\":true}");
      return;
    }
    json.raw(",\"idle\":false,\"words\":");
    json.numbers(*exchange->row);
    json.raw("}");
    return;
  }
  if (const auto* compute = step.as_compute()) {
    const KernelCommand& command = *compute->command;
    const SpecializationKey& key = command.specialization;
    json.raw("{\"kind\":\"compute\",\"phase\":");
    json.number(compute->phase);
    json.raw(",\"op\":");
    json.number(compute->op.value);
    json.raw(",\"operation\":");
    // The operation name is written twice: once at the top level of the step and once inside
    // `specialization`.
    json.string(key.operation);
    json.raw(",\"specialization\":{\"operation\":");
    json.string(key.operation);
    json.raw(",\"shape\":");
    json.numbers(key.shape);
    json.raw(",\"worker_count\":");
    json.number(key.worker_count);
    json.raw(",\"role\":");
    json.string(key.role);
    json.raw(",\"alignment\":");
    json.number(key.alignment);
    json.raw("},\"arguments\":");
    json.numbers(command.arguments);
    json.raw(",\"output\":{\"tensor\":");
    json.number(command.output.value);
    json.raw(",\"address\":");
    json.number(compute->output_address);
    json.raw("},\"inputs\":[");
    // Input addresses pair by index with command.inputs. check_writable has required the two to
    // have the same length.
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      json.raw(i == 0 ? "{\"tensor\":" : ",{\"tensor\":");
      json.number(command.inputs[i].value);
      json.raw(",\"address\":");
      json.number(compute->input_addresses[i]);
      json.raw("}");
    }
    json.raw("],\"metadata\":{");
    bool first = true;
    // Metadata pairs follow the container's iteration order. Both the name and the value are
    // written as strings.
    for (const auto& [name, value] : command.metadata) {
      json.raw(first ? "" : ",");
      first = false;
      json.string(name);
      json.raw(":");
      json.string(value);
    }
    json.raw("}}");
    return;
  }
  // Reached only when the step is neither an exchange nor a compute step.
  const auto& idle = *step.as_idle_compute();
  json.raw("{\"kind\":\"idle_compute\",\"phase\":");
  json.number(idle.phase);
  json.raw(",\"op\":");
  json.number(idle.op.value);
  json.raw("}");
}

// A compute phase carries its op and its command count. Any phase that is not compute is taken as
// an exchange phase and gets its transfer count and per-epoch figures.
void write_phase(JsonWriter& json, const ProgramPhase& phase) {
  json.raw("{\"phase\":");
  json.number(phase.phase);
  if (const auto* compute = phase.as_compute()) {
    json.raw(",\"kind\":\"compute\",\"op\":");
    json.number(compute->op.value);
    json.raw(",\"commands\":");
    json.number(compute->commands);
    json.raw("}");
    return;
  }
  const auto& exchange = *phase.as_exchange();
  json.raw(",\"kind\":\"exchange\",\"transfers\":");
  json.number(exchange.transfers);
  json.raw(",\"epochs\":[");
  for (std::size_t e = 0; e < exchange.epochs.size(); ++e) {
    const ProgramEpoch& epoch = exchange.epochs[e];
    // The epoch number written is the element's index within this phase, counting from 0. It is
    // not a stored field.
    json.raw(e == 0 ? "{\"epoch\":" : ",{\"epoch\":");
    json.number(e);
    json.raw(",\"groups\":");
    json.number(epoch.groups);
    json.raw(",\"launches\":");
    json.number(epoch.launches);
    json.raw(",\"estimated_cycles\":");
    json.number(epoch.estimated_cycles);
    json.raw(",\"payload_words\":");
    json.number(epoch.payload_words);
    json.raw("}");
  }
  json.raw("]}");
}

// `label` and `role` are left out entirely when the tensor has none, rather than written as empty
// or null.
void write_tensor(JsonWriter& json, const TensorInfo& info) {
  json.raw("{\"tensor\":");
  json.number(info.tensor.value);
  if (!info.label.empty()) {
    json.raw(",\"label\":");
    json.string(info.label);
  }
  if (info.role) {
    // The role name is copied between literal quotes without going through string escaping.
    json.raw(",\"role\":\"");
    json.raw(program_names::role_name(*info.role));
    json.raw("\"");
  }
  json.raw("}");
}

// The allocation kind decides one extra member. A home alias names its source tensor, an exchange
// staging buffer names its phase, and other kinds add nothing.
void write_allocation(JsonWriter& json, const Allocation& allocation) {
  json.raw("{\"tensor\":");
  json.number(allocation.tensor.value);
  json.raw(",\"tile\":");
  json.number(allocation.tile);
  json.raw(",\"address\":");
  json.number(allocation.address);
  json.raw(",\"bytes\":");
  // The allocation's `size` field is written under the key `bytes`.
  json.number(allocation.size);
  json.raw(",\"kind\":\"");
  json.raw(program_names::kind_name(allocation.kind.tag));
  json.raw("\"");
  if (allocation.kind.is_home_alias()) {
    json.raw(",\"source\":");
    json.number(allocation.kind.source.value);
  } else if (allocation.kind.is_exchange_staging()) {
    json.raw(",\"phase\":");
    json.number(allocation.kind.phase);
  }
  json.raw(",\"live_from\":");
  json.number(allocation.live_from);
  json.raw(",\"live_until\":");
  // A live_until of ALL_ONES means the allocation never ends. It is written as
  // program_names::UNBOUNDED instead of the number.
  if (allocation.live_until == ALL_ONES) {
    json.raw(program_names::UNBOUNDED);
  } else {
    json.number(allocation.live_until);
  }
  json.raw("}");
}

void write_transfer(JsonWriter& json, const ProgramTransfer& transfer) {
  json.raw("{\"phase\":");
  json.number(transfer.phase);
  json.raw(",\"source_tile\":");
  json.number(transfer.source_tile);
  json.raw(",\"destination_tile\":");
  json.number(transfer.destination_tile);
  json.raw(",\"tensor\":");
  json.number(transfer.tensor.value);
  json.raw(",\"bytes\":");
  json.number(transfer.bytes);
  json.raw(",\"source_address\":");
  json.number(transfer.source_address);
  json.raw(",\"landing_address\":");
  json.number(transfer.landing_address);
  json.raw("}");
}

// All of a tile's steps go on the tile's one line, in stored order. The idle row is passed down so
// each exchange step can be compared with it.
void write_tile(JsonWriter& json, const ProgramTile& tile, const exchange::Row& idle_row) {
  json.raw("{\"tile\":");
  json.number(tile.tile);
  json.raw(",\"physical\":");
  json.number(tile.physical);
  json.raw(",\"steps\":[");
  for (std::size_t s = 0; s < tile.steps.size(); ++s) {
    json.raw(s == 0 ? "" : ",");
    write_step(json, tile.steps[s], idle_row);
  }
  json.raw("]}");
}

// What the writer needs of a value before it writes a byte.
Status check_writable(const ProgramFile& file) {
  // Every refusal returns before write_program_file writes anything, so a rejected value produces
  // no partial output.
  if (file.version < OLDEST_PROGRAM_FILE_VERSION || file.version > PROGRAM_FILE_VERSION) {
    return graph_error(fmt::format("program file version {} cannot be written; this library writes versions {} to {}",
                                   file.version, OLDEST_PROGRAM_FILE_VERSION, PROGRAM_FILE_VERSION));
  }
  // The writer leaves these tables out for version 1. Non-empty tables would therefore be dropped
  // without notice, so they are refused here instead.
  if (file.version == 1 && (!file.tensors.empty() || !file.allocations.empty() || !file.transfers.empty())) {
    return graph_error("a version 1 program file has no tensor, allocation or transfer tables");
  }
  // Parameters become members beside `tool` in the producer object. A parameter named `tool`, or a
  // name already seen, would give a duplicate key. Each name is compared with every name before
  // it, so the check is quadratic in the parameter count.
  const auto& parameters = file.producer.parameters;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const std::string& name = parameters[i].first;
    const bool repeated = std::any_of(parameters.begin(), parameters.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const auto& earlier) { return earlier.first == name; });
    if (name == "tool" || repeated) {
      return graph_error(fmt::format("producer parameter {:?} would repeat a member of the producer object", name));
    }
  }
  // The tile count is limited to what fits in 16 bits, the width the exchange timeline uses when
  // it numbers tiles.
  if (file.tiles.size() > std::size_t{UINT16_MAX}) {
    return graph_error(fmt::format("a program file holds at most {} tiles, not {}", UINT16_MAX, file.tiles.size()));
  }
  for (const ProgramTile& tile : file.tiles) {
    for (std::size_t s = 0; s < tile.steps.size(); ++s) {
      const LoweredTileStep& step = tile.steps[s];
      const auto* exchange = step.as_exchange();
      const auto* compute = step.as_compute();
      // An exchange step needs its row. A compute step needs its command and one input address per
      // input. A step of the third form needs nothing.
      const bool whole = exchange != nullptr  ? exchange->row != nullptr
                         : compute != nullptr ? compute->command != nullptr &&
                                                    compute->input_addresses.size() == compute->command->inputs.size()
                                              : true;
      if (!whole) {
        return graph_error(fmt::format("step {} of tile {} lacks its row, command or input addresses", s, tile.tile));
      }
    }
  }
  return {};
}

}  // namespace

// Checks the value first, then writes the header members in a fixed order. For version 2 and up
// the three tables follow, then phases, and tiles last. tile_count and phase_count are the sizes
// of the lists written below.
Status write_program_file(std::ostream& out, const ProgramFile& file) {
  QEL_TRY(check_writable(file));
  JsonWriter json(out);
  json.raw("{\n  \"format\": ");
  json.string(PROGRAM_FILE_FORMAT);
  json.raw(",\n  \"version\": ");
  json.number(file.version);
  json.raw(",\n  \"board\": ");
  json.string(file.board);
  json.raw(",\n  \"tile_count\": ");
  json.number(file.tiles.size());
  json.raw(",\n  \"phase_count\": ");
  json.number(file.phases.size());
  json.raw(",\n  \"producer\": {\"tool\":");
  json.string(file.producer.tool);
  // Each parameter becomes a name and number member after `tool`, in stored order.
  for (const auto& [name, value] : file.producer.parameters) {
    json.raw(",");
    json.string(name);
    json.raw(":");
    json.number(value);
  }
  json.raw("},\n  \"idle_row\": ");
  json.numbers(file.idle_row);
  json.raw(",\n");
  // Versions below 2 skip the tensor, allocation and transfer tables.
  if (file.version >= 2) {
    write_list(json, "tensors", file.tensors, false, [&](const TensorInfo& info) { write_tensor(json, info); });
    write_list(json, "allocations", file.allocations, false,
               [&](const Allocation& allocation) { write_allocation(json, allocation); });
    write_list(json, "transfers", file.transfers, false,
               [&](const ProgramTransfer& transfer) { write_transfer(json, transfer); });
  }
  write_list(json, "phases", file.phases, false, [&](const ProgramPhase& phase) { write_phase(json, phase); });
  // `tiles` passes last=true so that no comma comes before the closing brace.
  write_list(json, "tiles", file.tiles, true, [&](const ProgramTile& tile) { write_tile(json, tile, file.idle_row); });
  json.raw("}\n");
  // Hands the rest of the buffer to the stream before the call reports success.
  json.flush();
  return {};
}

}  // namespace qel
