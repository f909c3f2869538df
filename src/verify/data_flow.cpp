/*
 * Replays a program's memory effects tile by tile and returns the first data-flow violation it
 * finds. Each tile's memory is a list of disjoint half-open segments sorted by address. Each
 * segment names a record of which tensor last put those bytes there and how: loaded, delivered by
 * an exchange, or written by a kernel. load seeds that state from loader-placed storage, exchange
 * applies one epoch's sends and landings, compute checks one kernel's reads and records its
 * output, and finish looks for deliveries nothing read. Reads compare tensors by their alias root
 * on the tile, so aliases of one buffer count as the same data.
 */
#include "data_flow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace qel::verify_detail {

// Kernels whose contract reads bytes right after an input they name, bytes
// the command does not list: the layer norms find beta `columns` FP16 values
// after gamma, `columns` being an argument word.
struct TrailingRead {
  std::string_view operation;
  // The input the bytes follow.
  std::size_t input;
  // The argument word that holds the column count.
  std::size_t columns_word;
};

namespace {

// Alias chains longer than this are cycles; they end at the last tensor seen.
constexpr std::size_t MAX_ALIAS_DEPTH = 64;

// Formats a lifetime for messages, with ALL_ONES shown as an open end: live_from 3 gives "3..end",
// otherwise for example "3..7".
std::string phase_span(const Allocation& allocation) {
  if (allocation.live_until == ALL_ONES) {
    return fmt::format("{}..end", allocation.live_from);
  }
  return fmt::format("{}..{}", allocation.live_from, allocation.live_until);
}

// Converts the column-count argument to bytes: 768 columns means the trailing values take 768 * 2
// = 1536 bytes.
constexpr std::uint64_t F16_BYTES = 2;
constexpr std::array<TrailingRead, 2> TRAILING_READS{{
    {"layer_norm_affine_f16", 1, 1},
    {"add_layer_norm_affine_f16", 2, 1},
}};

// A linear scan of the table; returns null when the command's operation has no trailing read after
// this input index.
const TrailingRead* trailing_read(const KernelCommand& command, std::size_t input) {
  const auto found = std::ranges::find_if(TRAILING_READS, [&](const TrailingRead& entry) {
    return entry.input == input && entry.operation == command.specialization.operation;
  });
  return found == TRAILING_READS.end() ? nullptr : &*found;
}

// The half-open test is done in 64 bits so address + size cannot wrap; a zero-size allocation
// covers no address.
bool covers(const Allocation& allocation, std::uint64_t address) {
  return allocation.address <= address && address < std::uint64_t{allocation.address} + allocation.size;
}

// Storage that compute phase `phase` may read: home storage live in the
// phase, a landing buffer filled before it and still valid, or scratch of the
// phase.
bool readable_at(const Allocation& allocation, std::size_t phase) {
  // Scratch has live_from == live_until, which is an empty range under both tests below, so it is
  // matched first as live in exactly that phase.
  if (allocation.live_from == phase && allocation.live_until == phase) {
    return true;
  }
  // For a landing buffer the window is shifted by one phase: lifetime 2..5 is readable in phases 3
  // to 5, whereas home storage with lifetime 2..5 is readable in phases 2 to 4.
  if (allocation.kind.is_exchange_staging()) {
    return allocation.live_from < phase && phase <= allocation.live_until;
  }
  return allocation.live_from <= phase && phase < allocation.live_until;
}

// Storage that compute phase `phase` may write: live in the phase, or
// scratch of the phase.
bool writable_at(const Allocation& allocation, std::size_t phase) {
  return (allocation.live_from == phase && allocation.live_until == phase) ||
         (allocation.live_from <= phase && phase < allocation.live_until);
}

}  // namespace

// Builds one segment list per tile. alias_source_ maps each (tensor, tile) alias to its source,
// and try_emplace keeps the first alias listed for a pair.
DataFlow::DataFlow(const ProgramView& view, const AllocationIndex& index)
    : view_(view), index_(index), memory_(view.tile_count) {
  records_.reserve(view.allocations.size() + view.transfers.size());
  for (const Allocation& allocation : view.allocations) {
    if (allocation.kind.is_home_alias()) {
      alias_source_.try_emplace(TensorTile{allocation.tensor, allocation.tile}, allocation.kind.source);
    }
  }
}

// Uses a binary search, so view_.roles must be sorted by tensor; a tensor with no entry has no
// role.
std::optional<TensorRole> DataFlow::role(TensorId tensor) const {
  const auto found = std::ranges::lower_bound(view_.roles, tensor, {}, [](const auto& entry) { return entry.first; });
  if (found == view_.roles.end() || found->first != tensor) {
    return std::nullopt;
  }
  return found->second;
}

// Follows alias links on one tile until it reaches a tensor with no link or a link to itself: if A
// aliases B and B aliases C, root(A) is C. A cycle stops after MAX_ALIAS_DEPTH steps at whichever
// tensor it has reached.
TensorId DataFlow::root(TensorId tensor, std::uint16_t tile) const {
  for (std::size_t depth = 0; depth < MAX_ALIAS_DEPTH; ++depth) {
    const auto found = alias_source_.find(TensorTile{tensor, tile});
    if (found == alias_source_.end() || found->second == tensor) {
      break;
    }
    tensor = found->second;
  }
  return tensor;
}

std::optional<Violation> DataFlow::load() {
  for (const Allocation& allocation : view_.allocations) {
    // Only non-empty home storage with a non-empty lifetime, on a tile within range, can be
    // loaded.
    if (!allocation.kind.has_home_address() || allocation.size == 0 || allocation.live_from >= allocation.live_until ||
        allocation.tile >= view_.tile_count) {
      continue;
    }
    const auto tensor_role = role(allocation.tensor);
    // Outputs are never loaded. Inputs and weights are loaded whatever their first phase, and any
    // other tensor only when its storage is live from phase 0.
    const bool placed = tensor_role == TensorRole::Input || tensor_role == TensorRole::Weight;
    if (tensor_role == TensorRole::Output || (!placed && allocation.live_from != 0)) {
      continue;
    }
    // Storage live from phase 0 is disjoint, which schedule validation
    // proves; an input or weight live only from a later phase may still share
    // bytes with storage used before it, and the loader cannot place both.
    const Record loaded{root(allocation.tensor, allocation.tile),
                        allocation.tensor,
                        allocation.tile,
                        allocation.address,
                        std::uint64_t{allocation.address} + allocation.size,
                        0,
                        Origin::Loaded,
                        0,
                        nullptr,
                        false,
                        &allocation};
    const auto& segments = memory_[loaded.tile];
    // The lower bound on each segment's last byte finds the first segment ending after the block's
    // start, and the loop visits every segment that begins before the block's end. Overlap with a
    // different tensor already placed fails, while bytes of the same tensor are simply replaced.
    for (auto it = std::ranges::lower_bound(segments, std::uint64_t{loaded.address}, {},
                                            [](const Segment& s) { return s.end - 1; });
         it != segments.end() && it->address < loaded.end; ++it) {
      const Record& other = records_[it->record];
      if (other.tensor != loaded.tensor) {
        const std::uint64_t from = std::max<std::uint64_t>(loaded.address, it->address);
        return Violation{
            ViolationKind::LiveOverwrite,
            0,
            loaded.tile,
            loaded.named,
            static_cast<std::uint32_t>(from),
            fmt::format("the loader places tensor {} at 0x{:x}..0x{:x} on tile {} over tensor {}, "
                        "which it also places there",
                        loaded.named.value, from, std::min(loaded.end, it->end), loaded.tile, other.named.value)};
      }
    }
    // Records the block at phase 0 so that later reads find it as loaded.
    if (auto failed = write(0, loaded)) {
      return failed;
    }
  }
  return std::nullopt;
}

std::string DataFlow::describe(const Record& record) const {
  switch (record.origin) {
    case Origin::Loaded:
      return fmt::format("tensor {} as loaded", record.named.value);
    case Origin::Delivered:
      return fmt::format("tensor {} delivered from tile {} in phase {}", record.named.value, record.from_tile,
                         record.phase);
    case Origin::Written:
      return fmt::format("tensor {} written by kernel \"{}\" in phase {}", record.named.value,
                         record.command->specialization.operation, record.phase);
  }
  return {};
}

std::string DataFlow::describe(const Reader& reader) {
  // Sends are read with a null command, as exchange builds them, so the text names the sending
  // tile and cycle instead.
  if (reader.command != nullptr) {
    return fmt::format("kernel \"{}\" on tile {}", reader.command->specialization.operation, reader.tile);
  }
  return fmt::format("the send of tile {} at cycle {}", reader.tile, reader.cycle);
}

const Allocation* DataFlow::storage_at(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                       std::size_t phase) const {
  // Returns a covering landing buffer of this very phase if one exists, otherwise the first
  // covering allocation in index order, and null when no storage of the tensor covers the address.
  const Allocation* found = nullptr;
  for (const Allocation& allocation : index_.at(tensor, tile)) {
    if (!covers(allocation, address)) {
      continue;
    }
    // A landing buffer of the phase names the landing best.
    if (allocation.kind.is_exchange_staging() && allocation.kind.phase == phase) {
      return &allocation;
    }
    found = found != nullptr ? found : &allocation;
  }
  return found;
}

std::optional<Violation> DataFlow::write(std::size_t phase, Record record) {
  auto& segments = memory_[record.tile];
  const std::uint64_t address = record.address;
  const std::uint64_t end = record.end;
  // Finds the first segment whose last byte is at or past the start. The loop checks every segment
  // overlapping [address, end) before anything changes, so a failed write leaves memory as it was.
  auto first = std::ranges::lower_bound(segments, address, {}, [](const Segment& s) { return s.end - 1; });
  auto last = first;
  for (; last != segments.end() && last->address < end; ++last) {
    const Record& old = records_[last->record];
    const std::uint64_t from = std::max(address, last->address);
    const std::uint64_t to = std::min(end, last->end);
    // Replacing delivered bytes that no read has yet marked is reported, whatever the new record
    // is.
    if (old.origin == Origin::Delivered && !old.read) {
      return Violation{ViolationKind::UnreadDelivery,
                       phase,
                       record.tile,
                       old.named,
                       static_cast<std::uint32_t>(from),
                       fmt::format("tensor {} delivered to tile {} at 0x{:x} in phase {} is overwritten by {} "
                                   "before anything reads it",
                                   old.named.value, old.tile, old.address, old.phase, describe(record))};
    }
    // Bytes of another tensor may be reused only once that tensor's storage has ended. The old
    // storage must share bytes with the overlapped part [from, to) and be live in this phase under
    // the half-open [live_from, live_until) test.
    if (old.tensor != record.tensor && old.storage != nullptr) {
      const Allocation& storage = *old.storage;
      const bool overlaps = storage.address < to && from < std::uint64_t{storage.address} + storage.size;
      if (overlaps && storage.live_from <= phase && phase < storage.live_until) {
        const Allocation* live = &storage;
        return Violation{ViolationKind::LiveOverwrite,
                         phase,
                         record.tile,
                         old.named,
                         static_cast<std::uint32_t>(from),
                         fmt::format("{} overwrites tensor {} at 0x{:x}..0x{:x} on tile {}, whose storage there is "
                                     "live over phases {}",
                                     describe(record), old.named.value, from, to, record.tile, phase_span(*live))};
      }
    }
  }
  // Keep what the write leaves of the first and last segment it touches.
  std::optional<Segment> before;
  std::optional<Segment> after;
  // For example, an old segment [0x100, 0x200) hit by a write of [0x140, 0x180) leaves before =
  // [0x100, 0x140) and after = [0x180, 0x200), both still naming the old record. When no segment
  // is overlapped, neither piece exists.
  if (first != last && first->address < address) {
    before = Segment{first->address, address, first->record};
  }
  if (first != last && std::prev(last)->end > end) {
    after = Segment{end, std::prev(last)->end, std::prev(last)->record};
  }
  // Records are only ever appended, and segments refer to them by index.
  records_.push_back(record);
  const Segment written{address, end, records_.size() - 1};
  std::array<Segment, 3> replacement{};
  std::size_t count = 0;
  if (before) {
    replacement[count++] = *before;
  }
  replacement[count++] = written;
  if (after) {
    replacement[count++] = *after;
  }
  // Rewriting the same storage is the common case: replace in place.
  const auto removed = static_cast<std::size_t>(last - first);
  // When the counts match, as in a full rewrite of one segment, the slots are overwritten without
  // shifting the vector.
  if (removed == count) {
    std::copy_n(replacement.begin(), count, first);
  } else {
    // erase returns the position of the gap, so the replacement goes where the removed segments
    // were and the list stays sorted and disjoint.
    segments.insert(segments.erase(first, last), replacement.begin(),
                    replacement.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return std::nullopt;
}

// Returns true when some storage of the reading tensor covers the read, and its end if one is
// given, and lies wholly inside storage of the tensor holding the bytes. This lets a view into a
// larger buffer read that buffer's data.
bool DataFlow::read_as_view(TensorId tensor, TensorId holder, std::uint16_t tile, std::uint32_t address,
                            std::optional<std::uint64_t> end) const {
  // The reader's storage must cover the read and lie inside storage of the
  // tensor whose bytes are there.
  for (const Allocation& own : index_.at(tensor, tile)) {
    const std::uint64_t own_end = std::uint64_t{own.address} + own.size;
    if (!covers(own, address) || (end && *end > own_end)) {
      continue;
    }
    for (const Allocation& outer : index_.at(holder, tile)) {
      if (outer.address <= own.address && own_end <= std::uint64_t{outer.address} + outer.size) {
        return true;
      }
    }
  }
  return false;
}

std::optional<Violation> DataFlow::read(std::size_t phase, const Reader& reader, TensorId tensor, std::uint16_t tile,
                                        std::uint32_t address, std::optional<std::uint64_t> end, const Record** first) {
  auto& segments = memory_[tile];
  // Compares alias roots, so reading through an alias of the tensor that wrote the bytes is
  // accepted.
  const TensorId wanted = root(tensor, tile);
  auto it = std::ranges::lower_bound(segments, std::uint64_t{address}, {}, [](const Segment& s) { return s.end - 1; });
  const bool present = it != segments.end() && it->address <= address;
  // Gives the caller the record at the start address for check_input_storage, or null when nothing
  // is there.
  if (first != nullptr) {
    *first = present ? &records_[it->record] : nullptr;
  }
  // When the start holds another root but the read is a view into that tensor's storage, the read
  // is accepted at once. Only the first segment is marked read, and the rest of the range is not
  // walked.
  if (present && records_[it->record].tensor != wanted &&
      read_as_view(tensor, records_[it->record].tensor, tile, address, end)) {
    records_[it->record].read = true;
    return std::nullopt;
  }
  // Without an end, the read runs to the end of the segment at its start: a segment [0x100, 0x180)
  // read at 0x120 covers 0x120 to 0x180. With nothing at the start, until equals address and the
  // loop does not run.
  const std::uint64_t until = end ? *end : (present ? records_[it->record].end : address);
  std::uint64_t next = address;
  // Walks consecutive segments: a gap before until is an unwritten read, a segment of another root
  // is a wrong-tensor read, and each segment passed is marked read.
  for (; next < until; ++it) {
    if (it == segments.end() || it->address > next) {
      return Violation{ViolationKind::UnwrittenRead,
                       phase,
                       tile,
                       tensor,
                       static_cast<std::uint32_t>(next),
                       fmt::format("{} reads tensor {} at 0x{:x} on tile {}, where nothing was written",
                                   describe(reader), tensor.value, next, tile)};
    }
    Record& record = records_[it->record];
    if (record.tensor != wanted) {
      return Violation{ViolationKind::WrongTensorRead,
                       phase,
                       tile,
                       tensor,
                       static_cast<std::uint32_t>(next),
                       fmt::format("{} reads tensor {} at 0x{:x} on tile {}, which holds {}", describe(reader),
                                   tensor.value, next, tile, describe(record))};
    }
    record.read = true;
    next = it->end;
  }
  // Reached with no segment at the start only when the range was empty, as when no end was given.
  if (!present) {
    return Violation{ViolationKind::UnwrittenRead,
                     phase,
                     tile,
                     tensor,
                     address,
                     fmt::format("{} reads tensor {} at 0x{:x} on tile {}, where nothing was written", describe(reader),
                                 tensor.value, address, tile)};
  }
  return std::nullopt;
}

std::optional<Violation> DataFlow::exchange(const EpochReplay& replay, std::span<const TensorId> tensors) {
  // The tensor each send carries: that of its first receive, and any other
  // its receives name (each read in turn).
  const std::size_t none = replay.receives.size();
  std::vector<std::size_t> first_receive(replay.sends.size(), none);
  std::vector<std::size_t> other_receives;
  // Each send is read as the tensor of its first receive. Later receives of the same send that
  // name a different tensor are kept, so the send is read once more for each of them. A send with
  // no receive is never read.
  for (std::size_t r = 0; r < replay.receives.size(); ++r) {
    std::size_t& first = first_receive[replay.receives[r].send];
    if (first == none) {
      first = r;
    } else if (tensors[first] != tensors[r]) {
      other_receives.push_back(r);
    }
  }
  // A send reads words * 4 bytes from its source address on its own tile: 16 words from 0x200
  // cover 0x200 to 0x240.
  auto read_send = [&](std::size_t s, std::size_t r) {
    const ReplayedSend& send = replay.sends[s];
    return read(replay.phase, Reader{nullptr, send.tile, send.start_cycle}, tensors[r], send.tile, send.source_address,
                std::uint64_t{send.source_address} + std::uint64_t{send.words} * 4);
  };
  // Only events of one tile can meet, and both lists are in tile and cycle
  // order: merge them. Landings take effect when their receive ends, sends
  // read when they start; at one cycle the landing goes first, as it is
  // complete then.
  std::size_t s = 0;
  std::size_t r = 0;
  while (s < replay.sends.size() || r < replay.receives.size()) {
    // A landing goes next when the sends are used up or its (tile, end_cycle) is at or before the
    // send's (tile, start_cycle). So on tile 2 a receive ending at cycle 100 lands before a send
    // starting at 100, and that send already sees the landed bytes.
    const bool landing_next =
        s == replay.sends.size() ||
        (r < replay.receives.size() && std::pair(replay.receives[r].tile, replay.receives[r].end_cycle) <=
                                           std::pair(replay.sends[s].tile, replay.sends[s].start_cycle));
    if (!landing_next) {
      if (first_receive[s] != none) {
        if (auto failed = read_send(s, first_receive[s])) {
          return failed;
        }
        for (const std::size_t other : other_receives) {
          if (replay.receives[other].send == s) {
            if (auto failed = read_send(s, other)) {
              return failed;
            }
          }
        }
      }
      ++s;
      continue;
    }
    const ReplayedReceive& receive = replay.receives[r];
    const TensorId tensor = tensors[r];
    const std::uint64_t end = std::uint64_t{receive.landing_address} + std::uint64_t{receive.words} * 4;
    // The landing becomes a Delivered record naming the sender tile. Its storage, from storage_at,
    // lets later writes test whether the bytes are still live, and the record stays unread until a
    // read marks it.
    if (auto failed =
            write(replay.phase, Record{root(tensor, receive.tile), tensor, receive.tile, receive.landing_address, end,
                                       replay.phase, Origin::Delivered, receive.sender, nullptr, false,
                                       storage_at(tensor, receive.tile, receive.landing_address, replay.phase)})) {
      return failed;
    }
    ++r;
  }
  return std::nullopt;
}

std::optional<Violation> DataFlow::check_input_storage(std::size_t phase, std::uint16_t tile,
                                                       const KernelCommand& command, TensorId tensor,
                                                       std::uint32_t address, const Record* record) const {
  // Mostly the bytes were written into the very storage the kernel reads.
  if (record != nullptr && record->storage != nullptr && record->storage->tensor == tensor &&
      covers(*record->storage, address) && readable_at(*record->storage, phase)) {
    return std::nullopt;
  }
  const Allocation* dead = nullptr;
  // Otherwise any covering storage of the tensor that is readable in this phase will do; the first
  // covering one that is not readable is kept for the message.
  for (const Allocation& allocation : index_.at(tensor, tile)) {
    if (!covers(allocation, address)) {
      continue;
    }
    if (readable_at(allocation, phase)) {
      return std::nullopt;
    }
    dead = dead != nullptr ? dead : &allocation;
  }
  if (dead != nullptr) {
    return Violation{ViolationKind::DeadStorageRead,
                     phase,
                     tile,
                     tensor,
                     address,
                     fmt::format("kernel \"{}\" on tile {} reads tensor {} at 0x{:x} from storage live over phases {}",
                                 command.specialization.operation, tile, tensor.value, address, phase_span(*dead))};
  }
  // Without storage of its own the bytes must have been delivered there (a
  // transfer's own staging address).
  const auto& segments = memory_[tile];
  const auto it =
      std::ranges::lower_bound(segments, std::uint64_t{address}, {}, [](const Segment& s) { return s.end - 1; });
  // Bytes delivered by an exchange at this address pass even when no storage of the tensor lies
  // there.
  if (it != segments.end() && it->address <= address && records_[it->record].origin == Origin::Delivered) {
    return std::nullopt;
  }
  return Violation{ViolationKind::DeadStorageRead,
                   phase,
                   tile,
                   tensor,
                   address,
                   fmt::format("kernel \"{}\" on tile {} reads tensor {} at 0x{:x}, outside any storage of it or "
                               "delivery to it",
                               command.specialization.operation, tile, tensor.value, address)};
}

std::optional<Violation> DataFlow::read_trailing(std::size_t phase, std::uint16_t tile, const KernelCommand& command,
                                                 const TrailingRead& trailing, TensorId named, std::uint32_t address) {
  // The column count comes from an argument word, so a command with too few words cannot be
  // checked and is reported as malformed.
  if (trailing.columns_word >= command.arguments.size()) {
    return Violation{ViolationKind::ProgramShape,
                     phase,
                     tile,
                     named,
                     address,
                     fmt::format("kernel \"{}\" on tile {} has {} argument words, too few to say what it reads after "
                                 "tensor {}",
                                 command.specialization.operation, tile, command.arguments.size(), named.value)};
  }
  // The trailing bytes follow an input that is itself columns FP16 values long. With columns 768
  // and that input at 0x1000, the trailing read covers 0x1600 to 0x1C00.
  const std::uint64_t bytes = command.arguments[trailing.columns_word] * F16_BYTES;
  const std::uint64_t start = std::uint64_t{address} + bytes;
  const auto& segments = memory_[tile];
  const auto it = std::ranges::lower_bound(segments, start, {}, [](const Segment& s) { return s.end - 1; });
  // A zero column count, or no segment at the trailing start, fails as an unwritten read.
  if (bytes == 0 || it == segments.end() || it->address > start) {
    return Violation{ViolationKind::UnwrittenRead,
                     phase,
                     tile,
                     named,
                     static_cast<std::uint32_t>(start),
                     fmt::format("kernel \"{}\" on tile {} reads {} bytes after tensor {} at 0x{:x} on tile {}, "
                                 "where nothing was written",
                                 command.specialization.operation, tile, bytes, named.value, start, tile)};
  }
  // The bytes must hold one tensor, written and still readable.
  const TensorId held = records_[it->record].named;
  const Record* first = nullptr;
  // The bytes are read as whichever tensor's record lies at the start, so the whole range must
  // hold that one root. Its storage is then checked in the same way as for a named input.
  if (auto failed = read(phase, Reader{&command, tile, 0}, held, tile, static_cast<std::uint32_t>(start), start + bytes,
                         &first)) {
    return failed;
  }
  return check_input_storage(phase, tile, command, held, static_cast<std::uint32_t>(start), first);
}

std::optional<Violation> DataFlow::compute(std::size_t phase, std::uint16_t tile,
                                           const LoweredComputeCommand& lowered) {
  const KernelCommand& command = *lowered.command;
  // Each input is read from its lowered address with no end, so the read spans to the end of the
  // segment found there. Its storage is checked next, then any trailing read.
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    const TensorId input = command.inputs[i];
    const std::uint32_t address = lowered.input_addresses[i];
    const Record* record = nullptr;
    if (auto failed = read(phase, Reader{&command, tile, 0}, input, tile, address, std::nullopt, &record)) {
      return failed;
    }
    if (auto failed = check_input_storage(phase, tile, command, input, address, record)) {
      return failed;
    }
    if (const TrailingRead* trailing = trailing_read(command, i)) {
      if (auto failed = read_trailing(phase, tile, command, *trailing, input, address)) {
        return failed;
      }
    }
    ++kernel_inputs_;
  }
  // Scratch given again for each phase that uses it starts at one address
  // several times: the kernel writes the one live in its phase.
  const Allocation* storage = nullptr;
  // Among storage of the output that starts at the lowered address with nonzero size, one writable
  // in this phase wins. Otherwise the first match is kept only to name its lifetime in the error.
  for (const Allocation& allocation : index_.at(command.output, tile)) {
    if (allocation.address == lowered.output_address && allocation.size > 0) {
      if (writable_at(allocation, phase)) {
        storage = &allocation;
        break;
      }
      storage = storage != nullptr ? storage : &allocation;
    }
  }
  if (storage == nullptr) {
    return Violation{ViolationKind::OutputNotLive,
                     phase,
                     tile,
                     command.output,
                     lowered.output_address,
                     fmt::format("kernel \"{}\" on tile {} writes tensor {} at 0x{:x}, where no storage of it starts",
                                 command.specialization.operation, tile, command.output.value, lowered.output_address)};
  }
  if (!writable_at(*storage, phase)) {
    return Violation{ViolationKind::OutputNotLive,
                     phase,
                     tile,
                     command.output,
                     lowered.output_address,
                     fmt::format("kernel \"{}\" on tile {} writes tensor {} at 0x{:x} into storage live over phases {}",
                                 command.specialization.operation, tile, command.output.value, lowered.output_address,
                                 phase_span(*storage))};
  }
  // The record spans the whole chosen storage block and keeps a pointer to it, so later writes can
  // test whether these bytes are still live.
  return write(phase, Record{root(command.output, tile), command.output, tile, storage->address,
                             std::uint64_t{storage->address} + storage->size, phase, Origin::Written, 0, &command,
                             false, storage});
}

// Scans every tile's current segments for deliveries never marked read. Of those not kept, it
// reports the first in (phase, tile, address) order, so the result does not depend on scan order.
std::optional<Violation> DataFlow::finish(std::size_t phase_count) const {
  const Record* first = nullptr;
  for (const auto& segments : memory_) {
    for (const Segment& segment : segments) {
      const Record& record = records_[segment.record];
      if (record.origin != Origin::Delivered || record.read) {
        continue;
      }
      // The loader reads what stays in storage live to the end.
      const bool kept = std::ranges::any_of(index_.at(record.tensor, record.tile), [&](const Allocation& a) {
        return a.kind.has_home_address() && covers(a, segment.address) && a.live_until >= phase_count &&
               a.live_from < a.live_until;
      });
      if (!kept && (first == nullptr || std::tuple(record.phase, record.tile, record.address) <
                                            std::tuple(first->phase, first->tile, first->address))) {
        first = &record;
      }
    }
  }
  if (first == nullptr) {
    return std::nullopt;
  }
  return Violation{ViolationKind::UnreadDelivery,
                   first->phase,
                   first->tile,
                   first->named,
                   first->address,
                   fmt::format("tensor {} delivered to tile {} at 0x{:x} in phase {} is never read", first->named.value,
                               first->tile, first->address, first->phase)};
}

}  // namespace qel::verify_detail
