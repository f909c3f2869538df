// The tile listing and the phase summary: text for people, read from a
// program file and its replayed timeline.
#include "qel/report/program_listing.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <string>

#include "qel/exchange/decoder.hpp"
#include "qel/report/sram_map.hpp"

namespace qel {
namespace {

// Each decoded stream event kind gets the word the listing prints for it. A value outside the
// listed enumerators leaves the switch and prints as "?".
std::string_view event_name(exchange::EventKind kind) {
  switch (kind) {
    case exchange::EventKind::Entry:
      return "entry";
    case exchange::EventKind::Delay:
      return "delay";
    case exchange::EventKind::PicDelay:
      return "pic delay";
    case exchange::EventKind::XpicDelay:
      return "xpic delay";
    case exchange::EventKind::SendContinuation:
      return "send continuation";
    case exchange::EventKind::Send:
      return "send";
    case exchange::EventKind::Return:
      return "return";
  }
  return "?";
}

// "tensor 13 "q"".
std::string tensor_text(const ProgramFile& file, TensorId tensor) {
  return fmt::format("tensor {} {:?}", tensor.value, tensor_label(file.tensors, tensor));
}

// The timeline's epoch for a step, found by phase and epoch.
const TimelineEpoch* timeline_epoch(const ExchangeTimeline& timeline, std::size_t phase, std::size_t epoch) {
  // This is a binary search on (phase, epoch) pairs, so timeline.epochs must be sorted by phase
  // and then by epoch.
  const auto it = std::ranges::lower_bound(timeline.epochs, std::pair(phase, epoch), {}, [](const TimelineEpoch& e) {
    return std::pair(e.replay.phase, e.replay.epoch);
  });
  // lower_bound stops at the first pair not below the key. When the requested epoch is absent,
  // that is a later epoch, so the exact comparison turns it into null.
  return it != timeline.epochs.end() && it->replay.phase == phase && it->replay.epoch == epoch ? &*it : nullptr;
}

// Appends one compute launch. The header line carries the specialization key. Then come the
// arguments, the output tensor and its address, each input with its address, and the metadata
// pairs with their values quoted.
void write_compute(std::string& text, const ProgramFile& file, const LoweredComputeCommand& launch) {
  const KernelCommand& command = *launch.command;
  const SpecializationKey& key = command.specialization;
  fmt::format_to(std::back_inserter(text), "phase {} compute op {}: {} shape [{}] workers {} role {} alignment {}\n",
                 launch.phase, launch.op.value, key.operation, fmt::join(key.shape, ", "), key.worker_count, key.role,
                 key.alignment);
  if (command.arguments.empty()) {
    text += "  arguments: none\n";
  } else {
    fmt::format_to(std::back_inserter(text), "  arguments: {}\n", fmt::join(command.arguments, " "));
  }
  fmt::format_to(std::back_inserter(text), "  output: {} at 0x{:x}\n", tensor_text(file, command.output),
                 launch.output_address);
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    // input_addresses may be shorter than command.inputs. For example, three inputs with two
    // addresses print input 2 "at no address".
    const std::string address =
        i < launch.input_addresses.size() ? fmt::format("0x{:x}", launch.input_addresses[i]) : "no address";
    fmt::format_to(std::back_inserter(text), "  input {}: {} at {}\n", i, tensor_text(file, command.inputs[i]),
                   address);
  }
  if (!command.metadata.empty()) {
    text += "  metadata:";
    for (const auto& [key_name, value] : command.metadata) {
      fmt::format_to(std::back_inserter(text), " {}={:?}", key_name, value);
    }
    text += "\n";
  }
}

// Appends one exchange step of `tile`. It writes the stream header and each decoded event with its
// cycles. If the timeline has this epoch, it then writes this tile's replayed receives and sends.
void write_exchange(std::string& text, const ProgramFile& file, const ExchangeTimeline& timeline, std::uint16_t tile,
                    const LoweredTileStep::Exchange& step) {
  fmt::format_to(std::back_inserter(text), "phase {} exchange epoch {}: ", step.phase, step.epoch);
  if (step.row == nullptr) {
    text += "no stream\n";
    return;
  }
  // A row equal word for word to the program's idle row is reported as idle without being decoded.
  if (std::ranges::equal(*step.row, file.idle_row)) {
    text += "idle\n";
    return;
  }
  const auto events = exchange::decode_stream(*step.row);
  // A stream that fails to decode prints its size and the decoder's error. It returns before the
  // timeline is consulted, so no receive or send lines follow.
  if (!events) {
    fmt::format_to(std::back_inserter(text), "{} words that do not decode: {}\n", step.row->size(),
                   events.error().to_string());
    return;
  }
  // The cycle count printed is the end cycle of the last decoded event.
  fmt::format_to(std::back_inserter(text), "{} words, {} cycles\n", step.row->size(), events->back().end_cycle());
  for (const exchange::StreamEvent& event : *events) {
    // Events with no advance print a single cycle. The others print their span from start_cycle to
    // end_cycle().
    if (event.advance == 0) {
      fmt::format_to(std::back_inserter(text), "  cycle {}: {} 0x{:08x}\n", event.start_cycle, event_name(event.kind),
                     event.word);
    } else {
      fmt::format_to(std::back_inserter(text), "  cycles {}..{}: {} 0x{:08x}\n", event.start_cycle, event.end_cycle(),
                     event_name(event.kind), event.word);
    }
  }
  // A stream whose epoch is absent from the timeline is listed without replay lines.
  const TimelineEpoch* epoch = timeline_epoch(timeline, step.phase, step.epoch);
  if (epoch == nullptr) {
    return;
  }
  const EpochReplay& replay = epoch->replay;
  // The generic lambda serves both ReplayedReceive and ReplayedSend, since each carries a `tile`.
  const auto on_tile = [tile](const auto& event) { return event.tile == tile; };
  for (std::size_t r = 0; r < replay.receives.size(); ++r) {
    const ReplayedReceive& receive = replay.receives[r];
    if (!on_tile(receive)) {
      continue;
    }
    fmt::format_to(std::back_inserter(text),
                   "  receive {} words from tile {}: selected at cycle {}, landed at 0x{:x} by cycle {}", receive.words,
                   receive.sender, receive.select_cycle, receive.landing_address, receive.end_cycle);
    // receive_tensors runs parallel to replay.receives, so index r names the tensor of receive r
    // when one is known.
    if (const auto tensor = epoch->receive_tensors[r]) {
      fmt::format_to(std::back_inserter(text), ", {}", tensor_text(file, *tensor));
    }
    text += "\n";
  }
  for (std::size_t s = 0; s < replay.sends.size(); ++s) {
    const ReplayedSend& send = replay.sends[s];
    if (!on_tile(send)) {
      continue;
    }
    // The receivers of send s are found by scanning every receive whose `send` index is s, kept in
    // receive order. For example, receives on tiles 5, 6 and 7 with send indices 0, 2 and 0 make
    // send 0 print "to tiles 5, 7".
    std::vector<std::uint16_t> receivers;
    for (const ReplayedReceive& receive : replay.receives) {
      if (receive.send == s) {
        receivers.push_back(receive.tile);
      }
    }
    // The end cycle printed is start_cycle plus words. For example, 8 words from cycle 10 print
    // "10..18".
    fmt::format_to(std::back_inserter(text), "  send {} words from 0x{:x} at cycles {}..{} to tiles {}\n", send.words,
                   send.source_address, send.start_cycle, send.start_cycle + send.words, fmt::join(receivers, ", "));
  }
}

// Bytes in use by phase over all tiles: home storage and landing buffers,
// not the views inside them.
std::vector<std::uint64_t> bytes_in_use(const ProgramFile& file) {
  const std::size_t phases = file.phases.size();
  // This is a difference array with one extra slot, so an allocation live up to the final phase
  // can subtract at index `phases`.
  std::vector<std::int64_t> change(phases + 1, 0);
  for (const Allocation& allocation : file.allocations) {
    // live_until is clamped to the phase count, so an open-ended lifetime such as ALL_ONES
    // subtracts at the last slot.
    const std::size_t until = std::min(allocation.live_until, phases);
    // Home aliases are views into storage that is already counted. Lifetimes that are empty or
    // start past the clamped end add nothing.
    if (allocation.kind.is_home_alias() || allocation.live_from >= until) {
      continue;
    }
    change[allocation.live_from] += allocation.size;
    change[until] -= allocation.size;
  }
  std::vector<std::uint64_t> in_use(phases, 0);
  std::int64_t running = 0;
  for (std::size_t p = 0; p < phases; ++p) {
    // The prefix sum turns the changes into usage. For example, 64 bytes live over phases 1 to 3
    // of 4 give change {0,64,0,-64,0} and in_use {0,64,64,0}.
    running += change[p];
    in_use[p] = static_cast<std::uint64_t>(running);
  }
  return in_use;
}

// Distinct tiles of a list sorted by tile.
template <typename Events>
std::size_t distinct_tiles(const Events& events) {
  // Counts runs of equal tiles, which equals the distinct count only when the list is sorted by
  // tile. For example, tiles 2,2,5,5,5,9 give 3.
  std::size_t count = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    count += i == 0 || events[i].tile != events[i - 1].tile ? 1 : 0;
  }
  return count;
}

}  // namespace

// An out-of-range tile is rejected before anything is written. The listing is built in a string
// and written in one step, in the order of the tile's steps. A step that is none of exchange,
// compute or idle compute adds nothing.
Status write_tile_listing(std::ostream& out, const ProgramFile& file, const ExchangeTimeline& timeline,
                          std::uint16_t tile) {
  if (tile >= file.tiles.size()) {
    return graph_error(fmt::format("tile {} is not in the program, which has {} tiles", tile, file.tiles.size()));
  }
  const ProgramTile& program = file.tiles[tile];
  std::string text = fmt::format("tile {} (physical {}): {} steps over {} phases\n", tile, program.physical,
                                 program.steps.size(), file.phases.size());
  for (const LoweredTileStep& step : program.steps) {
    if (const auto* exchange = step.as_exchange()) {
      write_exchange(text, file, timeline, tile, *exchange);
    } else if (const auto* compute = step.as_compute()) {
      write_compute(text, file, *compute);
    } else if (const auto* idle = step.as_idle_compute()) {
      fmt::format_to(std::back_inserter(text), "phase {} idle op {}\n", idle->phase, idle->op.value);
    }
  }
  out << text;
  return {};
}

// Writes one line per phase and then a total line. Launch counts come from the tiles' compute
// steps, bytes moved from file.transfers, and epoch estimates from the phase table. Replay counts
// come from the timeline, and SRAM use from bytes_in_use.
void write_phase_summary(std::ostream& out, const ProgramFile& file, const ExchangeTimeline& timeline) {
  const std::vector<std::uint64_t> in_use = bytes_in_use(file);
  // Launches by phase and operation, and the tiles that launch anything.
  std::vector<std::map<std::string, std::size_t>> operations(file.phases.size());
  std::vector<std::size_t> busy_tiles(file.phases.size(), 0);
  for (const ProgramTile& program : file.tiles) {
    // last_phase starts at a value no valid phase has, so the tile's first compute step counts it
    // as busy. A tile is counted once for each run of consecutive steps in the same phase.
    std::size_t last_phase = file.phases.size();
    for (const LoweredTileStep& step : program.steps) {
      const auto* compute = step.as_compute();
      // Compute steps whose phase is past the phase table are ignored rather than indexed.
      if (compute == nullptr || compute->phase >= file.phases.size()) {
        continue;
      }
      // A std::map keeps each phase's operation names sorted, which fixes the order in which kinds
      // print.
      ++operations[compute->phase][compute->command->specialization.operation];
      busy_tiles[compute->phase] += compute->phase != last_phase ? 1 : 0;
      last_phase = compute->phase;
    }
  }
  std::vector<std::uint64_t> moved(file.phases.size(), 0);
  // Transfers naming a phase past the table are dropped from the byte totals.
  for (const ProgramTransfer& transfer : file.transfers) {
    if (transfer.phase < moved.size()) {
      moved[transfer.phase] += transfer.bytes;
    }
  }
  std::size_t launches_total = 0;
  std::size_t transfers_total = 0;
  std::uint64_t bytes_total = 0;
  std::size_t peak_phase = 0;
  // One iterator walks timeline.epochs alongside the phase loop. Each exchange phase consumes the
  // consecutive epochs whose replay phase equals p.
  auto epoch = timeline.epochs.begin();
  std::string text;
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    const ProgramPhase& phase = file.phases[p];
    if (const auto* compute = phase.as_compute()) {
      std::size_t launches = 0;
      std::vector<std::string> kinds;
      for (const auto& [operation, count] : operations[p]) {
        launches += count;
        kinds.push_back(fmt::format("{} {}", operation, count));
      }
      launches_total += launches;
      fmt::format_to(std::back_inserter(text), "phase {} compute op {}: {} launches on {} tiles", p, compute->op.value,
                     launches, busy_tiles[p]);
      if (!kinds.empty()) {
        fmt::format_to(std::back_inserter(text), " ({})", fmt::join(kinds, ", "));
      }
    } else if (const auto* exchange = phase.as_exchange()) {
      const std::uint64_t bytes = moved[p];
      transfers_total += exchange->transfers;
      bytes_total += bytes;
      std::uint64_t cycles = 0;
      std::uint64_t payload = 0;
      // These cycle and payload figures are the program's own epoch estimates, not the replayed
      // timeline.
      for (const ProgramEpoch& e : exchange->epochs) {
        cycles += e.estimated_cycles;
        payload += e.payload_words;
      }
      fmt::format_to(std::back_inserter(text),
                     "phase {} exchange: {} transfers, {} bytes; {} epoch{}, {} cycles, {} payload words", p,
                     exchange->transfers, bytes, exchange->epochs.size(), exchange->epochs.size() == 1 ? "" : "s",
                     cycles, payload);
      for (; epoch != timeline.epochs.end() && epoch->replay.phase == p; ++epoch) {
        fmt::format_to(std::back_inserter(text), "; {} sends from {} tiles, {} receives on {} tiles",
                       epoch->replay.sends.size(), distinct_tiles(epoch->replay.sends), epoch->replay.receives.size(),
                       distinct_tiles(epoch->replay.receives));
      }
    }
    // in_use has one entry per phase, so every phase line ends with its SRAM figure.
    fmt::format_to(std::back_inserter(text), "; {} SRAM bytes in use\n", in_use[p]);
    // The strict comparison keeps the earliest phase among equal peaks.
    peak_phase = in_use[p] > in_use[peak_phase] ? p : peak_phase;
  }
  fmt::format_to(std::back_inserter(text), "total: {} phases, {} launches, {} transfers, {} bytes, {} exchange cycles",
                 file.phases.size(), launches_total, transfers_total, bytes_total, timeline.total_cycles);
  // With no phases there is no peak to report, and in_use[0] would not exist.
  if (!in_use.empty()) {
    fmt::format_to(std::back_inserter(text), "; at most {} SRAM bytes in use (phase {})", in_use[peak_phase],
                   peak_phase);
  }
  text += "\n";
  out << text;
}

}  // namespace qel
