#include "program_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "qel/exchange/words.hpp"

namespace qelc {
namespace {

// Keys keep their insertion order, so every object's key order is fixed here.
using Json = nlohmann::ordered_json;

bool is_idle_row(const qel::SharedRow& row) {
  return row != nullptr && std::ranges::equal(*row, qel::exchange::IDLE_ROW);
}

Json specialization_json(const qel::SpecializationKey& key) {
  Json out;
  out["operation"] = key.operation;
  out["shape"] = key.shape;
  out["worker_count"] = key.worker_count;
  out["role"] = key.role;
  out["alignment"] = key.alignment;
  return out;
}

Json step_json(const qel::LoweredTileStep& step) {
  Json out;
  if (const auto* exchange = step.as_exchange()) {
    out["kind"] = "exchange";
    out["phase"] = exchange->phase;
    out["epoch"] = exchange->epoch;
    const bool idle = is_idle_row(exchange->row);
    out["idle"] = idle;
    if (!idle) {
      out["words"] = exchange->row != nullptr ? *exchange->row : std::vector<std::uint32_t>{};
    }
    return out;
  }
  if (const auto* compute = step.as_compute()) {
    const qel::KernelCommand& command = *compute->command;
    out["kind"] = "compute";
    out["phase"] = compute->phase;
    out["op"] = compute->op.value;
    out["operation"] = command.specialization.operation;
    out["specialization"] = specialization_json(command.specialization);
    out["arguments"] = command.arguments;
    out["output"] = Json{{"tensor", command.output.value}, {"address", compute->output_address}};
    Json inputs = Json::array();
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      const std::uint32_t address = i < compute->input_addresses.size() ? compute->input_addresses[i] : 0;
      inputs.push_back(Json{{"tensor", command.inputs[i].value}, {"address", address}});
    }
    out["inputs"] = std::move(inputs);
    Json metadata = Json::object();
    for (const auto& [key, value] : command.metadata) {
      metadata[key] = value;
    }
    out["metadata"] = std::move(metadata);
    return out;
  }
  const auto& idle = *step.as_idle_compute();
  out["kind"] = "idle_compute";
  out["phase"] = idle.phase;
  out["op"] = idle.op.value;
  return out;
}

Json phase_json(const qel::Schedule& schedule, std::size_t index, const qel::LoweredExchangePhase* lowered) {
  Json out;
  out["phase"] = index;
  if (const auto* compute = schedule.phases[index].as_compute()) {
    out["kind"] = "compute";
    out["op"] = compute->op.value;
    out["commands"] = compute->commands.size();
    return out;
  }
  out["kind"] = "exchange";
  out["transfers"] = schedule.phases[index].as_exchange()->transfers.size();
  Json epochs = Json::array();
  if (lowered != nullptr) {
    for (std::size_t e = 0; e < lowered->epochs.size(); ++e) {
      const auto& epoch = lowered->epochs[e];
      epochs.push_back(Json{{"epoch", e},
                            {"groups", epoch.groups.size()},
                            {"launches", epoch.cost.launches},
                            {"estimated_cycles", epoch.cost.estimated_cycles},
                            {"payload_words", epoch.cost.payload_words}});
    }
  }
  out["epochs"] = std::move(epochs);
  return out;
}

// One member per line, lists of phases and tiles one element per line: a
// file that diffs and greps well without being several megabytes of indent.
void write_list(std::ostream& out, std::string_view key, const std::vector<Json>& items, bool last) {
  out << "  " << Json(key).dump() << ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out << (i == 0 ? "\n    " : ",\n    ") << items[i].dump();
  }
  out << (items.empty() ? "]" : "\n  ]") << (last ? "\n" : ",\n");
}

}  // namespace

void write_tile_programs(std::ostream& out, const TileProgramFile& file) {
  const qel::Schedule& schedule = file.schedule;
  Json producer;
  producer["tool"] = file.producer.tool;
  for (const auto& [name, value] : file.producer.parameters) {
    producer[name] = value;
  }
  const Json header = {
      {"format", TILE_PROGRAM_FORMAT},
      {"version", TILE_PROGRAM_FORMAT_VERSION},
      {"board", file.board},
      {"tile_count", schedule.tile_count},
      {"phase_count", schedule.phases.size()},
      {"producer", std::move(producer)},
      {"idle_row", qel::exchange::IDLE_ROW},
  };

  std::vector<const qel::LoweredExchangePhase*> lowered_at(schedule.phases.size(), nullptr);
  for (const auto& lowered : file.exchanges) {
    if (lowered.phase < lowered_at.size()) {
      lowered_at[lowered.phase] = &lowered;
    }
  }
  std::vector<Json> phases;
  phases.reserve(schedule.phases.size());
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    phases.push_back(phase_json(schedule, p, lowered_at[p]));
  }

  out << "{\n";
  for (const auto& [key, value] : header.items()) {
    out << "  " << Json(key).dump() << ": " << value.dump() << ",\n";
  }
  write_list(out, "phases", phases, false);
  out << "  \"tiles\": [";
  bool first = true;
  for (const qel::LoweredTileProgram& program : file.programs) {
    const auto physical = file.topology.physical(program.tile);
    if (!physical) {
      throw CommandFailure(physical.error().to_string());
    }
    Json steps = Json::array();
    for (const auto& step : program.steps) {
      steps.push_back(step_json(step));
    }
    Json tile;
    tile["tile"] = program.tile;
    tile["physical"] = *physical;
    tile["steps"] = std::move(steps);
    out << (first ? "\n    " : ",\n    ") << tile.dump();
    first = false;
  }
  out << (first ? "]\n" : "\n  ]\n") << "}\n";
}

}  // namespace qelc
