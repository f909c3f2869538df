// The exchange timeline: the program's streams regrouped by epoch, replayed,
// and the receives matched with the transfer table by where they land.
#include "qel/report/exchange_timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "program/json_writer.hpp"
#include "qel/report/sram_map.hpp"

namespace qel {
namespace {

using json_text::JsonWriter;

// A transfer by where it lands.
struct Landing {
  std::size_t phase{0};
  std::uint16_t tile{0};
  std::uint32_t address{0};
  std::uint32_t bytes{0};
  TensorId tensor;

  // Landings are ordered by phase, then tile, then address. The byte count and the tensor take no
  // part in the order, so two transfers landing at the same place compare equal.
  [[nodiscard]] auto key() const { return std::tuple(phase, tile, address); }
};

// The tensor whose transfer covers the landing address of `receive`.
std::optional<TensorId> received_tensor(const std::vector<Landing>& landings, std::size_t phase,
                                        const ReplayedReceive& receive) {
  // Takes the last landing whose key is not after (phase, tile, address), then checks that the
  // address lies inside its bytes. With landings at 0x100 (64 bytes) and 0x200, a receive at 0x120
  // finds 0x100 and matches, since 0x120 < 0x140. A receive at 0x150 also finds 0x100 but lies
  // past its end, so it gets no tensor.
  const auto after =
      std::ranges::upper_bound(landings, std::tuple(phase, receive.tile, receive.landing_address), {}, &Landing::key);
  // No landing starts at or before this key.
  if (after == landings.begin()) {
    return std::nullopt;
  }
  const Landing& landing = *(after - 1);
  // The nearest landing may belong to another tile or phase, so both are compared. The end is
  // summed in 64 bits so that address plus bytes cannot wrap.
  if (landing.phase != phase || landing.tile != receive.tile ||
      std::uint64_t{receive.landing_address} >= std::uint64_t{landing.address} + landing.bytes) {
    return std::nullopt;
  }
  return landing.tensor;
}

// `cycles` as the trace's microseconds: a thousandth each, written exactly.
void write_cycles(JsonWriter& json, std::uint64_t cycles) {
  // Writes the integer part, then three zero-padded digits. 1234 cycles become 1.234 and 5 cycles
  // become 0.005, with no floating-point rounding.
  json.number(cycles / 1000);
  json.raw(fmt::format(".{:03}", cycles % 1000));
}

// One complete slice on a tile's track.
struct Slice {
  std::string_view category;
  std::string name;
  std::uint16_t tile{0};
  std::uint64_t start{0};
  std::uint64_t end{0};
  // Points into the timeline being written, and must outlive the slice. It supplies the phase and
  // epoch numbers for args.
  const TimelineEpoch* epoch{nullptr};
  std::optional<TensorId> tensor;
  // The args key under which `address` is written, here source_address or landing_address.
  std::string_view address_name;
  std::uint32_t address{0};
};

// Each event begins with `,\n`, so it must follow an event already written. The duration is end
// minus start, so end must not come before start.
void write_slice(JsonWriter& json, const Slice& slice, const TensorTable& tensors) {
  json.raw(",\n{\"name\":");
  json.string(slice.name);
  json.raw(",\"cat\":");
  json.string(slice.category);
  json.raw(",\"ph\":\"X\",\"pid\":0,\"tid\":");
  json.number(slice.tile);
  json.raw(",\"ts\":");
  write_cycles(json, slice.start);
  json.raw(",\"dur\":");
  write_cycles(json, slice.end - slice.start);
  json.raw(",\"args\":{\"phase\":");
  json.number(slice.epoch->replay.phase);
  json.raw(",\"epoch\":");
  json.number(slice.epoch->replay.epoch);
  json.raw(",\"");
  json.raw(slice.address_name);
  json.raw("\":");
  // The address is written as a hex string, for example 0x1a0.
  json.string(fmt::format("0x{:x}", slice.address));
  if (slice.tensor) {
    json.raw(",\"tensor\":");
    json.number(slice.tensor->value);
    json.raw(",\"label\":");
    json.string(tensor_label(tensors, *slice.tensor));
  }
  json.raw("}}");
}

// Writes a Chrome trace `M` event naming a process or a thread. Like write_slice, it starts with a
// comma.
void write_metadata_event(JsonWriter& json, std::string_view what, std::size_t pid, std::size_t tid,
                          std::string_view name) {
  json.raw(",\n{\"name\":");
  json.string(what);
  json.raw(",\"ph\":\"M\",\"pid\":");
  json.number(pid);
  json.raw(",\"tid\":");
  json.number(tid);
  json.raw(",\"args\":{\"name\":");
  json.string(name);
  json.raw("}}");
}

}  // namespace

// Regroups exchange steps from per-tile lists into per-epoch streams and replays each epoch on the
// board. It then lays the epochs end to end in time, using each epoch's estimated cycles.
Result<ExchangeTimeline> exchange_timeline(const ProgramFile& file, const exchange::Topology& topology) {
  if (file.tiles.size() > topology.tile_count()) {
    return graph_error(
        fmt::format("the program spans {} tiles but the board has {}", file.tiles.size(), topology.tile_count()));
  }
  // The first epoch of every phase in one list of all epochs.
  std::vector<std::size_t> first_epoch(file.phases.size() + 1, 0);
  // first_epoch is a prefix sum. With phases of 2, 0 (compute) and 3 epochs it holds 0, 2, 2, 5.
  // Phase p's epochs are the indexes from first_epoch[p] up to first_epoch[p+1], and the last
  // entry is the total.
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    const auto* exchange = file.phases[p].as_exchange();
    first_epoch[p + 1] = first_epoch[p] + (exchange == nullptr ? 0 : exchange->epochs.size());
  }
  std::vector<EpochStreams> epochs(first_epoch.back());
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    // Only exchange phases have a non-empty range, so the as_exchange dereference below is reached
    // only for them.
    for (std::size_t e = first_epoch[p]; e < first_epoch[p + 1]; ++e) {
      epochs[e].phase = p;
      epochs[e].epoch = e - first_epoch[p];
      // The horizon comes from the phase table's estimate, not from the replay. It is what
      // advances total_cycles below.
      epochs[e].horizon = file.phases[p].as_exchange()->epochs[e - first_epoch[p]].estimated_cycles;
    }
  }
  for (const ProgramTile& tile : file.tiles) {
    for (const LoweredTileStep& step : tile.steps) {
      const auto* exchange = step.as_exchange();
      if (exchange == nullptr) {
        continue;
      }
      // The epoch bound is the phase's epoch count, taken from the prefix sums. A compute phase
      // counts 0 epochs, so any exchange step naming one fails this test.
      if (exchange->phase >= file.phases.size() ||
          exchange->epoch >= first_epoch[exchange->phase + 1] - first_epoch[exchange->phase]) {
        return graph_error(
            fmt::format("tile {} has an exchange step for phase {} epoch {}, which the phase table lacks", tile.tile,
                        exchange->phase, exchange->epoch));
      }
      // Null and idle rows add no stream. Within an epoch, streams follow tile order, then step
      // order.
      if (exchange->row != nullptr && !std::ranges::equal(*exchange->row, file.idle_row)) {
        epochs[first_epoch[exchange->phase] + exchange->epoch].streams.push_back(
            EpochStream{tile.tile, *exchange->row});
      }
    }
  }
  // The transfers are sorted by key once, so each receive can be matched by binary search.
  std::vector<Landing> landings;
  landings.reserve(file.transfers.size());
  for (const ProgramTransfer& transfer : file.transfers) {
    landings.push_back(
        Landing{transfer.phase, transfer.destination_tile, transfer.landing_address, transfer.bytes, transfer.tensor});
  }
  std::ranges::sort(landings, {}, &Landing::key);

  // The replay board covers only the program's tiles, numbered from 0. timeline.physical records
  // the physical tile of each one.
  const ReplayBoard board(topology, static_cast<std::uint16_t>(file.tiles.size()));
  ExchangeTimeline timeline;
  for (std::uint16_t tile = 0; tile < board.tile_count(); ++tile) {
    timeline.physical.push_back(board.physical(tile));
  }
  timeline.epochs.reserve(epochs.size());
  for (const EpochStreams& streams : epochs) {
    // Epochs are replayed in phase order, then epoch order. The first one that fails ends the
    // timeline with an error naming it.
    auto replay = replay_epoch(streams, board);
    if (!replay) {
      return graph_error(fmt::format("exchange phase {} epoch {} does not replay: {}", streams.phase, streams.epoch,
                                     replay.error().to_string()));
    }
    // Each epoch starts where the one before it ended. Horizons of 100 and 40 give starts at 0 and
    // 100 and a total of 140.
    TimelineEpoch epoch{timeline.total_cycles, std::move(*replay), {}};
    // receive_tensors runs parallel to replay.receives, holding one optional tensor per receive.
    for (const ReplayedReceive& receive : epoch.replay.receives) {
      epoch.receive_tensors.push_back(received_tensor(landings, streams.phase, receive));
    }
    timeline.total_cycles += streams.horizon;
    timeline.epochs.push_back(std::move(epoch));
  }
  return timeline;
}

// Process 0 holds one thread per tile carrying send and receive slices. Process 1 holds one slice
// per epoch. Times are exchange cycles written through write_cycles.
void write_chrome_trace(std::ostream& out, const ExchangeTimeline& timeline, const ProgramFile& file) {
  JsonWriter json(out);
  json.raw("{\"displayTimeUnit\":\"ns\",\n\"otherData\":{\"time_unit\":\"exchange cycle\",\"scale\":");
  json.string("one exchange cycle is written as 0.001 (shown as 1 ns); compute phases take no time here");
  json.raw(",\"board\":");
  json.string(file.board);
  json.raw(",\"tiles\":");
  json.number(timeline.physical.size());
  json.raw(",\"epochs\":");
  json.number(timeline.epochs.size());
  json.raw(",\"exchange_cycles\":");
  json.number(timeline.total_cycles);
  json.raw("},\n\"traceEvents\":[\n");
  // The first event is written literally, without the leading comma that the helpers add.
  json.raw("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":0,\"tid\":0,\"args\":{\"name\":\"tiles\"}}");
  write_metadata_event(json, "process_name", 1, 0, "exchange epochs");
  for (std::size_t tile = 0; tile < timeline.physical.size(); ++tile) {
    write_metadata_event(json, "thread_name", 0, tile,
                         fmt::format("tile {} (physical {})", tile, timeline.physical[tile]));
  }
  std::vector<std::optional<TensorId>> send_tensors;
  for (const TimelineEpoch& epoch : timeline.epochs) {
    const EpochReplay& replay = epoch.replay;
    json.raw(",\n{\"name\":");
    json.string(fmt::format("phase {} epoch {}", replay.phase, replay.epoch));
    json.raw(",\"cat\":\"epoch\",\"ph\":\"X\",\"pid\":1,\"tid\":0,\"ts\":");
    write_cycles(json, epoch.start_cycle);
    json.raw(",\"dur\":");
    write_cycles(json, replay.horizon);
    json.raw(",\"args\":{\"sends\":");
    json.number(replay.sends.size());
    json.raw(",\"receives\":");
    json.number(replay.receives.size());
    json.raw("}}");
    // Sends carry no tensor of their own. Each send takes the tensor of a receive that names it,
    // and a send no receive names stays without one. If several receives name the same send, the
    // last one wins.
    send_tensors.assign(replay.sends.size(), std::nullopt);
    for (std::size_t r = 0; r < replay.receives.size(); ++r) {
      send_tensors[replay.receives[r].send] = epoch.receive_tensors[r];
    }
    for (std::size_t s = 0; s < replay.sends.size(); ++s) {
      const ReplayedSend& send = replay.sends[s];
      write_slice(json,
                  Slice{"send", fmt::format("send {} words", send.words), send.tile,
                        epoch.start_cycle + send.start_cycle, epoch.start_cycle + send.start_cycle + send.words, &epoch,
                        send_tensors[s], "source_address", send.source_address},
                  file.tensors);
    }
    for (std::size_t r = 0; r < replay.receives.size(); ++r) {
      const ReplayedReceive& receive = replay.receives[r];
      write_slice(json,
                  Slice{"receive", fmt::format("receive {} words from tile {}", receive.words, receive.sender),
                        receive.tile, epoch.start_cycle + receive.select_cycle, epoch.start_cycle + receive.end_cycle,
                        &epoch, epoch.receive_tensors[r], "landing_address", receive.landing_address},
                  file.tensors);
    }
  }
  json.raw("\n]}\n");
  json.flush();
}

}  // namespace qel
