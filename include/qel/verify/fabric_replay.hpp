// The fabric replay: one exchange epoch as the tiles and the fabric would run
// it, rebuilt from the encoded streams alone. Every stream is decoded to
// absolute cycles, every send (tile, start cycle, words, direction, source
// address) and every receive (tile, select cycle, named sender, landing
// address, words) is read off its words, and each receive is matched with
// the send it selects.
//
// It knows the device's rules, not the lowering's: the field table and the
// decoder of the exchange library, the board's numbering, and the routing
// and timing functions (direction, time_to_mux). A receive follows the
// receive protocol: its select word (an XPIC delay naming the sender, which
// selects in its last cycle), then a landing delay (a PIC delay holding the
// landing address) and a closing delay, with one more XPIC delay that keeps
// the selection before or after the landing delay; on a tile in row r a
// receive of w words takes 2r + w + 57 cycles after its select word.
//
// replay_epoch reports, as the first Violation found:
//   MalformedStream       a stream that does not decode, or words outside the
//                         send and receive protocols;
//   ReceiveProtocol       a receive whose words do not advance as the protocol
//                         does for its word count;
//   Horizon               a stream that does not end at the epoch's horizon;
//   UnknownSender         a select naming a tile that runs no program;
//   SelectTiming          a select not at its sender's send start plus the
//                         time to mux;
//   Direction, WordCount  a send that does not reach, or does not fill, a
//                         receive that selects it;
//   LandingOutsideWindow  a landing past the end of the receive window;
//   UnreceivedSend        a send that no receive selects;
//   LandingOverlap        two landings on the same bytes of a tile;
//   RelayBeforeLanded     a send of bytes that a landing of the epoch has not
//                         finished writing (a tile's roles follow one another
//                         on its one stream, so this is also how a send
//                         during a landing shows).
// Known limits: it takes the end of a receive as the cycle its bytes are all
// landed, which is the latest they can be; and it knows nothing of tensors
// (the verifier matches receives with transfers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qel/exchange/topology.hpp"
#include "qel/support/debug_format.hpp"
#include "qel/verify/violation.hpp"

namespace qel {

// The tiles that run programs, by logical and by physical number.
class ReplayBoard {
 public:
  // The first `tile_count` logical tiles of `topology`; the caller keeps
  // tile_count within the topology.
  ReplayBoard(const exchange::Topology& topology, std::uint16_t tile_count);

  [[nodiscard]] std::uint16_t tile_count() const { return static_cast<std::uint16_t>(physical_.size()); }
  [[nodiscard]] std::uint16_t physical(std::uint16_t logical) const { return physical_[logical]; }
  // The logical tile with this physical number, or none when no tile that
  // runs a program has it.
  [[nodiscard]] std::optional<std::uint16_t> logical(std::uint32_t physical) const;

 private:
  std::vector<std::uint16_t> physical_;
  // By physical number; ALL_TILES marks a number without a program.
  std::vector<std::uint16_t> logical_;
};

// One send instruction (with its continuation) on the fabric.
struct ReplayedSend {
  std::uint16_t tile{0};
  // The cycle the send word starts; it pushes one word a cycle from then on.
  std::uint32_t start_cycle{0};
  std::uint32_t words{0};
  // Of the send word and of its continuation, when there is one.
  std::uint32_t direction{0};
  std::optional<std::uint32_t> continuation_direction;
  std::uint32_t source_address{0};

  bool operator==(const ReplayedSend&) const = default;
};

// One receive: a select of a sender's stream and the landing of its words.
struct ReplayedReceive {
  std::uint16_t tile{0};
  std::uint32_t select_cycle{0};
  // The logical tile the select word names.
  std::uint16_t sender{0};
  std::uint32_t landing_address{0};
  std::uint32_t words{0};
  // The cycle the receive ends, by which its bytes are all landed.
  std::uint32_t end_cycle{0};
  // The send it selects: an index into EpochReplay::sends.
  std::size_t send{0};

  bool operator==(const ReplayedReceive&) const = default;
};

// What one epoch moves.
struct EpochReplay {
  std::size_t phase{0};
  std::size_t epoch{0};
  std::uint32_t horizon{0};
  // By tile, then by cycle.
  std::vector<ReplayedSend> sends;
  std::vector<ReplayedReceive> receives;
  // Words of every stream, entry and return included.
  std::uint64_t stream_words{0};

  bool operator==(const EpochReplay&) const = default;
};

// One tile's stream for the epoch.
struct EpochStream {
  std::uint16_t tile{0};
  std::span<const std::uint32_t> words;
};

// The streams of one epoch: every tile that takes part, in ascending tile
// order (idle tiles run the idle row and have no entry).
struct EpochStreams {
  std::size_t phase{0};
  std::size_t epoch{0};
  // The cycle at which every stream must end.
  std::uint64_t horizon{0};
  std::vector<EpochStream> streams;
};

[[nodiscard]] std::expected<EpochReplay, Violation> replay_epoch(const EpochStreams& epoch, const ReplayBoard& board);

}  // namespace qel

QEL_DEBUG_FORMAT_NAMED(qel::ReplayedSend, "ReplayedSend", tile, start_cycle, words, direction, continuation_direction,
                       source_address);
QEL_DEBUG_FORMAT_NAMED(qel::ReplayedReceive, "ReplayedReceive", tile, select_cycle, sender, landing_address, words,
                       end_cycle, send);
QEL_DEBUG_FORMAT_NAMED(qel::EpochReplay, "EpochReplay", phase, epoch, horizon, sends, receives, stream_words);
